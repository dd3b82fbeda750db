#pragma once

#include <QColor>
#include <QDialog>
#include <QString>
#include <cstdint>
#include <map>

// Base of the station's dialogs: its background colour and a small layout cursor that places
// controls (registered under their ids) in rows and group boxes.
class CXDlg : public QDialog {
    Q_OBJECT
public:
    static inline const QColor kBackground{230, 229, 227};
    static constexpr int kLeftMargin = 10;

    explicit CXDlg(QWidget* parent = nullptr);

    // Asks the parent dialog to handle a message; -1 when there is no parent CXDlg.
    virtual int SendToParent(unsigned message, uintptr_t wparam, intptr_t lparam);
    virtual void ShowItems(const int* ids, int count, bool show);
    virtual void SetLayoutY(int y);
    virtual int AddLayoutY(int dy);
    virtual int PlaceItem(int id, int width, int x);
    virtual void PlaceRowAt(int id1, int id2, int dy, int width1, int width2, int x);
    virtual void PlaceRow(int id1, int id2, int dy, int width1, int width2);
    virtual void BeginGroup(int id, int x, int y);
    virtual int EndGroup(int id, int width);

    // Messages sent by child dialogs; 0 when handled.
    virtual int OnChildMessage(unsigned message, uintptr_t wparam, intptr_t lparam) { return -1; }

    void RegisterItem(int id, QWidget* widget);
    QWidget* Item(int id) const;
    QString ItemText(int id) const;
    static void SetWindowNumber(QWidget* widget, unsigned value);

    int LayoutY() const { return y_; }
    int NextX() const { return nextX_; }

private:
    std::map<int, QWidget*> items_;
    std::map<int, int> groupTop_;
    int y_ = 0;
    int nextX_ = kLeftMargin;
};
