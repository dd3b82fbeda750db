// Start-up of the station: one copy per build, folders, then the main window until it closes.
#include "app/AppTitle.h"
#include "app/BenchmateApp.h"
#include "app/QtText.h"
#include "app/SingleInstance.h"
#include "station/CBenchmateDlg.h"

#include <QApplication>
#include <QMessageBox>

int main(int argc, char* argv[])
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Benchmate"));

    const std::string& title = ApplicationTitle();

    // The lock is held for the whole of main and released when it returns.
    SingleInstanceLock instance;
    // Only HeldByOther stops start-up. Unavailable goes on without any lock.
    if (instance.Acquire(SingleInstanceLock::LockFileFor(title)) == SingleInstanceLock::Result::HeldByOther) {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("ERROR"),
                        QStringLiteral(u"已经运行了一个程序，需要退出之前运行的程序才能再次运行。"), QMessageBox::Ok);
        box.exec();
        return 1;
    }

    CBenchmateApp& app = AfxGetBenchmateApp();
    app.SetUpFolders();

    {
        // The inner scope destroys the dialog before main returns, while qapp still exists.
        CBenchmateDlg dlg(app);
        dlg.setWindowState(Qt::WindowMaximized);
        dlg.exec();
    }
    return 0;
}
