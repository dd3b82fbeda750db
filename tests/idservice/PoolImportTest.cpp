// Pool imports on real files in a temporary folder and real pool and history files.
#include "idservice/PoolImport.h"
#include "app/ConfigIni.h"
#include "idservice/TuyaPids.h"
#include "storage/CMyDataInfP2p.h"
#include "tests/idservice/ScriptedImportFeedback.h"
#include "tests/idservice/ServiceFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Answer = IImportFeedback::Answer;

// Checks the ID readers (plain text, Tuya CSV, a folder of per-ID files) and the whole import
// through ImportFile and ImportFolder against a CMyDataInfP2p pool in the fixture's site.
// PoolImportTest::SetUp creates the pool databases. File writes raw bytes into the temporary
// folder. ImportText runs a TUTK file import with the shared ScriptedImportFeedback fb_. The tests
// then check what fb_ recorded: pane lines, stages, questions asked and messages. Tests that run
// several imports reassign fb_ between runs, so each check sees only that run's records. The
// TuyaPids test stands apart, with its own folder and config file.
constexpr int kTutk = 3;
constexpr int kTuya = 5;
constexpr int kTuyaNvr = 7;

// Keeps list order, so a single vector comparison checks both which IDs were read and their
// sequence.
std::vector<std::string> Ids(const ImportList& list)
{
    std::vector<std::string> ids;
    for (const ImportEntry& e : list) {
        ids.push_back(e.p2pid);
    }
    return ids;
}

class PoolImportTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        // Must run first: Site() and dir_ come from the base fixture.
        ServiceFixture::SetUp();
        storage_ = std::make_unique<CMyDataInfP2p>(Site()); // in the fixture's database folder
        // Only these five types get a prepared pool. FailuresAndTheirTexts builds its own broken
        // pools for types 15 and 18.
        for (int type : {kTutk, kTuya, kTuyaNvr, 13, 14}) {
            storage_->CheckAvailableDB(storage_->GetAvailableDbPath(type));
        }
    }

    // Reusing a name overwrites the earlier file; returns the full path for the reader.
    std::string File(const std::string& name, const std::string& bytes)
    {
        const std::string path = *dir_ / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    // Always writes "ids.txt" with no PID or sub-PID, so each call replaces the previous file.
    // stored is passed through so callers can see how many rows were written.
    ImportResult ImportText(const std::string& bytes, int* stored = nullptr)
    {
        return ImportFile(*storage_, fb_, ImportTickCount(), kTutk, "TUTK", File("ids.txt", bytes), "", "", stored);
    }

    std::unique_ptr<CMyDataInfP2p> storage_;
    ScriptedImportFeedback fb_;
};

// ---------------------------------------------------------------------------------------
// Readers

struct TextCase {
    const char* name;
    // Built with an explicit length where the bytes contain NULs, so the string is not cut at the
    // first zero.
    std::string bytes;
    bool tuya;
    std::string pid;
    std::string subPid;
    std::vector<std::string> ids;
    // Every rejected line must produce exactly one pane line; silently dropped lines (headers,
    // blanks) produce none.
    size_t leftOut; // lines named in the pane
};

// Worked lengths: an ID may be at most 127 bytes. In the long-line case the 2047-, 2048- and
// 100000-byte lines each give one pane line and no partial ID. The tab cuts the last line to its
// 100 'f' bytes. For Tuya, 110 + ":k:" + 16 = 129 bytes is rejected, while 100 + 3 + 16 = 119 is
// kept. A header word anywhere in a line drops the line, even when it sits after the tab cut.
TEST_F(PoolImportTest, TextAndCsvReaders)
{
    const std::string a127(127, 'a');
    const std::string b128(128, 'b');
    const std::vector<TextCase> cases = {
        {"header and CR LF", "DeviceName\r\nABC\r\nDEF\r\n", false, "", "", {"ABC", "DEF"}, 0},
        {"header anywhere, after the cut too", "xxDeviceNameyy\nID\tDeviceName\nGHI", false, "", "", {"GHI"}, 0},
        {"blank kept, tab cuts", "AB CD\nAB\tCD\n", false, "", "", {"AB CD", "AB"}, 0},
        {"CR only", "A1\rA2\rA3", false, "", "", {"A1", "A2", "A3"}, 0},
        {"blank lines", "\n\r\n\nX\n\n \n", false, "", "", {"X", " "}, 0},
        {"GBK bytes cut the line", "ID1\xd6\xd0\xce\xc4\n\xd6\xd0ID2\nID3\x7f!", false, "", "", {"ID1", "ID3"}, 0},
        {"control bytes",
         std::string("\0AB\nC\0D\n\x1a"
                     "E\n",
                     12),
         false,
         "",
         "",
         {"C"},
         0},
        {"127 kept, 128 left out", a127 + "\n" + b128 + "\n", false, "", "", {a127}, 1},
        {"long lines leave no fragment",
         std::string(2047, 'c') + "\n" + std::string(2048, 'd') + "\n" + std::string(100000, 'e') + "\nOK\n" +
             std::string(100, 'f') + "\t" + std::string(5000, 'g') + "\n",
         false,
         "",
         "",
         {"OK", std::string(100, 'f')},
         3},
        {"empty file", "", false, "", "", {}, 0},
        {"Tuya camera", "uuid,auth_key\r\ntuya123,key456\r\n\r\n", true, "P", "", {"tuya123:key456:P"}, 0},
        {"Tuya NVR", "uuid,auth_key\ntuya123,key456\n", true, "P", "S", {"tuya123:key456:P:S"}, 0},
        {"Tuya without PID", "tuya1,k1\n", true, "", "S", {"tuya1:k1"}, 0},
        {"Tuya missing fields", "tuya9\n,\n", true, "P", "", {"tuya9:P", "::P"}, 0},
        {"Tuya header anywhere", "id,uuid\nu1,k1\n", true, "P", "", {"u1:k1:P"}, 0},
        {"Tuya PID makes it too long",
         std::string(110, 'u') + ",k\n" + std::string(100, 'u') + ",k\n",
         true,
         "pppppppppppppppp",
         "",
         {std::string(100, 'u') + ":k:pppppppppppppppp"},
         1},
    };
    // Each case gets fresh feedback and overwrites the same case.txt, so counts never carry over
    // between cases.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImportFeedback fb;
        ImportList out;
        const std::string path = File("case.txt", c.bytes);
        // The return value is the number of entries added, which must equal the expected ID count.
        const int n = c.tuya ? ParseTuyaCsvFile(path, c.pid, c.subPid, out, &fb) : ParseIdTextFile(path, out, &fb);
        EXPECT_EQ(n, static_cast<int>(c.ids.size()));
        EXPECT_EQ(Ids(out), c.ids);
        for (const ImportEntry& e : out) {
            // Every reader stores as data the hex text of the ID's own bytes.
            EXPECT_EQ(e.data, HexText(e.p2pid));
        }
        EXPECT_EQ(fb.paneLines.size(), c.leftOut);
    }
}

TEST_F(PoolImportTest, ReaderDetails)
{
    // The data is the line's own bytes, so the camera reads back the ID it was given.
    ImportList out;
    ASSERT_EQ(ParseIdTextFile(File("a.txt", "DeviceName\r\nABC\r\nabc\r\n"), out, nullptr), 2);
    // Two lowercase hex digits per byte: "ABC" gives 41 42 43.
    EXPECT_EQ(out[0].data, "414243");
    EXPECT_EQ(out[1].data, "616263");
    out.clear();

    // The line is named by its number, whole IDs are never cut.
    ScriptedImportFeedback fb;
    out.clear();
    ASSERT_EQ(ParseIdTextFile(File("b.txt", "X\r\n" + std::string(200, 'z') + "\r\nY"), out, &fb), 2);
    ASSERT_EQ(fb.paneLines.size(), 1U);
    EXPECT_EQ(fb.paneLines[0].rfind("第2行的ID长200字节", 0), 0U) << fb.paneLines[0];

    // Appends to what is there.
    EXPECT_EQ(ParseIdTextFile(File("c.txt", "Z\n"), out, nullptr), 1);
    // Parsing appends: X and Y from the previous call stay ahead of Z.
    EXPECT_EQ(Ids(out), (std::vector<std::string>{"X", "Y", "Z"}));

    // Not a readable regular file: -1 at once, also for a FIFO that nobody writes to.
    EXPECT_EQ(ParseIdTextFile(*dir_ / "missing.txt", out, nullptr), -1);
    // A directory is refused the same way as a missing file.
    EXPECT_EQ(ParseTuyaCsvFile(dir_->Path(), "P", "", out, nullptr), -1);
    ASSERT_EQ(::mkfifo((*dir_ / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it before
    // checking the file type would hang here.
    EXPECT_EQ(ParseIdTextFile(*dir_ / "fifo", out, nullptr), -1);
    // Failed reads leave the list untouched.
    EXPECT_EQ(out.size(), 3U);
}

TEST_F(PoolImportTest, TooManyEntriesImportNothing)
{
    std::string bytes;
    // Writes 1,000,001 lines. Exceeding the limit rejects the whole file, returns -1 with nothing
    // appended, and gives one pane line naming the limit.
    for (int i = 0; i <= 1000000; ++i) {
        bytes += "1\n";
    }
    ScriptedImportFeedback fb;
    ImportList out;
    EXPECT_EQ(ParseIdTextFile(File("many.txt", bytes), out, &fb), -1);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(fb.paneLines.size(), 1U);
    EXPECT_NE(fb.paneLines[0].find("1000000"), std::string::npos);
}

// The ID is the file name without its extension, matched case-insensitively. The data is the hex
// of the file's bytes, so max.conf's 2047 bytes give 4094 hex characters, while 2048 bytes are
// rejected. A name must stay within 127 bytes and be valid UTF-8; it is converted to the station's
// encoding. Symlinks are rejected. The subfolder and the .txt file are skipped without any pane
// line.
TEST_F(PoolImportTest, FolderReader)
{
    namespace fs = std::filesystem;
    const std::string folder = *dir_ / "ids";
    fs::create_directories(folder + "/sub.conf");
    WriteFileBytes(folder + "/ABC.conf", std::string("\x01\x02\xff", 3));
    WriteFileBytes(folder + "/lower.CONF", "x");
    WriteFileBytes(folder + "/note.txt", "x");
    WriteFileBytes(folder + "/max.conf", std::string(2047, 'm'));
    WriteFileBytes(folder + "/big.conf", std::string(2048, 'b'));
    WriteFileBytes(folder + "/" + std::string(128, 'n') + ".conf", "x");
    WriteFileBytes(folder + "/\xff\xfe.conf", "x");     // not UTF-8: not a GBK name either
    WriteFileBytes(folder + "/\xe4\xb8\xad.conf", "z"); // UTF-8 on disk, GBK in the station
    WriteFileBytes(*dir_ / "outside.conf", "secret");
    fs::create_symlink(*dir_ / "outside.conf", folder + "/link.conf");

    ScriptedImportFeedback fb;
    ImportList out;
    ASSERT_EQ(ReadIdFolder(folder, ".conf", out, &fb), 4);
    std::map<std::string, std::string> got;
    for (const ImportEntry& e : out) {
        got[e.p2pid] = e.data;
    }
    EXPECT_EQ(got["ABC"], "0102ff");
    EXPECT_EQ(got["lower"], "78");
    EXPECT_EQ(got["max"].size(), 4094U);
    EXPECT_EQ(got["\xd6\xd0"], "7a");
    EXPECT_EQ(got.size(), 4U);
    // big, the 128-byte name, the undecodable name and the link; not the subfolder.
    EXPECT_EQ(fb.paneLines.size(), 4U);
    for (const std::string& line : fb.paneLines) {
        EXPECT_EQ(line.find("sub"), std::string::npos) << line;
    }

    out.clear();
    // No matching files gives 0, not an error; only a missing folder gives -1.
    EXPECT_EQ(ReadIdFolder(folder, ".cws", out, nullptr), 0);
    EXPECT_EQ(ReadIdFolder(*dir_ / "nope", ".conf", out, nullptr), -1);
}

// ---------------------------------------------------------------------------------------
// The whole import

TEST_F(PoolImportTest, ImportsThenAsksAboutEveryEntryAlreadyThere)
{
    int stored = -1;
    // The first import writes all three entries and reports the three stages in order, with
    // progress never moving backwards.
    ASSERT_EQ(ImportText("DeviceName\r\nID1\r\nID2\r\nID3\r\n", &stored), ImportResult::Imported);
    EXPECT_EQ(stored, 3);
    EXPECT_EQ(PoolCount(kTutk), 3);
    ASSERT_EQ(fb_.paneLines.size(), 1U);
    EXPECT_EQ(fb_.paneLines[0].rfind("TUTK导入成功。用时", 0), 0U);
    const std::string written = "毫秒，写入3条";
    EXPECT_EQ(fb_.paneLines[0].substr(fb_.paneLines[0].size() - written.size()), written);
    EXPECT_EQ(fb_.stages, (std::vector<std::string>{"读取文件", "检查重复", "写入数据库"}));
    EXPECT_FALSE(fb_.progressWentBack);

    // Again, all Yes: asked in file order, each left out; the pane says nothing was written,
    // and the time is the import's, not the operator's thinking.
    fb_ = ScriptedImportFeedback();
    fb_.answers = {Answer::Yes, Answer::Yes, Answer::Yes};
    // Three questions at 200 ms each make the run take at least 600 ms. The reported time stays
    // under 400 ms, which shows the time spent answering is excluded.
    fb_.thinkMs = 200;
    const int64_t start = ImportTickCount();
    ASSERT_EQ(ImportText("DeviceName\r\nID1\r\nID2\r\nID3\r\n", &stored), ImportResult::Imported);
    ASSERT_GE(ImportTickCount() - start, 600);
    EXPECT_EQ(fb_.asked, (std::vector<std::string>{"ID1", "ID2", "ID3"}));
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(PoolCount(kTutk), 3);
    ASSERT_EQ(fb_.paneLines.size(), 1U);
    const std::string& line = fb_.paneLines[0];
    EXPECT_EQ(line.rfind("TUTK没有写入新的ID：3条都已导入过，全部略过。用时", 0), 0U) << line;
    const size_t ms = line.rfind("用时") + std::string("用时").size();
    EXPECT_LT(std::stoi(line.substr(ms)), 400) << line;

    // A new entry, an old one and one twice in the file.
    fb_ = ScriptedImportFeedback();
    fb_.answers = {Answer::Yes};
    // ID4 and ID5 are written, ID1 is asked about and skipped, and the second ID5 is skipped
    // without a question. The single scripted answer is therefore enough.
    ASSERT_EQ(ImportText("DeviceName\r\nID4\r\nID1\r\nID5\r\nID5\r\n", &stored), ImportResult::Imported);
    EXPECT_EQ(stored, 2);
    ASSERT_EQ(fb_.paneLines.size(), 1U);
    EXPECT_NE(fb_.paneLines[0].find("毫秒，写入2条，略过已导入过的1条，略过文件中重复的1条"), std::string::npos)
        << fb_.paneLines[0];
}

struct AnswerCase {
    const char* name;
    std::deque<Answer> answers;
    // Number of leading entries of questions that must be asked before the run stops.
    size_t asked;
    ImportResult result;
    int poolAfter;
};

TEST_F(PoolImportTest, AnswersToTheDuplicateQuestion)
{
    // ID1 sits in the pool and "id2x" in the history (a prefix, case ignored, finds ID2);
    // the file adds NEW1 and NEW2 around them.
    AddHistory(kTutk, "id2x", "SN1");
    const std::vector<AnswerCase> cases = {
        {"Yes, Yes", {Answer::Yes, Answer::Yes}, 2, ImportResult::Imported, 3},
        {"Yes to all", {Answer::YesToAll}, 1, ImportResult::Imported, 3},
        {"Yes, No", {Answer::Yes, Answer::No}, 2, ImportResult::Cancelled, 1},
        {"No", {Answer::No}, 1, ImportResult::Cancelled, 1},
        {"No to all", {Answer::NoToAll}, 1, ImportResult::Cancelled, 1},
    };
    const std::vector<std::string> questions = {"ID1", "ID2"};
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a pool holding only ID1.
        ASSERT_EQ(storage_->ClearAvailableDB(kTutk), 1);
        ASSERT_EQ(ImportIds(Site(), kTutk, {"ID1"}), 1);
        fb_ = ScriptedImportFeedback();
        fb_.answers = c.answers;
        // Yes skips that duplicate and goes on. YesToAll skips the rest without asking again. Any
        // No cancels the whole import, leaving only the seeded ID1 in the pool.
        EXPECT_EQ(ImportText("NEW1\nID1\nID2\nNEW2\n"), c.result);
        EXPECT_EQ(fb_.asked, std::vector<std::string>(questions.begin(), questions.begin() + c.asked));
        EXPECT_EQ(PoolCount(kTutk), c.poolAfter);
        if (c.result == ImportResult::Cancelled) {
            EXPECT_EQ(fb_.messages, (std::vector<std::string>{"提示|已取消导入"}));
            EXPECT_TRUE(fb_.paneLines.empty());
            continue;
        }
        // The new ones follow the old one in file order.
        std::vector<std::string> order;
        P2pAvailInfo entry{};
        // Drains the pool in read order; the cap of five ends the loop if a delete ever fails to
        // shrink the pool.
        while (storage_->GetAvailableFromDb(kTutk, entry) == 1 && order.size() < 5) {
            order.push_back(entry.P2PID);
            ASSERT_EQ(storage_->DelAvailableFromDb(kTutk, entry.P2PID), 1);
        }
        // ID2 is absent even after Yes, because a confirmed duplicate is skipped rather than
        // written.
        EXPECT_EQ(order, (std::vector<std::string>{"ID1", "NEW1", "NEW2"}));
    }
}

TEST_F(PoolImportTest, TuyaDuplicatesCompareTheUuid)
{
    const std::string csv = File("t.csv", "uuid,auth_key\ntuya123,key456\n");
    ASSERT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), kTuya, "涂鸦IPC", csv, "P"), ImportResult::Imported);
    P2pAvailInfo entry{};
    ASSERT_EQ(storage_->GetAvailableFromDb(kTuya, entry), 1);
    EXPECT_STREQ(entry.P2PID, "tuya123:key456:P");
    EXPECT_STREQ(entry.P2PDATA, HexText("tuya123:key456:P").c_str());

    fb_ = ScriptedImportFeedback();
    fb_.answers = {Answer::No};
    // The stored entry carries PID P, yet the same uuid with PID OTHER still counts as a
    // duplicate. The question names the new full ID.
    EXPECT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), kTuya, "涂鸦IPC", csv, "OTHER"), ImportResult::Cancelled);
    EXPECT_EQ(fb_.asked, (std::vector<std::string>{"tuya123:key456:OTHER"}));

    // The NVR pool has its own files.
    fb_ = ScriptedImportFeedback();
    // No answers are scripted, so this passes only if the NVR pool asks nothing, because it does
    // not share the camera pool's entries.
    EXPECT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), kTuyaNvr, "涂鸦NVR", csv, "P", "S"),
              ImportResult::Imported);
    EXPECT_EQ(PoolCount(kTuyaNvr), 1);
}

TEST_F(PoolImportTest, FailuresAndTheirTexts)
{
    EXPECT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), kTutk, "TUTK", ""), ImportResult::BadFileName);
    EXPECT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), kTutk, "TUTK", *dir_ / "none.txt"),
              ImportResult::ParseFailed);
    // The tab cuts the second line to nothing and the header line is dropped, so no entries
    // remain.
    EXPECT_EQ(ImportText("DeviceName\r\n\t\r\n"), ImportResult::NoEntries);
    // The temporary folder holds nothing the type-14 folder import accepts.
    EXPECT_EQ(ImportFolder(*storage_, fb_, ImportTickCount(), 14, "KX20Pro NVR", dir_->Path()),
              ImportResult::NoEntries);
    EXPECT_EQ(fb_.paneLines,
              (std::vector<std::string>{"指定文件名不正确", "指定文件解析TUTK失败", "指定文件中没有包含可用TUTKID",
                                        "指定文件中没有包含可用KX20Pro NVRID"}));

    // Without a label nothing is said and nothing is written.
    fb_ = ScriptedImportFeedback();
    // An empty label is checked before anything else: no pane line and no rows.
    EXPECT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), kTutk, "", File("x.txt", "A\n")), ImportResult::NoLabel);
    EXPECT_TRUE(fb_.paneLines.empty());
    EXPECT_EQ(PoolCount(kTutk), 0);

    // A pool file that cannot be opened, and one without its table: nothing is stored and
    // the write is reported as failed, not as a success with 0 rows.
    const std::string poolPath = storage_->GetAvailableDbPath(15);
    // A directory at the pool path cannot be opened as a database.
    std::filesystem::create_directories(poolPath);
    EXPECT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), 15, "TencentIOT IPC", File("y.txt", "A\n")),
              ImportResult::WriteFailed);
    const std::string noTable = storage_->GetAvailableDbPath(18);
    // An empty file opens as a database but has no table.
    WriteFileBytes(noTable, "");
    EXPECT_EQ(ImportFile(*storage_, fb_, ImportTickCount(), 18, "视洞IPC", File("y.txt", "A\n")),
              ImportResult::WriteFailed);
    EXPECT_EQ(fb_.paneLines, (std::vector<std::string>{"TencentIOT IPC导入失败", "视洞IPC导入失败"}));
    P2pImportBatch batch;
    batch[0] = P2pAvailInfo{};
    SetField(batch[0].P2PID, "A");
    // A direct write to the table-less pool reports 0 rows. ImportFile must turn that 0 into
    // WriteFailed.
    EXPECT_EQ(storage_->ImportAvailableToDb(18, batch), 0);
}

TEST_F(PoolImportTest, FolderImportAndClearingOnePool)
{
    const std::string folder = *dir_ / "cws";
    std::filesystem::create_directories(folder);
    WriteFileBytes(folder + "/dn1.cws", "{\"ipc\":{}}");
    WriteFileBytes(folder + "/dn2.cws", "{}");
    // Types 13 and 14 read the same folder; the file contents are stored as given, so "{}" is
    // accepted.
    for (int type : {13, 14}) {
        int stored = 0;
        ASSERT_EQ(ImportFolder(*storage_, fb_, ImportTickCount(), type, "KX20Pro", folder, &stored),
                  ImportResult::Imported);
        EXPECT_EQ(stored, 2);
    }
    // Clearing type 14 leaves type 13's two rows, because each type has its own pool file.
    ASSERT_EQ(storage_->ClearAvailableDB(14), 1);
    EXPECT_EQ(PoolCount(14), 0);
    EXPECT_EQ(PoolCount(13), 2);
    // A file type's source given as a folder is refused before anything is read.
    EXPECT_EQ(ImportFolder(*storage_, fb_, ImportTickCount(), kTutk, "TUTK", folder), ImportResult::ParseFailed);
}

TEST(TuyaPidsTest, DefaultsAndSettings)
{
    TempDir dir;
    CConfigIni ini(dir / "config.ini", dir / "work.ini", true);
    const TuyaPids defaults = LoadTuyaPids(ini);
    // Each default PID is 16 lowercase letters or digits.
    for (const std::string& pid : {defaults.ipc, defaults.nvr, defaults.nvrSub}) {
        EXPECT_EQ(pid.size(), 16U);
        EXPECT_EQ(pid.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << pid;
    }
    EXPECT_NE(defaults.nvr, defaults.nvrSub);

    // The same ini object is reused, so these checks need LoadTuyaPids to read the rewritten file.
    // A missing key falls back to the default; a key present with an empty value yields an empty
    // PID.
    WriteFileBytes(dir / "config.ini", "[Tuya]\r\nIpcPid=myipcpid\r\nNvrSubPid=\r\n");
    const TuyaPids set = LoadTuyaPids(ini);
    EXPECT_EQ(set.ipc, "myipcpid");
    EXPECT_EQ(set.nvr, defaults.nvr);
    EXPECT_EQ(set.nvrSub, "");
}

} // namespace
