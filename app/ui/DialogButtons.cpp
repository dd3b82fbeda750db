/*
 * Builds a right-aligned button row whose buttons are children of the dialog. Using the dialog as
 * connection context drops the handlers with it. The returned layout has no parent until the
 * caller adds it.
 */
#include "app/ui/DialogButtons.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>

QHBoxLayout* OkCancelRow(QDialog& dialog, const std::function<void()>& onOk)
{
    auto* row = new QHBoxLayout();
    auto* ok = new QPushButton(QStringLiteral(u"确定"), &dialog);
    auto* cancel = new QPushButton(QStringLiteral(u"取消"), &dialog);
    ok->setObjectName(QStringLiteral("ok"));
    cancel->setObjectName(QStringLiteral("cancel"));
    ok->setDefault(true);
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    QObject::connect(ok, &QPushButton::clicked, &dialog, onOk);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    return row;
}
