#pragma once

#include "sdk/TqNetSdkCodes.h"

#include <QDialog>
#include <string>

class QLineEdit;

// The default camera login ("Default Login User"). The caller fills the members, runs the
// dialog and reads them back when m_cancelled is 0.
class CDialogDefaultUser : public QDialog {
    Q_OBJECT
public:
    explicit CDialogDefaultUser(QWidget* parent = nullptr);

    std::string m_userName = TQ_DEFAULT_USER;
    std::string m_password = TQ_DEFAULT_PASSWORD;
    int m_cancelled = 1;

    QLineEdit* UserEdit() const { return user_; }
    QLineEdit* PasswordEdit() const { return password_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnOk();

    QLineEdit* user_;
    QLineEdit* password_;
};
