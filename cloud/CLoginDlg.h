#pragma once

#include <QDialog>
#include <memory>

class CBenchmateApp;
class CConfigIni;
class ICloudService;
class ICredentialStore;
class IPrompt;
class QLineEdit;
class QPushButton;

// The factory cloud login shown before the main window. Every way out (a successful login,
// "不登陆", the hidden cancel button, the close box) ends the dialog with Accepted; a
// successful login leaves the access token in the application object and remembers the
// account. Enter and Escape do nothing here.
class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    enum { IDD = 146 };

    CLoginDlg(CBenchmateApp& app, ICloudService& cloud, CConfigIni& ini, ICredentialStore& store,
              IPrompt* prompt = nullptr, QWidget* parent = nullptr);
    ~CLoginDlg() override;

    QLineEdit* AccountEdit() const { return account_; }
    QLineEdit* PasswordEdit() const { return password_; }
    QPushButton* LoginButton() const { return login_; }
    QPushButton* NoLoginButton() const { return noLogin_; }
    QPushButton* CancelButton() const { return cancel_; }

    void OnLogin();
    void OnNoLogin();

public slots:
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CBenchmateApp& app_;
    ICloudService& cloud_;
    CConfigIni& ini_;
    ICredentialStore& store_;
    std::unique_ptr<IPrompt> ownPrompt_;
    IPrompt* prompt_;
    QLineEdit* account_;
    QLineEdit* password_;
    QPushButton* login_;
    QPushButton* noLogin_;
    QPushButton* cancel_;
};
