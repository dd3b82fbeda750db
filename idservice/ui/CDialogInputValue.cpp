/*
 * Asks the operator for one value: showEvent fills the title and the edit from the GBK members,
 * and OnOk stores the edited text in m_value before accepting; on Cancel m_value keeps what the
 * caller put there.
 */
#include "idservice/ui/CDialogInputValue.h"

#include "app/ui/DialogButtons.h"
#include "app/ui/QtText.h"

#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

CDialogInputValue::CDialogInputValue(QWidget* parent)
    : CXDlg(parent), m_title(ToGbk(QStringLiteral(u"输入数据"))), edit_(new QLineEdit(this))
{
    auto* column = new QVBoxLayout(this);
    edit_->setMinimumWidth(360);
    column->addWidget(edit_);
    column->addLayout(OkCancelRow(*this, [this] { OnOk(); }));
}

void CDialogInputValue::showEvent(QShowEvent* event)
{
    if (!event->spontaneous()) {
        // The title is set even when m_title is empty; the value only when filled.
        setWindowTitle(FromGbk(m_title));
        if (!m_value.empty()) {
            edit_->setText(FromGbk(m_value));
        }
    }
    CXDlg::showEvent(event);
}

void CDialogInputValue::OnOk()
{
    m_value = ToGbk(edit_->text());
    accept();
}
