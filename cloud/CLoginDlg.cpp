/*
 * Builds the cloud login dialog in code and prefills it from the remembered login. On 登录 it calls
 * the cloud service synchronously, judges the answer with EvaluateLogin, stores the token in the
 * application object and remembers the account and password. A key filter on the dialog and its
 * children sends Enter to the login and swallows Escape. Messages go to the caller's IPrompt, or
 * to a QtPrompt the dialog owns when none is given.
 */
#include "cloud/CLoginDlg.h"

#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/ui/QtPrompt.h"
#include "app/ui/QtText.h"
#include "cloud/CloudAnswer.h"
#include "cloud/CloudService.h"
#include "cloud/RememberedLogin.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// A wait cursor while the login call blocks the dialog (at most the transport's time-out).
class WaitCursor {
public:
    // Qt stacks override cursors, so each constructor is matched by exactly one restore in the
    // destructor, also when the login call throws.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

// ownPrompt_ is declared before prompt_, so it is initialised first and prompt_ may point at it.
CLoginDlg::CLoginDlg(CBenchmateApp& app, ICloudService& cloud, CConfigIni& ini, ICredentialStore& store,
                     IPrompt* prompt, QWidget* parent)
    : QDialog(parent), app_(app), cloud_(cloud), ini_(ini), store_(store),
      ownPrompt_(prompt == nullptr ? std::make_unique<QtPrompt>(this) : nullptr),
      prompt_(prompt == nullptr ? ownPrompt_.get() : prompt), account_(new QLineEdit(this)),
      password_(new QLineEdit(this)), login_(new QPushButton(QStringLiteral(u"登录"), this)),
      noLogin_(new QPushButton(QStringLiteral(u"不登陆"), this)),
      cancel_(new QPushButton(QStringLiteral(u"取消"), this))
{
    setWindowTitle(QStringLiteral(u"登录后台管理系统"));
    account_->setObjectName(QStringLiteral("account"));
    password_->setObjectName(QStringLiteral("password"));
    // Named for screen readers and test robots, as their labels read.
    account_->setAccessibleName(QStringLiteral(u"账号"));
    password_->setAccessibleName(QStringLiteral(u"密码"));
    // Masked, unlike the camera default login: this is the operator's own cloud account.
    password_->setEchoMode(QLineEdit::Password);
    login_->setObjectName(QStringLiteral("login"));
    noLogin_->setObjectName(QStringLiteral("noLogin"));
    cancel_->setObjectName(QStringLiteral("cancel"));
    login_->setDefault(true);
    // Hidden, but still connected to OnNoLogin below.
    cancel_->hide();

    auto* grid = new QGridLayout(this);
    auto* accountLabel = new QLabel(QStringLiteral(u"账号:"), this);
    auto* passwordLabel = new QLabel(QStringLiteral(u"密码:"), this);
    accountLabel->setBuddy(account_);
    passwordLabel->setBuddy(password_);
    grid->addWidget(accountLabel, 0, 0);
    grid->addWidget(account_, 0, 1);
    grid->addWidget(passwordLabel, 1, 0);
    grid->addWidget(password_, 1, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(login_);
    buttons->addWidget(noLogin_);
    buttons->addWidget(cancel_);
    grid->addLayout(buttons, 2, 0, 1, 2);
    account_->setMinimumWidth(220);

    connect(login_, &QPushButton::clicked, this, &CLoginDlg::OnLogin);
    connect(noLogin_, &QPushButton::clicked, this, &CLoginDlg::OnNoLogin);
    connect(cancel_, &QPushButton::clicked, this, &CLoginDlg::OnNoLogin);

    // Key presses reach the focused widget first, so the filter goes on the dialog and on every
    // child that exists now; widgets added later would not be filtered.
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }

    RememberedLogin last = LoadRememberedLogin(ini_, store_);
    account_->setText(FromGbk(last.account));
    password_->setText(FromGbk(last.password));
    // The first thing still to do has the focus: the password when only the account is known.
    QWidget* first = last.account.empty()    ? static_cast<QWidget*>(account_)
                     : last.password.empty() ? static_cast<QWidget*>(password_)
                                             : static_cast<QWidget*>(login_);
    first->setFocus(Qt::OtherFocusReason);
}

CLoginDlg::~CLoginDlg() = default;

bool CLoginDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        int key = static_cast<QKeyEvent*>(event)->key();
        // Enter is the default button's, 登录, as drawn; Escape closes nothing (the operator
        // chooses 登录 or 不登陆).
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Enter on 不登陆 or the cancel button is passed on to that button. On any other widget
            // it is consumed and starts the login.
            if (watched != noLogin_ && watched != cancel_) {
                OnLogin();
                return true;
            }
            return false;
        }
        if (key == Qt::Key_Escape) {
            // Consuming Escape keeps QDialog from turning it into reject.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CLoginDlg::OnLogin()
{
    std::string account = ToGbk(account_->text());
    std::string password = ToGbk(password_->text());
    if (account.empty() || password.empty()) {
        prompt_->Message(ToGbk(QStringLiteral(u"错误")), ToGbk(QStringLiteral(u"账号或密码不能为空")),
                         IPrompt::Icon::Error);
        return;
    }
    std::string answer;
    int result = 0;
    {
        // The call runs on the GUI thread, so the dialog does not repaint until it returns; the
        // cursor is restored before any message box appears.
        WaitCursor wait;
        result = cloud_.Login(account, password, answer);
    }
    LoginOutcome outcome = EvaluateLogin(result, answer);
    if (!outcome.loggedIn) {
        prompt_->Message(ToGbk(QStringLiteral(u"提示")), outcome.failureText, IPrompt::Icon::None);
        return;
    }
    // The token is set before RememberLogin, so a failure to remember does not undo the login.
    app_.m_accessToken = outcome.accessToken;
    // False only means the password is not kept; the login still counts and the dialog still
    // closes.
    if (!RememberLogin(ini_, store_, account, password)) {
        prompt_->Message(ToGbk(QStringLiteral(u"提示")),
                         ToGbk(QStringLiteral(u"登录成功。本机没有可用的密钥环（系统的密码存储），密码不会被记住，"
                                              u"下次登录需要重新输入密码。")),
                         IPrompt::Icon::Information);
    }
    done(QDialog::Accepted);
}

void CLoginDlg::OnNoLogin()
{
    // Accepted, as after a login, so the dialog's result cannot tell the two apart; only the token
    // in the application object differs.
    done(QDialog::Accepted);
}

void CLoginDlg::reject()
{
    // The close box: the station goes on without a token, like "不登陆".
    OnNoLogin();
}
