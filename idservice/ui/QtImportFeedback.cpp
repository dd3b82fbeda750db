/*
 * Carries an import's reports to a service window: pane lines to the service's log pane, messages
 * and the already-imported question to the prompt, and progress to a dialog made on the first
 * report after showAfterMs_. Each progress report also pumps the event loop at most once every
 * kPumpEveryMs, leaving user input out.
 */
#include "idservice/ui/QtImportFeedback.h"

#include "app/Prompt.h"
#include "app/ui/QtText.h"
#include "idservice/CIdApplyService.h"

#include <QCoreApplication>
#include <QProgressDialog>

namespace {

// Often enough for a smooth bar and a live pane, rarely enough to cost the import nothing.
constexpr int kPumpEveryMs = 50;

} // namespace

QtImportFeedback::QtImportFeedback(CIdApplyService& service, IPrompt& prompt, QWidget* owner, int showProgressAfterMs)
    : service_(service), prompt_(prompt), owner_(owner), showAfterMs_(showProgressAfterMs)
{
    // started_ times when the progress dialog may appear; pumped_ times the event pumping.
    started_.start();
    pumped_.start();
}

QtImportFeedback::~QtImportFeedback() = default;

void QtImportFeedback::PaneLine(const std::string& text)
{
    service_.AppendLogPane(text);
}

void QtImportFeedback::Message(const std::string& caption, const std::string& text)
{
    // The caption "ERROR" gets the error icon, any other the information icon.
    prompt_.Message(caption, text, caption == "ERROR" ? IPrompt::Icon::Error : IPrompt::Icon::Information);
}

IImportFeedback::Answer QtImportFeedback::AskAlreadyImported(const std::string& p2pid)
{
    switch (prompt_.AskYesNoAll(ToGbk(QStringLiteral(u"请确认")),
                                p2pid + ToGbk(QStringLiteral(u"已经导入过，继续/取消？")))) {
    case IPrompt::Answer::Yes:
        return Answer::Yes;
    case IPrompt::Answer::YesToAll:
        return Answer::YesToAll;
    case IPrompt::Answer::No:
        break;
    }
    // No, and any answer not listed above, gives No.
    return Answer::No;
}

void QtImportFeedback::Progress(const std::string& stage, uint64_t done, uint64_t total)
{
    if (progress_ == nullptr && started_.elapsed() >= showAfterMs_) {
        // owner_ is a QPointer, so once the owner is deleted the dialog is made without a parent.
        progress_ = std::make_unique<QProgressDialog>(owner_.data());
        progress_->setWindowTitle(QStringLiteral(u"导入"));
        progress_->setCancelButton(nullptr); // a batch is written whole or not at all
        progress_->setWindowModality(Qt::ApplicationModal);
        progress_->setAutoClose(false);
        progress_->setAutoReset(false);
        progress_->setMinimumDuration(0);
        progress_->setMinimumWidth(320);
        progress_->show();
    }
    if (progress_ != nullptr) {
        progress_->setLabelText(FromGbk(stage));
        if (total == 0) {
            // A zero total shows a busy bar instead of a fraction.
            progress_->setRange(0, 0); // still counting
        } else {
            progress_->setRange(0, 1000);
            // Per mille, with done clamped to total: 250 of 1000 gives 250, 3 of 2 gives 1000.
            progress_->setValue(static_cast<int>(std::min<uint64_t>(done, total) * 1000 / total));
        }
    }
    if (pumped_.elapsed() >= kPumpEveryMs) {
        pumped_.restart();
        // Paint, and let the services answer; clicks and keys wait for the import's end.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
}
