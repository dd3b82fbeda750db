/*
 * The public GBK members are the data exchange. showEvent copies them into the edits, and OnOk
 * converts the edits back, clears m_cancelled and accepts. Cancelling leaves the members and
 * m_cancelled untouched.
 */
#include "app/ui/CDialogDefaultUser.h"

#include "app/ui/DialogButtons.h"
#include "app/ui/QtText.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>

CDialogDefaultUser::CDialogDefaultUser(QWidget* parent)
    : QDialog(parent), user_(new QLineEdit(this)), password_(new QLineEdit(this))
{
    setWindowTitle(QStringLiteral("Default Login User"));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral(u"用户名"), this), 0, 0);
    grid->addWidget(user_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral(u"密码"), this), 1, 0);
    grid->addWidget(password_, 1, 1); // shown in clear on purpose: operators read it off a label
    grid->addLayout(OkCancelRow(*this, [this] { OnOk(); }), 2, 0, 1, 2);
}

void CDialogDefaultUser::showEvent(QShowEvent* event)
{
    // Only program-driven shows refill the edits, so a window-system re-show (after minimizing,
    // say) keeps what was typed.
    if (!event->spontaneous()) {
        user_->setText(FromGbk(m_userName));
        password_->setText(FromGbk(m_password));
    }
    QDialog::showEvent(event);
}

void CDialogDefaultUser::OnOk()
{
    m_userName = ToGbk(user_->text());
    m_password = ToGbk(password_->text());
    m_cancelled = 0;
    accept();
}
