// The station's poster: a task that throws is logged, the next task runs, the event loop lives on.
#include "app/ui/QtPoster.h"
#include "app/BenchmateApp.h"
#include "tests/support/TempDir.h"

#include <QObject>
#include <QtTest>

#include <stdexcept>
#include <string>

class QtPosterTest : public QObject {
    Q_OBJECT

private slots:
    void aThrowingTaskIsLoggedAndTheNextOneRuns()
    {
        TempDir dir;
        CBenchmateApp& app = AfxGetBenchmateApp();
        app.m_workingFolder = dir.Path();
        app.StartDebugLog();
        QObject context;
        QtPoster poster(&context);
        bool next = false;
        poster.Post([] { throw std::runtime_error("stream table broken"); });
        poster.Post([&] { next = true; });
        QTRY_VERIFY(next);
        app.StopDebugLog();
        const std::string log = ReadFileBytes(dir / "debuglog.txt");
        QVERIFY2(log.find("[RunPostedTask:") != std::string::npos, log.c_str());
        QVERIFY2(log.find("std::runtime_error: stream table broken") != std::string::npos, log.c_str());
    }
};

QTEST_MAIN(QtPosterTest)
#include "QtPosterTest.moc"
