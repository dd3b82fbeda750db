/*
 * Shows prompts as modal Qt message boxes, with the GBK texts converted first.
 */
#include "app/QtPrompt.h"

#include "app/QtText.h"

#include <QMessageBox>

void QtPrompt::Message(const std::string& caption, const std::string& text, Icon icon)
{
    QMessageBox::Icon qicon = QMessageBox::NoIcon;
    switch (icon) {
    case Icon::Information: qicon = QMessageBox::Information; break;
    case Icon::Warning: qicon = QMessageBox::Warning; break;
    case Icon::Error: qicon = QMessageBox::Critical; break;
    case Icon::Question: qicon = QMessageBox::Question; break;
    // Icon::None keeps NoIcon, and Error maps to Critical.
    case Icon::None: break;
    }
    // Once the parent window is destroyed, the QPointer yields null and the box has no parent.
    QMessageBox box(qicon, FromGbk(caption), FromGbk(text), QMessageBox::Ok, parent_.data());
    box.exec();
}

bool QtPrompt::AskYesNo(const std::string& caption, const std::string& text)
{
    // Any result but the Yes button, closing the box included, gives false.
    return QMessageBox::question(parent_.data(), FromGbk(caption), FromGbk(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}
