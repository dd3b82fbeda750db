#pragma once

#include "idservice/PoolImport.h"

#include <QElapsedTimer>
#include <QPointer>

#include <memory>

class CIdApplyService;
class IPrompt;
class QProgressDialog;
class QWidget;

// An import's feedback in a service window: pane lines into the window's log pane, messages
// and the duplicate question as message boxes (through the window's prompt), and a progress
// dialog once the import has run for a second. The import runs on the UI thread, so progress
// reports also let the window repaint and the services answer cameras meanwhile; the
// operator's clicks wait, so no second import or clear can start inside this one.
class QtImportFeedback : public IImportFeedback {
public:
    static constexpr int kShowProgressAfterMs = 1000;

    QtImportFeedback(CIdApplyService& service, IPrompt& prompt, QWidget* owner,
                     int showProgressAfterMs = kShowProgressAfterMs);
    ~QtImportFeedback() override;

    void PaneLine(const std::string& text) override;
    void Message(const std::string& caption, const std::string& text) override;
    Answer AskAlreadyImported(const std::string& p2pid) override;
    void Progress(const std::string& stage, uint64_t done, uint64_t total) override;

    // The progress dialog, once shown.
    QProgressDialog* ProgressDialog() const { return progress_.get(); }

private:
    CIdApplyService& service_;
    IPrompt& prompt_;
    QPointer<QWidget> owner_;
    int showAfterMs_;
    QElapsedTimer started_;
    QElapsedTimer pumped_;
    std::unique_ptr<QProgressDialog> progress_;
};
