/*
 * Implements the prompt interface with modal Qt dialogs parented to a guarded window; when that
 * window is gone, parent_.data() is null and the dialogs open unparented. Captions and messages
 * are converted with FromGbk, chosen paths come back through ToGbk, and file filters are read as
 * Latin-1. Each chooser writes its out-parameter only when something was picked and returns false
 * otherwise.
 */
#include "app/ui/QtPrompt.h"

#include "app/ui/QtText.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

void QtPrompt::Message(const std::string& caption, const std::string& text, Icon icon)
{
    QMessageBox::Icon qicon = QMessageBox::NoIcon;
    switch (icon) {
    case Icon::Information:
        qicon = QMessageBox::Information;
        break;
    case Icon::Warning:
        qicon = QMessageBox::Warning;
        break;
    case Icon::Error:
        qicon = QMessageBox::Critical;
        break;
    case Icon::Question:
        qicon = QMessageBox::Question;
        break;
    case Icon::None:
        break;
    }
    QMessageBox box(qicon, FromGbk(caption), FromGbk(text), QMessageBox::Ok, parent_.data());
    box.exec();
}

bool QtPrompt::AskYesNo(const std::string& caption, const std::string& text)
{
    return QMessageBox::question(parent_.data(), FromGbk(caption), FromGbk(text), QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

IPrompt::Answer QtPrompt::AskYesNoAll(const std::string& caption, const std::string& text)
{
    QMessageBox box(QMessageBox::Question, FromGbk(caption), FromGbk(text),
                    QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No, parent_.data());
    // The buttons get Chinese labels here whether or not Qt's translations are installed.
    box.button(QMessageBox::Yes)->setText(QStringLiteral(u"是"));
    box.button(QMessageBox::YesToAll)->setText(QStringLiteral(u"全部是"));
    box.button(QMessageBox::No)->setText(QStringLiteral(u"否"));
    // Closing the box is the careful answer.
    box.setEscapeButton(QMessageBox::No);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::YesToAll:
        return Answer::YesToAll;
    // Any other result, including closing with Escape, maps to No.
    default:
        return Answer::No;
    }
}

bool QtPrompt::ChooseOpenFile(const std::string& title, const std::string& filter, std::string& path)
{
    const QString chosen =
        QFileDialog::getOpenFileName(parent_.data(), FromGbk(title), QString(), QString::fromLatin1(filter));
    // A null string means the dialog was cancelled; any other result, even an empty one, is taken
    // as the path.
    if (chosen.isNull()) {
        return false;
    }
    path = ToGbk(chosen);
    return true;
}

bool QtPrompt::ChooseOpenFiles(const std::string& title, const std::string& filter, std::vector<std::string>& paths)
{
    const QStringList chosen =
        QFileDialog::getOpenFileNames(parent_.data(), FromGbk(title), QString(), QString::fromLatin1(filter));
    if (chosen.isEmpty()) {
        return false;
    }
    // paths is cleared only once there is a selection, so cancelling keeps the caller's previous
    // list.
    paths.clear();
    for (const QString& p : chosen) {
        paths.push_back(ToGbk(p));
    }
    return true;
}

bool QtPrompt::ChooseSaveFile(const std::string& title, const std::string& filter, const std::string& suggested,
                              std::string& path)
{
    // suggested seeds the dialog's initial file name or directory.
    const QString chosen =
        QFileDialog::getSaveFileName(parent_.data(), FromGbk(title), FromGbk(suggested), QString::fromLatin1(filter));
    if (chosen.isEmpty()) {
        return false;
    }
    path = ToGbk(chosen);
    return true;
}

bool QtPrompt::ChooseFolder(const std::string& title, std::string& path)
{
    // ShowDirsOnly limits the chooser to folders. An empty result, as on cancel, gives false.
    const QString chosen =
        QFileDialog::getExistingDirectory(parent_.data(), FromGbk(title), QString(), QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) {
        return false;
    }
    path = ToGbk(chosen);
    return true;
}
