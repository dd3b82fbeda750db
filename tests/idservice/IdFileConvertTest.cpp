/*
 * Exercises the file conversions and the dated output folder. ConvertConfToTxt gathers the .conf
 * names of a folder into one CRLF text file. ConvertCsvToCws writes one compact JSON file per CSV
 * device row. CwsOutputFolder creates an hour-stamped folder. Each test builds its input in a
 * TempDir and runs the call with a ScriptedImportFeedback. It then checks both the files on disk
 * and the recorded messages, each kept as "caption|text".
 */
#include "idservice/IdFileConvert.h"

#include "tests/idservice/ScriptedImportFeedback.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

using Msgs = std::vector<std::string>; // "caption|text"

// Collects the bare names of the folder's direct entries, files and folders alike. A set is used
// so comparisons ignore directory order; directory_iterator throws if the folder cannot be opened.
std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

TEST(ConvertConfToTxt, WritesTheSortedNamesWithCrLf)
{
    // Only the stems are written and sorted: b.conf, a.conf and c.CONF give a, b, c. note.txt and
    // the folder d.conf give nothing.
    TempDir dir;
    WriteFileBytes(dir / "b.conf", "x");
    WriteFileBytes(dir / "a.conf", "y");
    WriteFileBytes(dir / "c.CONF", "z"); // copied from Windows, where the match ignores case
    WriteFileBytes(dir / "note.txt", "");
    fs::create_directory(dir / "d.conf");
    ScriptedImportFeedback fb;

    std::string path = ConvertConfToTxt(dir.Path(), fb);

    EXPECT_EQ(path, dir / "_eyeplus_lined.txt");
    EXPECT_EQ(ReadFileBytes(dir / "_eyeplus_lined.txt"), "a\r\nb\r\nc\r\n");
    // The caption before the bar is empty; the text names the written file.
    EXPECT_EQ(fb.messages, (Msgs{"|成功转换，保存文件:\r\n" + path}));

    // A second run over the same folder writes the same file again, not its own output.
    ScriptedImportFeedback again;
    ASSERT_EQ(ConvertConfToTxt(dir.Path(), again), path);
    EXPECT_EQ(ReadFileBytes(path), "a\r\nb\r\nc\r\n");
}

TEST(ConvertConfToTxt, FolderWithoutConfFilesWritesNothing)
{
    TempDir dir;
    // a.conf.txt ends in .txt and .conf has an empty stem, so neither counts as a CONF file.
    WriteFileBytes(dir / "a.conf.txt", "");
    WriteFileBytes(dir / ".conf", "");
    // An existing folder without matches and a missing folder must both return "" with the same
    // single message.
    for (const std::string& folder : {dir.Path(), dir / "missing"}) {
        ScriptedImportFeedback fb;
        EXPECT_EQ(ConvertConfToTxt(folder, fb), "");
        EXPECT_EQ(fb.messages, (Msgs{"|没有找到有效的CONF文件."})) << folder;
    }
    EXPECT_FALSE(fs::exists(dir / "_eyeplus_lined.txt"));
}

TEST(ConvertCsvToCws, OneFilePerDeviceWithCompactJson)
{
    TempDir dir;
    const std::string out = dir / "out/";
    fs::create_directory(out);
    // Traced rows: the header and the blank line yield no file. "pk1,,dn1,ds1" skips the empty
    // field. "pk2,dn2" gets an empty ds. In "pk3,..." the fourth field is dropped. The last line
    // counts even without a line end.
    WriteFileBytes(dir / "devices.csv", "ProductKey,DeviceName,DeviceSecret\r\n"
                                        "pk1,,dn1,ds1\r\n"
                                        "\r\n"
                                        "pk2,dn2\n"
                                        "pk3,dn\"q,d\\s3,extra\n"
                                        "pk4,dn4,ds4"); // no line end after the last line
    ScriptedImportFeedback fb;

    EXPECT_EQ(ConvertCsvToCws({dir / "devices.csv"}, out, fb), 4);

    EXPECT_EQ(ReadFileBytes(out + "dn1.cws"), R"({"ipc":{"pk":"pk1","dn":"dn1","ds":"ds1"}})");
    EXPECT_EQ(ReadFileBytes(out + "dn2.cws"), R"({"ipc":{"pk":"pk2","dn":"dn2","ds":""}})");
    // The file name keeps the quote as sent, while the JSON escapes both the quote and the
    // backslash.
    EXPECT_EQ(ReadFileBytes(out + "dn\"q.cws"), R"({"ipc":{"pk":"pk3","dn":"dn\"q","ds":"d\\s3"}})");
    EXPECT_EQ(ReadFileBytes(out + "dn4.cws"), R"({"ipc":{"pk":"pk4","dn":"dn4","ds":"ds4"}})");
    EXPECT_EQ(NamesIn(out).size(), 4u);
    EXPECT_EQ(fb.messages, (Msgs{"OK|共生成文件4个\n"}));
    EXPECT_TRUE(fb.paneLines.empty());
}

TEST(ConvertCsvToCws, DeviceNamesThatLeaveTheFolderAreLeftOut)
{
    TempDir dir;
    const std::string out = dir / "a/b/";
    fs::create_directories(out);
    // Five rows are rejected: two climb with "..", two contain a separator, and "pk" has no device
    // name at all. Only the last row is written.
    WriteFileBytes(dir / "bad.csv", "pk,../../evil,ds\n"
                                    "pk,..,ds\n"
                                    "pk,x/y,ds\n"
                                    "pk,x\\y,ds\n"
                                    "pk\n"
                                    "pk,good,ds\n");
    ScriptedImportFeedback fb;

    EXPECT_EQ(ConvertCsvToCws({dir / "bad.csv"}, out, fb), 1);

    EXPECT_EQ(NamesIn(out), (std::set<std::string>{"good.cws"}));
    // Nothing may appear above the output folder, so "../../evil" from a/b/ must not reach dir.
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"a", "bad.csv"}));
    EXPECT_EQ(NamesIn(dir / "a"), (std::set<std::string>{"b"}));
    // One pane line per rejected row, the first quoting the raw row text.
    ASSERT_EQ(fb.paneLines.size(), 5u);
    EXPECT_NE(fb.paneLines[0].find("pk,../../evil,ds"), std::string::npos);
    EXPECT_EQ(fb.messages.back(), "OK|共生成文件1个\n");
}

TEST(ConvertCsvToCws, FileErrorsAreShownAndTheRestGoesOn)
{
    TempDir dir;
    WriteFileBytes(dir / "good.csv", "pk1,dn1,ds1\n");
    const std::string missing = dir / "missing.csv";
    ScriptedImportFeedback fb;

    // The missing file comes first, so its error must not stop good.csv.
    EXPECT_EQ(ConvertCsvToCws({missing, dir / "good.csv"}, dir.Path(), fb), 1);
    EXPECT_EQ(fb.messages, (Msgs{"ERROR|打开文件错误，请检查文件是否存在！\n" + missing, "OK|共生成文件1个\n"}));
    EXPECT_TRUE(fs::exists(dir / "dn1.cws"));

    // An output "folder" that is a file: nothing can be created in it.
    WriteFileBytes(dir / "notafolder", "");
    ScriptedImportFeedback blocked;
    EXPECT_EQ(ConvertCsvToCws({dir / "good.csv"}, dir / "notafolder", blocked), 0);
    // The folder was passed without a trailing slash, yet the reported path has one before
    // dn1.cws.
    EXPECT_EQ(blocked.messages, (Msgs{"ERROR|打开文件错误，请检查目录是否可写！\n" + (dir / "notafolder/dn1.cws"),
                                      "OK|共生成文件0个\n"}));
}

TEST(CwsOutputFolder, DatedFolderUnderTheDocumentsFolder)
{
    TempDir docs;
    auto stamp = [] {
        time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        char s[16];
        strftime(s, sizeof s, "%Y%m%d%H", &t);
        return std::string(s);
    };
    // Stamps taken before and after the call let the test pass when an hour boundary falls in
    // between.
    std::string before = stamp();
    std::string folder = CwsOutputFolder(docs.Path());
    std::string after = stamp();

    const std::string base = docs / "kx20pro_available/";
    EXPECT_TRUE(folder == base + before + "/" || folder == base + after + "/") << folder;
    // Eleven characters: the ten digits of YYYYMMDDHH plus the trailing slash.
    EXPECT_EQ(folder.size(), base.size() + 11);
    EXPECT_TRUE(fs::is_directory(folder));
}

} // namespace
