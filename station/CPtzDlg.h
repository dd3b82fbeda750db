#pragma once

#include <QDialog>
#include <QPointer>
#include <QPushButton>

class CBenchmateDlg;

// The PTZ tool window: a movement lasts exactly as long as a button is held down. A held button
// that loses the mouse without a release (a modal box opens, the window loses the focus or is
// hidden) stops the movement too, so a camera never keeps turning.
class CPtzDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSpeed = 5;

    explicit CPtzDlg(QWidget* parent = nullptr);
    void SetMainWindow(CBenchmateDlg* main) { main_ = main; }

    int PtzControl(int command, int speed1, int speed2);
    int PtzPreset(int preset);

    // The button with this text, for tests and screenshots.
    QPushButton* Button(const QString& text) const;

    // The button held down now, or null.
    QPushButton* HeldButton() const { return held_; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct Action {
        int command; // movement command, or 0
        int preset;  // preset number, or 0
    };
    void AddButton(const QString& text, Action action, int row, int col);
    void Press(QObject* button);
    void LetGo();

    CBenchmateDlg* main_ = nullptr;
    QPointer<QPushButton> held_;
};
