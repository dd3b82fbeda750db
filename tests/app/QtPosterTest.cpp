// The station's poster: a task that throws is logged, the next task runs, the event loop lives on.
#include "app/ui/QtPoster.h"
#include "app/BenchmateApp.h"
#include "app/ui/QtKeepAlive.h"
#include "tests/support/TempDir.h"

#include <QObject>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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

    // Work that waits on the network: posted tasks run meanwhile (here the work waits for one),
    // and what it throws reaches the caller.
    void workOffTheUiThreadLetsPostedTasksRun()
    {
        QObject context;
        QtPoster poster(&context);
        std::atomic<bool> posted{false};
        bool sawIt = false;
        RunKeepingUiAlive([&] {
            poster.Post([&] { posted = true; });
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!posted && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sawIt = posted;
        });
        QVERIFY(sawIt);
        bool thrown = false;
        try {
            RunKeepingUiAlive([] { throw std::runtime_error("server gone"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "server gone";
        }
        QVERIFY(thrown);
    }
};

QTEST_MAIN(QtPosterTest)
#include "QtPosterTest.moc"
