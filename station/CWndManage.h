#pragma once

#include "station/TestWindows.h"

#include <QRect>
#include <QWidget>
#include <array>
#include <functional>

class CWndCtrl;

// The grid of test windows. Cells have integer sizes; the remainder stays empty.
class CWndManage : public QWidget, public ITestWindows {
    Q_OBJECT
public:
    static constexpr int kMaxWindows = 64;

    explicit CWndManage(QWidget* parent);

    void SetGrid(int rows, int cols);
    void LayoutWindows();
    void EnterFullView(int row, int col);
    void LeaveFullView(int row, int col);

    void SelectWindow(int index);
    void WindowDoubleClicked(int index);

    int Selected() const { return selected_; }
    int FullViewIndex() const { return fullView_; }
    int Rows() const { return rows_; }
    int Cols() const { return cols_; }
    CWndCtrl* Window(int index) const;

    // ITestWindows
    bool HasWindow(int index) const override { return Window(index) != nullptr; }
    void InsertStatusLine(int index, const std::string& line) override;
    void ClearWindow(int index) override;
    void ResetAllWindows() override;
    void BlankVideo(int index) override;
    int PlayerHandle(int index) const override;
    void ShowVerdict(int index, bool pass, const std::string& line) override;

    // Creates the player of a window's video area; 0 when that failed (tried again later).
    std::function<int(CWndCtrl& window)> createPlayer;
    // Double click: (row, column, enter full view?).
    std::function<void(int row, int col, bool enter)> onDoubleClick;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::array<CWndCtrl*, kMaxWindows> windows_{};
    int selected_ = -1;
    int rows_ = 4;
    int cols_ = 4;
    int count_ = 16;
    int fullView_ = -1;
};
