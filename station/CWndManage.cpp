/*
 * Keeps up to 64 CWndCtrl windows in a fixed array indexed row * cols + col. LayoutWindows creates
 * them lazily, and SetGrid deletes them when the shape changes, so new cells exist only after the
 * next LayoutWindows; until then Window returns null and the ITestWindows calls do nothing. Full
 * view hides the other windows and stretches one to the whole area. fullView_ holds that window's
 * index (-1 otherwise), and resizeEvent keeps it covering the area while the normal layout leaves
 * its geometry alone.
 */
#include "station/CWndManage.h"

#include "app/ui/QtText.h"
#include "station/CWndCtrl.h"

CWndManage::CWndManage(QWidget* parent) : QWidget(parent)
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(63, 63, 66));
    setPalette(pal);
    setAutoFillBackground(true);
}

CWndCtrl* CWndManage::Window(int index) const
{
    // Null for negative indexes, for indexes past the current grid or the array, and for cells not
    // yet created.
    return index >= 0 && index < count_ && index < kMaxWindows ? windows_[static_cast<size_t>(index)] : nullptr;
}

void CWndManage::SetGrid(int rows, int cols)
{
    // A new shape deletes every window and clears its slot, so LayoutWindows rebuilds them with
    // fresh indexes, rows and columns; the same shape keeps the windows as they are.
    if ((rows != rows_ || cols != cols_) && rows_ > 0) {
        for (auto& w : windows_) {
            delete w;
            w = nullptr;
        }
    }
    rows_ = rows;
    cols_ = cols;
    // Capped at the array size: a 10 by 10 grid gives 64.
    count_ = std::min(rows * cols, kMaxWindows);
}

void CWndManage::LayoutWindows()
{
    // Integer division: a width of 1000 over 3 columns gives 333-pixel cells and leaves 1 pixel
    // empty at the right.
    const int cellW = width() / std::max(cols_, 1);
    const int cellH = height() / std::max(rows_, 1);
    for (int r = 0; r < rows_; ++r) {
        for (int c = 0; c < cols_; ++c) {
            const int index = r * cols_ + c;
            if (index >= kMaxWindows) {
                continue;
            }
            CWndCtrl*& w = windows_[static_cast<size_t>(index)];
            if (w == nullptr) {
                w = new CWndCtrl(index, r, c, this, this);
                w->show();
            }
            // In full view the chosen window keeps covering the area, and the hidden ones keep
            // their old geometry.
            if (fullView_ < 0) {
                w->setGeometry(c * cellW, r * cellH, cellW, cellH);
            }
            w->LayoutInside();
            // Runs on every pass, so a creation that returned 0 is tried again at the next layout.
            if (w->m_player == 0 && createPlayer) {
                w->m_player = createPlayer(*w);
            }
        }
    }
}

void CWndManage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (CWndCtrl* full = Window(fullView_)) {
        full->setGeometry(rect());
    }
    LayoutWindows();
}

void CWndManage::SelectWindow(int index)
{
    // The index is checked against kMaxWindows, not the grid, so selecting a cell that has no
    // window is still recorded.
    if (index < 0 || index >= kMaxWindows || index == selected_) {
        return;
    }
    if (CWndCtrl* old = Window(selected_)) {
        old->SetSelected(false);
    }
    if (CWndCtrl* w = Window(index)) {
        w->SetSelected(true);
    }
    selected_ = index;
}

void CWndManage::WindowDoubleClicked(int index)
{
    CWndCtrl* w = Window(index);
    if (w != nullptr && onDoubleClick) {
        // The last argument asks for the opposite of the window's current state.
        onDoubleClick(w->Row(), w->Col(), !w->IsFullView());
    }
}

void CWndManage::EnterFullView(int row, int col)
{
    const int index = row * cols_ + col;
    CWndCtrl* chosen = Window(index);
    if (chosen == nullptr) {
        return;
    }
    // The other windows are hidden before the chosen one is stretched and raised, and fullView_ is
    // set last.
    for (int i = 0; i < count_; ++i) {
        if (CWndCtrl* w = Window(i); w != nullptr && w != chosen) {
            w->hide();
        }
    }
    chosen->setGeometry(rect());
    chosen->SetFullView(true);
    chosen->raise();
    fullView_ = index;
}

void CWndManage::LeaveFullView(int row, int col)
{
    const int index = row * cols_ + col;
    CWndCtrl* chosen = Window(index);
    if (chosen == nullptr) {
        return;
    }
    // A width of 1000 over 3 columns gives cellW 333, and the last column gets 333 + 1 = 334.
    const int cellW = width() / std::max(cols_, 1);
    const int cellH = height() / std::max(rows_, 1);
    int w = cellW;
    int h = cellH;
    // unlike the normal layout, the last column and row take the remainder here
    if (col == cols_ - 1) {
        w += width() - cellW * cols_;
    }
    if (row == rows_ - 1) {
        h += height() - cellH * rows_;
    }
    chosen->setGeometry(col * cellW, row * cellH, w, h);
    chosen->SetFullView(false);
    for (int i = 0; i < count_; ++i) {
        if (CWndCtrl* other = Window(i)) {
            other->show();
        }
    }
    fullView_ = -1;
}

void CWndManage::InsertStatusLine(int index, const std::string& line)
{
    // Like the calls below, this does nothing for an index without a window.
    if (CWndCtrl* w = Window(index)) {
        w->StatusList()->AddLine(line);
    }
}

void CWndManage::ClearWindow(int index)
{
    if (CWndCtrl* w = Window(index)) {
        w->Video()->Blank();
        w->StatusList()->clear();
        // An empty line hides the verdict label and, with it, the frame colour.
        w->SetVerdict(false, QString());
    }
}

void CWndManage::BlankVideo(int index)
{
    if (CWndCtrl* w = Window(index)) {
        w->Video()->Blank();
    }
}

void CWndManage::ShowVerdict(int index, bool pass, const std::string& line)
{
    if (CWndCtrl* w = Window(index)) {
        w->SetVerdict(pass, FromGbk(line));
    }
}

void CWndManage::ResetAllWindows()
{
    // Only the current grid's windows.
    for (int i = 0; i < count_; ++i) {
        ClearWindow(i);
    }
}

int CWndManage::PlayerHandle(int index) const
{
    CWndCtrl* w = Window(index);
    // 0 for a missing window, the same value as for a window whose player was not created.
    return w == nullptr ? 0 : w->m_player;
}
