#pragma once

#include "app/ui/CXDlg.h"

#include <string>

class QLineEdit;

// A value asked of the operator (the Tuya PID). The caller fills the members, runs the dialog
// and reads m_value back when it returns QDialog::Accepted. Texts are GBK.
class CDialogInputValue : public CXDlg {
    Q_OBJECT
public:
    explicit CDialogInputValue(QWidget* parent = nullptr);

    std::string m_title; // "输入数据" unless the caller sets one
    std::string m_value;

    QLineEdit* ValueEdit() const { return edit_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnOk();

    QLineEdit* edit_;
};
