// The station's main window on the stand-in libraries of tests/station/dropin (exactly the
// required functions; loaded by LD_LIBRARY_PATH alone into this program, built against ours)
// on an X server of the test's own: the table's cameras are found, moved to their windows'
// addresses through the station's worker and logged in there, and their streams (camsim's RTSP
// server, through our stream client) reach the stand-in player, which draws into the picture
// areas' native windows. The pictures are read back from the X server.
#include "app/BenchmateApp.h"
#include "app/ConfigFile.h"
#include "app/TextCodec.h"
#include "sdk/TqNetSdk.h"
#include "sdk/TqPlayer.h"
#include "sdk/TqRtspClientLib.h"
#include "station/CBenchmateDlg.h"
#include "station/CPtzDlg.h"
#include "station/CTestRun.h"
#include "station/CWndCtrl.h"
#include "station/CWndManage.h"
#include "station/MediaLibs.h"
#include "station/NetSdkCameraSdk.h"
#include "tests/station/LoadedLibrary.h"
#include "tests/station/XWindowPixels.h"
#include "tests/support/ManualScheduler.h"
#include "tests/support/TempDir.h"
#include "tools/camsim/CamSimConfig.h"
#include "tools/camsim/RtspServer.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace {

// A loopback network of this process's own (127.x.y.0): beside a demo or another test run the
// windows' addresses and the streams' ports never meet.
std::string OwnLoopbackNet()
{
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string((pid / 250) % 250) + ".";
}

// A TCP port the kernel hands out as free at address; 0 when none.
unsigned short FreePort(const std::string& address)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    socklen_t size = sizeof at;
    unsigned short port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
        port = ntohs(at.sin_port);
    }
    ::close(s);
    return port;
}

bool Has(CWndCtrl* w, const QString& text)
{
    for (int i = 0; i < w->StatusList()->count(); ++i) {
        if (w->StatusList()->item(i)->text().contains(text)) {
            return true;
        }
    }
    return false;
}

QByteArray Lines(CWndCtrl* w)
{
    QStringList out;
    for (int i = w->StatusList()->count() - 1; i >= 0; --i) {
        out << w->StatusList()->item(i)->text();
    }
    return out.join(QChar(10)).toUtf8();
}

// What the stand-in player drew into a picture area: red 0xD2, green its player's number, blue
// the frame count.
struct Drawn {
    double share = 0; // of the area's pixels in the player's colour
    int frame = -1;   // blue at the centre, -1 when the centre is not the player's
    std::string seen; // the colours found most, for the failure's message
};

Drawn Look(VideoArea* area, int player)
{
    Drawn out;
    const WindowPixels px = ReadWindowPixels(static_cast<unsigned long>(area->winId()));
    if (px.rgb.empty()) {
        out.seen = "nothing readable";
        return out;
    }
    const auto players = [player](uint32_t rgb) {
        return (rgb >> 8) == ((0xD2u << 8) | static_cast<uint32_t>(player));
    };
    size_t matching = 0;
    for (uint32_t rgb : px.rgb) {
        matching += players(rgb) ? 1 : 0;
    }
    out.share = static_cast<double>(matching) / static_cast<double>(px.rgb.size());
    const uint32_t centre = px.At(px.width / 2, px.height / 2);
    out.frame = players(centre) ? static_cast<int>(centre & 0xFF) : -1;
    std::map<uint32_t, size_t> counts; // a sample is enough to name what covers the area
    for (size_t i = 0; i < px.rgb.size(); i += 97) {
        ++counts[px.rgb[i]];
    }
    std::ostringstream seen;
    seen << px.width << "x" << px.height << ", player " << player << ", share " << out.share << ", centre " << std::hex
         << centre << ", colours (of " << std::dec << (px.rgb.size() + 96) / 97 << " sampled)" << std::hex;
    for (const auto& [rgb, n] : counts) {
        if (n * 50 >= (px.rgb.size() + 96) / 97) {
            seen << " " << rgb << ":" << std::dec << n << std::hex;
        }
    }
    out.seen = seen.str();
    return out;
}

// Polls until done holds (true) or ms of real time passed, with the events processed between:
// QTRY counts its steps, not the time a slow look takes.
template <typename Done> bool WaitFor(Done done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}

} // namespace

class DropInWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The loader took both stand-ins and our stream client; the station sees the optional
    // functions missing.
    void theStandInsAreLoaded()
    {
        const char* netSdk = std::getenv("BM_DROPIN_NETSDK");
        const char* player = std::getenv("BM_DROPIN_PLAYER");
        QVERIFY2(netSdk != nullptr && player != nullptr, "run by ctest: station_dropin.PicturesInTheWindow");
        QCOMPARE(LibraryOf(reinterpret_cast<void*>(&TQ_NETSDK_IPC_Init)), RealPath(netSdk));
        QCOMPARE(LibraryOf(reinterpret_cast<void*>(&TQ_PLAYER_Init)), RealPath(player));
        QCOMPARE(LibraryOf(reinterpret_cast<void*>(&TQ_RTSP_CLINET_LIB_InitLib)), RealPath(BM_OUR_RTSPCLIENT));
        QVERIFY(!NetSdkCameraSdk::HasAsyncModify());
        RealMediaLibs media;
        QCOMPARE(media.SetFrameSink(nullptr, nullptr, nullptr), IMediaLibs::kNoFrameSink);
        std::string decoder;
        QCOMPARE(media.HardwareDecoder(decoder), IMediaLibs::kDecoderUnknown);
    }

    void picturesReachTheWindow()
    {
        TempDir docs;
        const std::string net = OwnLoopbackNet();
        const std::string addresses[] = {net + "201", net + "202"};
        const unsigned short port = FreePort(addresses[0]);
        QVERIFY(port != 0);
        qputenv("BENCHMATE_STATION_ADDRESS", QByteArray::fromStdString(net + "1"));
        qputenv("BM_TABLE_NETSDK_LOG", QByteArray::fromStdString(docs / "table.log"));
        qputenv("BM_TABLE_NETSDK_STREAM_PORT", QByteArray::number(port));

        // The streams wait at the windows' addresses, where the station moves the cameras.
        CamSimConfig streams = MakeFleet(2, net + "10", false);
        streams.rtspPort = port;
        RtspServer rtsp(streams);
        QVERIFY(rtsp.Start());
        rtsp.Serve(0, addresses[0]);
        rtsp.Serve(1, addresses[1]);
        QVERIFY(rtsp.Serving(0) && rtsp.Serving(1));

        CBenchmateApp app;
        app.m_workingFolder = docs.Path();
        StationConfig config;
        config.rows = 1;
        config.cols = 2;
        config.autoModifyIP = 1;
        config.audioTest = 0;
        config.autoReboot = 0;
        config.hwDecoder = 1;
        QVERIFY(SaveConfig(ConfigFilePath(app.m_workingFolder), config));

        std::string windowSerials[2];
        {
            NetSdkCameraSdk sdk;
            RealMediaLibs media;
            ScriptedPrompt prompt;
            auto dlg = std::make_unique<CBenchmateDlg>(app, sdk, media, &prompt);
            dlg->resize(1000, 700);
            dlg->show();
            QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
            dlg->Ptz()->hide(); // nothing over the pictures
            static_cast<QPushButton*>(dlg->Item(CBenchmateDlg::IDC_BUTTON_START))->click();

            CWndManage* grid = dlg->Grid();
            for (int w = 0; w < 2; ++w) {
                CWndCtrl* window = grid->Window(w);
                QVERIFY2(WaitFor([&] { return Has(window, QStringLiteral(u"请求视频流成功")); }, 30000),
                         Lines(window).constData());
                const QString address = QString::fromStdString(addresses[w]);
                const std::string serial = dlg->Run().WindowSerial(w);
                windowSerials[w] = serial;
                QVERIFY2(Has(window, QStringLiteral("TBL1:%1:%2").arg(address, QString::fromStdString(serial))),
                         Lines(window).constData());
                QVERIFY(Has(window, QStringLiteral(u"修改IP为") + address));
                QVERIFY2(!Has(window, QStringLiteral(u"修改IP失败！")), Lines(window).constData());
                QVERIFY(Has(window, QStringLiteral(u"设备登录成功")));
            }
            QCOMPARE((std::set<std::string>{windowSerials[0], windowSerials[1]}),
                     (std::set<std::string>{"TBLCAM0001", "TBLCAM0002"}));

            std::set<int> players;
            for (int w = 0; w < 2; ++w) {
                CWndCtrl* window = grid->Window(w);
                VideoArea* area = window->Video();
                QVERIFY(area->testAttribute(Qt::WA_NativeWindow));
                const int player = window->m_player;
                QVERIFY(player > 0);
                players.insert(player);
                // The whole area shows the player's pictures (a verdict line may cover a corner),
                // and they keep coming: the frame count at the centre moves on.
                Drawn first;
                QVERIFY2(WaitFor([&] { return (first = Look(area, player)).share >= 0.9 && first.frame >= 0; }, 15000),
                         first.seen.c_str());
                Drawn later;
                QVERIFY2(WaitFor([&] { return (later = Look(area, player)).frame >= 0 && later.frame != first.frame; },
                                 5000),
                         later.seen.c_str());
            }
            QCOMPARE(players.size(), size_t(2));
        } // the station closes: the library's delivery thread and the streams end here

        // The library's side: every address change ran on the station's worker, and each
        // window's camera was changed to the window's address and logged in there from the
        // window's thread.
        const std::string table = ReadFileBytes(docs / "table.log");
        std::istringstream lines(table);
        int changes = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("modify ", 0) == 0) {
                ++changes;
                QVERIFY2(line.size() > 7 && line.compare(line.size() - 7, 7, " worker") == 0, table.c_str());
            }
        }
        QCOMPARE(changes, 2);
        for (int w = 0; w < 2; ++w) {
            const std::string camera = windowSerials[w] + " " + addresses[w];
            QVERIFY2(table.find("modify " + camera + " worker\n") != std::string::npos, table.c_str());
            QVERIFY2(table.find("login " + camera + " main\n") != std::string::npos, table.c_str());
        }

        // The player cannot name its decoder.
        const std::string log = ReadFileBytes(docs / "debuglog.txt");
        QVERIFY(log.find(Utf8ToGbk("视频解码: 硬解 (解码设备未知)")) != std::string::npos);
        rtsp.Stop();
    }
};

QTEST_MAIN(DropInWindowTest)
#include "DropInWindowTest.moc"
