// The station's icon: every size drawn, each taken from the drawing (not an empty or unreadable
// file), and inherited by the windows and message boxes once set on the application.
#include "app/ui/AppIcon.h"
#include "app/ui/CXDlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QtTest>

class AppIconTest : public QObject {
    Q_OBJECT

private slots:
    void everySizeIsDrawn()
    {
        const QIcon icon = BenchmateIcon();
        QList<QSize> sizes = icon.availableSizes();
        QCOMPARE(sizes.size(), static_cast<qsizetype>(std::size(kBenchmateIconSizes)));
        for (int size : kBenchmateIconSizes) {
            QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
            const QImage image = icon.pixmap(QSize(size, size)).toImage();
            QCOMPARE(image.size(), QSize(size, size));
            // The rounded square's blue fills the middle of the left edge; the corners are clear.
            QVERIFY(qAlpha(image.pixel(0, 0)) < 64);
            const QColor edge = image.pixelColor(size / 8, size / 2);
            QVERIFY2(edge.blue() > edge.red() + 40, qPrintable(QString::number(size)));
        }
    }

    void windowsAndBoxesTakeTheApplicationsIcon()
    {
        QApplication::setWindowIcon(BenchmateIcon());
        CXDlg dialog;
        QMessageBox box;
        for (const QWidget* w : {static_cast<const QWidget*>(&dialog), static_cast<const QWidget*>(&box)}) {
            QCOMPARE(w->windowIcon().availableSizes().size(), static_cast<qsizetype>(std::size(kBenchmateIconSizes)));
            QCOMPARE(w->windowIcon().pixmap(QSize(32, 32)).toImage(), BenchmateIcon().pixmap(QSize(32, 32)).toImage());
        }
    }
};

QTEST_MAIN(AppIconTest)
#include "AppIconTest.moc"
