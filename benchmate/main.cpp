// Start-up of the station: one copy per build, folders, the cloud login, then the main
// window until it closes. "--no-login" goes on as if the operator chose "不登陆".
// "--help" and "--version" answer without a display.
#include "app/AppTitle.h"
#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/ProgramVersion.h"
#include "app/SingleInstance.h"
#include "app/ui/AppIcon.h"
#include "app/ui/QtText.h"
#include "app/ui/QtTranslations.h"
#include "cloud/CCloudService.h"
#include "cloud/CLoginDlg.h"
#include "cloud/QtKeychainStore.h"
#include "station/CBenchmateDlg.h"
#include "station/MediaLibs.h"
#include "station/NetSdkCameraSdk.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminate(int)
{
    char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}

// SIGTERM, SIGINT and SIGHUP close the main window the way the operator would, so config.xml
// is saved and every thread is stopped before the process ends.
void CloseOnSignals(QWidget* window)
{
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char buf[16];
        (void)!::read(g_signalPipe[0], buf, sizeof buf);
        window->close();
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

void Usage(FILE* to)
{
    fputs("usage: benchmate [--no-login]\n"
          "  --no-login   opens the main window without the cloud login, as the login window's\n"
          "               \"不登陆\" does\n"
          "       benchmate --help | --version\n"
          "Qt's own options (-platform, -display, ...) are taken too.\n",
          to);
}

} // namespace

int main(int argc, char* argv[])
{
    if (AnswerVersionOrHelp(argc, argv, "benchmate", Usage)) {
        return 0;
    }
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Benchmate"));
    // Every window and dialog takes it, the login and the message boxes included.
    QApplication::setWindowIcon(BenchmateIcon());
    InstallChineseQtTranslations(qapp);

    const std::string& title = ApplicationTitle();

    SingleInstanceLock instance;
    if (instance.Acquire(SingleInstanceLock::LockFileFor(title)) == SingleInstanceLock::Result::HeldByOther) {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("ERROR"),
                        QStringLiteral(u"已经运行了一个程序，需要退出之前运行的程序才能再次运行。"), QMessageBox::Ok);
        box.exec();
        return 1;
    }

    CBenchmateApp& app = AfxGetBenchmateApp();
    app.SetUpFolders();

    // The cloud service outlives the login: the device checks report through it.
    CConfigIni ini = CConfigIni::ForFolders(app.m_programFolder, app.m_workingFolder);
    CCloudService cloud(LoadCloudSettings(ini), app.m_accessToken);
    if (!QApplication::arguments().contains(QStringLiteral("--no-login"))) {
        QtKeychainStore store;
        CLoginDlg login(app, cloud, ini, store);
        if (login.exec() != QDialog::Accepted) {
            return 0;
        }
    }

    {
        NetSdkCameraSdk sdk;
        RealMediaLibs media;
        CBenchmateDlg dlg(app, sdk, media, nullptr, &cloud);
        dlg.setWindowState(Qt::WindowMaximized);
        CloseOnSignals(&dlg);
        dlg.exec();
    }
    return 0;
}
