/*
 * Builds the PTZ pad as a five-row grid of buttons, each carrying its movement command or preset
 * number as properties. The buttons are watched through the event filter rather than their clicked
 * signals. A left press sends the movement, or goes to the preset, for the camera selected in the
 * main window's grid. A left release, on the button or anywhere in the dialog, sends the stop.
 * LetGo handles each way the mouse can be lost without a release: focus out, a blocked or
 * deactivated window, or hiding.
 */
#include "station/CPtzDlg.h"

#include "sdk/TqNetSdkCodes.h"
#include "station/CBenchmateDlg.h"
#include "station/CTestRun.h"
#include "station/CWndManage.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>

CPtzDlg::CPtzDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("PTZ"));
    auto* grid = new QGridLayout(this);
    grid->setSpacing(4);
    AddButton(QStringLiteral(u"↖"), {TQ_PTZ_UP_LEFT, 0}, 0, 0);
    AddButton(QStringLiteral(u"↑"), {TQ_PTZ_UP, 0}, 0, 1);
    AddButton(QStringLiteral(u"↗"), {TQ_PTZ_UP_RIGHT, 0}, 0, 2);
    AddButton(QStringLiteral(u"←"), {TQ_PTZ_LEFT, 0}, 1, 0);
    // The centre button carries neither a command nor a preset. Pressing it sends nothing, but its
    // release still sends a stop.
    AddButton(QStringLiteral(u"⊙"), {0, 0}, 1, 1);
    AddButton(QStringLiteral(u"→"), {TQ_PTZ_RIGHT, 0}, 1, 2);
    AddButton(QStringLiteral(u"↙"), {TQ_PTZ_DOWN_LEFT, 0}, 2, 0);
    AddButton(QStringLiteral(u"↓"), {TQ_PTZ_DOWN, 0}, 2, 1);
    AddButton(QStringLiteral(u"↘"), {TQ_PTZ_DOWN_RIGHT, 0}, 2, 2);
    AddButton(QStringLiteral("+"), {TQ_PTZ_ZOOM_IN, 0}, 3, 0);
    AddButton(QStringLiteral("-"), {TQ_PTZ_ZOOM_OUT, 0}, 3, 2);
    // Preset buttons carry command 0, so Press takes the preset path for them.
    AddButton(QStringLiteral("100"), {0, 100}, 4, 0);
    AddButton(QStringLiteral("111"), {0, 111}, 4, 1);
    AddButton(QStringLiteral("222"), {0, 222}, 4, 2);
}

void CPtzDlg::AddButton(const QString& text, Action action, int row, int col)
{
    auto* b = new QPushButton(text, this);
    b->setFixedSize(48, 32);
    // Keeps the buttons from becoming the dialog's default button.
    b->setAutoDefault(false);
    b->setProperty("ptzCommand", action.command);
    b->setProperty("ptzPreset", action.preset);
    // Presses and releases reach eventFilter before the button handles them, so the movement
    // follows the mouse button itself, not a completed click.
    b->installEventFilter(this);
    // layout() is the QGridLayout made at the top of the constructor, so AddButton must only be
    // called after it exists.
    static_cast<QGridLayout*>(layout())->addWidget(b, row, col);
}

QPushButton* CPtzDlg::Button(const QString& text) const
{
    // Returns the first button whose text matches exactly, or null.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

int CPtzDlg::PtzControl(int command, int speed1, int speed2)
{
    // Without a main window there is no selected camera, so the result is -1, the same as for a
    // camera that is not logged in.
    if (main_ == nullptr) {
        return -1;
    }
    return main_->Run().PtzControl(main_->Grid()->Selected(), command, speed1, speed2);
}

int CPtzDlg::PtzPreset(int preset)
{
    if (main_ == nullptr) {
        return -1;
    }
    return main_->Run().PtzPreset(main_->Grid()->Selected(), preset);
}

void CPtzDlg::Press(QObject* button)
{
    // The button is remembered so that LetGo can stop the movement if its release never comes. An
    // object that is not a button leaves null.
    held_ = qobject_cast<QPushButton*>(button);
    const int command = button->property("ptzCommand").toInt();
    const int preset = button->property("ptzPreset").toInt();
    // A command takes precedence over a preset; a button with neither sends nothing.
    if (command != 0) {
        PtzControl(command, kSpeed, kSpeed);
    } else if (preset != 0) {
        PtzPreset(preset);
    }
}

void CPtzDlg::LetGo()
{
    if (held_ == nullptr) {
        return;
    }
    // held_ is cleared before the stop is sent, so a second LetGo from another event, such as
    // focus out followed by deactivation, sends no second stop.
    QPushButton* button = held_;
    held_ = nullptr;
    button->setDown(false); // it will not see its release
    PtzControl(TQ_PTZ_STOP, 0, 0);
}

bool CPtzDlg::eventFilter(QObject* watched, QEvent* event)
{
    // The lambda is only called for the mouse event types below, where this cast is valid.
    auto leftButton = [event] { return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton; };
    switch (event->type()) {
    // A quick second press arrives as a double click.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (leftButton()) {
            Press(watched);
        }
        break;
    // A release clears the held button and sends a stop, even if nothing was moving.
    case QEvent::MouseButtonRelease:
        if (leftButton()) {
            held_ = nullptr;
            PtzControl(TQ_PTZ_STOP, 0, 0);
        }
        break;
    case QEvent::FocusOut:
        if (watched == held_) {
            LetGo();
        }
        break;
    default:
        break;
    }
    // Events are passed on, so the buttons still draw themselves pressed and released.
    return QDialog::eventFilter(watched, event);
}

bool CPtzDlg::event(QEvent* event)
{
    // A modal box swallows the release; so does another window taking the focus.
    if (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowDeactivate) {
        LetGo();
    }
    return QDialog::event(event);
}

void CPtzDlg::hideEvent(QHideEvent* event)
{
    LetGo();
    QDialog::hideEvent(event);
}

void CPtzDlg::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        held_ = nullptr;
        PtzControl(TQ_PTZ_STOP, 0, 0); // a release anywhere in the window stops the movement
    }
    QDialog::mouseReleaseEvent(event);
}

void CPtzDlg::keyPressEvent(QKeyEvent* event)
{
    // Escape would close the dialog, and Return or Enter could trigger a button. These keys are
    // swallowed, so the dialog stays open.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
