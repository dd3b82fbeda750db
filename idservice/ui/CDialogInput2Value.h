#pragma once

#include "app/ui/CXDlg.h"

#include <string>

class QLabel;
class QLineEdit;

// Two labelled values asked of the operator (the Tuya NVR and sub-channel PIDs). The caller
// fills the members, runs the dialog and reads the values back when it returns
// QDialog::Accepted. Texts are GBK.
class CDialogInput2Value : public CXDlg {
    Q_OBJECT
public:
    explicit CDialogInput2Value(QWidget* parent = nullptr);

    std::string m_title; // "输入数据" unless the caller sets one
    std::string m_value1;
    std::string m_value2;
    std::string m_label1 = "input1";
    std::string m_label2 = "input2";

    QLineEdit* ValueEdit1() const { return edit1_; }
    QLineEdit* ValueEdit2() const { return edit2_; }
    QLabel* Label1() const { return label1_; }
    QLabel* Label2() const { return label2_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnOk();

    QLabel* label1_;
    QLabel* label2_;
    QLineEdit* edit1_;
    QLineEdit* edit2_;
};
