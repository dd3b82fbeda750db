/*
 * The base dialog paints a fixed background and keeps an id-to-widget map plus a vertical cursor
 * y_. Placing and showing calls skip ids never passed to RegisterItem. The row calls set each
 * widget's geometry at y_ and advance nextX_ or y_. BeginGroup and EndGroup remember a group box's
 * top and size the box to the rows placed between them.
 */
#include "app/ui/CXDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>

CXDlg::CXDlg(QWidget* parent) : QDialog(parent)
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBackground);
    setPalette(pal);
    setAutoFillBackground(true);
}

int CXDlg::SendToParent(unsigned message, uintptr_t wparam, intptr_t lparam)
{
    // The message goes only to a parent that is itself a CXDlg. The handler's own result is
    // ignored, so 0 means only that such a parent exists.
    auto* parent = qobject_cast<CXDlg*>(parentWidget());
    if (parent == nullptr) {
        return -1;
    }
    parent->OnChildMessage(message, wparam, lparam);
    return 0;
}

void CXDlg::ShowItems(const int* ids, int count, bool show)
{
    for (int i = 0; i < count; ++i) {
        if (QWidget* w = Item(ids[i])) {
            w->setVisible(show);
        }
    }
}

void CXDlg::SetLayoutY(int y)
{
    y_ = y;
}

int CXDlg::AddLayoutY(int dy)
{
    y_ += dy;
    return y_;
}

int CXDlg::PlaceItem(int id, int width, int x)
{
    if (QWidget* w = Item(id)) {
        // Every placed control is 20 pixels high. nextX_ becomes the next free x, 10 pixels past
        // this control.
        w->setGeometry(x, y_, width, 20);
    }
    nextX_ = x + width + 10;
    return y_;
}

// Example: x=10, width1=60, width2=100 puts id1 at 10 and id2 at 80, then moves y_ down by dy.
void CXDlg::PlaceRowAt(int id1, int id2, int dy, int width1, int width2, int x)
{
    PlaceItem(id1, width1, x);
    PlaceItem(id2, width2, nextX_);
    y_ += dy;
}

void CXDlg::PlaceRow(int id1, int id2, int dy, int width1, int width2)
{
    PlaceRowAt(id1, id2, dy, width1, width2, kLeftMargin);
}

void CXDlg::BeginGroup(int id, int x, int y)
{
    y_ = y;
    if (QWidget* w = Item(id)) {
        w->move(x, y);
    }
    groupTop_[id] = y;
    y_ += 25;
}

int CXDlg::EndGroup(int id, int width)
{
    y_ += 10;
    auto it = groupTop_.find(id);
    // Without a matching BeginGroup the top is y_, so the box gets height 0. Example: BeginGroup
    // at y=40 leaves y_=65; rows bring it to 125; EndGroup adds 10 and sizes the box 95 high.
    int top = it == groupTop_.end() ? y_ : it->second;
    if (QWidget* w = Item(id)) {
        w->resize(width, y_ - top);
    }
    if (it != groupTop_.end()) {
        groupTop_.erase(it);
    }
    return y_;
}

void CXDlg::RegisterItem(int id, QWidget* widget)
{
    items_[id] = widget;
}

QWidget* CXDlg::Item(int id) const
{
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

QString CXDlg::ItemText(int id) const
{
    QWidget* w = Item(id);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        return b->text();
    }
    if (auto* l = qobject_cast<QLabel*>(w)) {
        return l->text();
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        return e->text();
    }
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        return c->currentText();
    }
    if (auto* g = qobject_cast<QGroupBox*>(w)) {
        return g->title();
    }
    return {};
}

void CXDlg::SetWindowNumber(QWidget* widget, unsigned value)
{
    if (auto* l = qobject_cast<QLabel*>(widget)) {
        l->setText(QString::number(value));
    } else if (auto* e = qobject_cast<QLineEdit*>(widget)) {
        e->setText(QString::number(value));
    } else if (widget != nullptr) {
        widget->setWindowTitle(QString::number(value));
    }
}
