/*
 * Asks the operator for two labelled values: the constructor builds a two-row grid above OK and
 * Cancel, showEvent copies the caller's GBK members into the controls as the dialog appears, and
 * OnOk writes the edited texts back into m_value1 and m_value2 before accepting.
 */
#include "idservice/ui/CDialogInput2Value.h"

#include "app/ui/DialogButtons.h"
#include "app/ui/QtText.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>

CDialogInput2Value::CDialogInput2Value(QWidget* parent)
    : CXDlg(parent), m_title(ToGbk(QStringLiteral(u"输入数据"))), label1_(new QLabel(this)), label2_(new QLabel(this)),
      edit1_(new QLineEdit(this)), edit2_(new QLineEdit(this))
{
    // The members still hold their defaults here ("input1", "input2"); showEvent later puts in
    // whatever the caller set instead.
    label1_->setText(FromGbk(m_label1));
    label2_->setText(FromGbk(m_label2));
    auto* grid = new QGridLayout(this);
    grid->addWidget(label1_, 0, 0);
    grid->addWidget(edit1_, 0, 1);
    grid->addWidget(label2_, 1, 0);
    grid->addWidget(edit2_, 1, 1);
    edit1_->setMinimumWidth(300);
    grid->addLayout(OkCancelRow(*this, [this] { OnOk(); }), 2, 0, 1, 2);
}

void CDialogInput2Value::showEvent(QShowEvent* event)
{
    // Spontaneous show events come from the window system, such as a restore, and must not
    // overwrite what the operator has typed.
    if (!event->spontaneous()) {
        // Only what the caller filled replaces the defaults.
        if (!m_title.empty()) {
            setWindowTitle(FromGbk(m_title));
        }
        if (!m_label1.empty()) {
            label1_->setText(FromGbk(m_label1));
        }
        if (!m_label2.empty()) {
            label2_->setText(FromGbk(m_label2));
        }
        if (!m_value1.empty()) {
            edit1_->setText(FromGbk(m_value1));
        }
        if (!m_value2.empty()) {
            edit2_->setText(FromGbk(m_value2));
        }
    }
    CXDlg::showEvent(event);
}

void CDialogInput2Value::OnOk()
{
    m_value1 = ToGbk(edit1_->text());
    m_value2 = ToGbk(edit2_->text());
    accept();
}
