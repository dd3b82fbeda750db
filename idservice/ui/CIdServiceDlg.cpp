/*
 * The base of the service windows: it owns the start and stop buttons, the log pane and the
 * prompt, while a subclass supplies the service through ServiceBase and calls Attach so the
 * service's pane lines and state changes reach this window. OpenWindow runs the subclass's
 * OnInitDialog on the first opening only. Pool buttons pass PoolsMayChange, ConfirmClear and
 * WindowStore before touching a pool, and RunImport holds the busy flag around an import so that
 * no second one starts.
 */
#include "idservice/ui/CIdServiceDlg.h"

#include "app/ui/QtKeepAlive.h"
#include "app/ui/QtPrompt.h"
#include "app/ui/QtText.h"
#include "idservice/CIdApplyService.h"
#include "idservice/PoolImport.h"
#include "idservice/ui/QtImportFeedback.h"
#include "storage/OffThreadIdStore.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

// runModal defaults to exec, the dialog's own event loop; prompt_ starts as this window's own
// QtPrompt until SetPrompt points it elsewhere.
CIdServiceDlg::CIdServiceDlg(const IdServiceSite& site, QWidget* parent)
    : CXDlg(parent), runModal([](QDialog& dlg) { return dlg.exec(); }),
      m_progressAfterMs(QtImportFeedback::kShowProgressAfterMs), m_poster(this), site_(site),
      start_(new QPushButton(QStringLiteral(u"启动服务"), this)),
      stop_(new QPushButton(QStringLiteral(u"停止服务"), this)), pane_(new QPlainTextEdit(this)),
      ownPrompt_(std::make_unique<QtPrompt>(this)), prompt_(ownPrompt_.get())
{
    RegisterItem(IDC_BUTTON_START, start_);
    RegisterItem(IDC_BUTTON_STOP, stop_);
    RegisterItem(IDC_EDIT_LOG, pane_);
    pane_->setReadOnly(true);
    pane_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The pane keeps at most kMaxLines lines, dropping the oldest.
    pane_->setMaximumBlockCount(static_cast<int>(ServiceLogPane::kMaxLines));
    connect(start_, &QPushButton::clicked, this, &CIdServiceDlg::OnBnClickedStart);
    connect(stop_, &QPushButton::clicked, this, &CIdServiceDlg::OnBnClickedStop);
}

CIdServiceDlg::~CIdServiceDlg() = default;

void CIdServiceDlg::Attach(CIdApplyService& service)
{
    service.Pane().onLine = [this](const std::string& line) { AppendPaneLine(line); };
    service.onStateChanged = [this] { RefreshButtons(); };
}

void CIdServiceDlg::OpenWindow()
{
    // OnInitDialog runs on the first opening only; it creates the storage that WindowStore and the
    // counts depend on.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
        RefreshButtons();
        // Which pool the window hands out from, when it is not this station's own.
        if (const std::string pool = ServiceBase().SharedPoolName(); !pool.empty()) {
            setWindowTitle(windowTitle() + QStringLiteral(u" - 共享号池 ") + FromGbk(pool));
        }
    } else {
        // Whatever happened to the pools meanwhile, the window shows them as they are.
        ServiceBase().RefreshAllCounts();
    }
    show();
    raise();
    activateWindow();
}

void CIdServiceDlg::OnBnClickedStart()
{
    // The port is whatever SetServicePort last set, 0 if nothing set it.
    ServiceBase().StartService(port_);
    RefreshButtons();
}

void CIdServiceDlg::OnBnClickedStop()
{
    ServiceBase().StopService();
    RefreshButtons();
}

void CIdServiceDlg::StopService()
{
    // Unlike the stop button this leaves the buttons as they are.
    ServiceBase().StopService();
}

void CIdServiceDlg::RefreshButtons()
{
    const bool running = ServiceBase().IsRunning();
    start_->setEnabled(!running);
    stop_->setEnabled(running);
}

void CIdServiceDlg::PlaceServiceControls(int x, int y, int paneY, int paneWidth, int paneHeight)
{
    start_->setGeometry(x, y, 110, 30);
    stop_->setGeometry(x, y + 40, 110, 30);
    pane_->setGeometry(kLeftMargin, paneY, paneWidth, paneHeight);
}

void CIdServiceDlg::AppendPaneLine(const std::string& stampedLine)
{
    pane_->appendPlainText(FromGbk(stampedLine));
    // Keeps the newest line in view.
    pane_->verticalScrollBar()->setValue(pane_->verticalScrollBar()->maximum());
}

void CIdServiceDlg::SetPrompt(IPrompt* prompt)
{
    // A null prompt brings back the window's own.
    prompt_ = prompt != nullptr ? prompt : ownPrompt_.get();
}

bool CIdServiceDlg::PoolsMayChange()
{
    // A running import refuses the change without writing a pane line.
    if (busy_) {
        return false;
    }
    CIdApplyService& service = ServiceBase();
    // handOutBlocked is optional; an empty callback never blocks.
    if (service.handOutBlocked && service.handOutBlocked()) {
        service.AppendLogPane(ToGbk(QStringLiteral(u"正在迁移旧版本数据库，迁移完成后才能导入或清空")));
        return false;
    }
    return true;
}

bool CIdServiceDlg::ConfirmClear(const std::string& label)
{
    const std::string pool = ServiceBase().SharedPoolName();
    // Only a shared pool is asked about; a station's own pool clears without a question.
    if (pool.empty()) {
        return true;
    }
    return prompt_->AskYesNo(ToGbk(QStringLiteral(u"请确认")),
                             ToGbk(QStringLiteral(u"确定清空共享号池")) + pool + ToGbk(QStringLiteral(u"中的")) +
                                 label +
                                 ToGbk(QStringLiteral(u"吗？\n共享号池由所有工位共用，清空后所有工位都不能再分配其中"
                                                      u"的ID。本工位、登录名、时间和清空的数量会被记录。")));
}

bool CIdServiceDlg::ChooseFile(const char* filter, std::string& path)
{
    return prompt_->ChooseOpenFile(ToGbk(QStringLiteral(u"打开")), filter, path);
}

bool CIdServiceDlg::ChooseFolder(const QString& title, std::string& folder)
{
    return prompt_->ChooseFolder(ToGbk(title), folder);
}

void CIdServiceDlg::RunImport(const std::function<void(IImportFeedback&, int64_t)>& import)
{
    // busy_ covers the whole import, so PoolsMayChange and Busy refuse the other pool buttons even
    // while progress reports let events through.
    const int64_t startTick = ImportTickCount();
    busy_ = true;
    {
        // The feedback, and with it the progress dialog, is destroyed before busy_ is cleared.
        QtImportFeedback feedback(ServiceBase(), *prompt_, this, m_progressAfterMs);
        import(feedback, startTick);
    }
    busy_ = false;
}

IIdStore* CIdServiceDlg::WindowStore()
{
    IIdStore* store = ServiceBase().Storage();
    // Without a store, or with the local files, the store is returned as it is.
    if (store == nullptr || store->SharedPoolName().empty()) {
        return store;
    }
    if (offThread_ == nullptr) {
        // The off-thread wrapper is made once and reused by every later call.
        offThread_ = std::make_unique<OffThreadIdStore>(*store, RunKeepingUiAlive);
    }
    return offThread_.get();
}
