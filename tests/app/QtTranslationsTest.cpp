// Qt's own texts in the station's dialogs, with Qt's Chinese translations installed.
#include "app/ui/QtTranslations.h"
#include "app/ui/QtPrompt.h"
#include "app/ui/QtText.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

class QtTranslationsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the test slots. If the translations do not install, the whole test case
    // fails.
    void initTestCase() { QVERIFY(InstallChineseQtTranslations(*qApp)); }

    // The yes/no questions of the station (a mode change during a run, …) and Qt's own boxes.
    void standardButtonsAreChinese()
    {
        QWidget owner;
        // The prompt's owner keeps the question box in a window of the test.
        QtPrompt prompt(&owner);
        QStringList buttons;
        // The zero timer fires once AskYesNo's modal box runs its event loop, so activeModalWidget
        // is that box.
        QTimer::singleShot(0, [&buttons] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            for (QAbstractButton* b : box->buttons()) {
                buttons << b->text();
            }
            // Clicking No closes the box, so AskYesNo must return false.
            box->button(QMessageBox::No)->click();
        });
        QVERIFY(!prompt.AskYesNo(ToGbk(QStringLiteral(u"警告")), ToGbk(QStringLiteral(u"是否继续？"))));
        // The order of the buttons depends on the platform's layout. Sorting by code point puts
        // the No text first.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral(u"否(&N)"), QStringLiteral(u"是(&Y)")}));

        // The box is never shown. The button texts are set when it is built, so they can be read
        // directly.
        QMessageBox box(QMessageBox::Information, QStringLiteral(u"提示"), QStringLiteral(u"已取消导入"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral(u"确定"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral(u"取消"));
    }

    void fileChooserIsChinese()
    {
        QFileDialog chooser;
        // Without DontUseNativeDialog a platform dialog could be used, which has no QPushButton
        // children to find.
        chooser.setOption(QFileDialog::DontUseNativeDialog);
        chooser.setAcceptMode(QFileDialog::AcceptOpen);
        QStringList buttons;
        for (QPushButton* b : chooser.findChildren<QPushButton*>()) {
            buttons << b->text();
        }
        // On failure, all button texts found are printed, joined by commas.
        QVERIFY2(buttons.contains(QStringLiteral(u"打开(&O)")), qPrintable(buttons.join(QLatin1Char(','))));
        QVERIFY(buttons.contains(QStringLiteral(u"取消")));
    }
};

QTEST_MAIN(QtTranslationsTest)
#include "QtTranslationsTest.moc"
