/*
 * Tests LoadConfig and SaveConfig on files in temporary folders: the default file written at first
 * start, a round trip of every field through escaping, the rules for each element, damaged files,
 * and folders standing where the file should be. LoadConfig's result tells these apart: 1 when it
 * created the default file, 0 when it read one, and -1 when it could not read. On -1 the caller's
 * values stay untouched. SaveConfig returns false when it cannot write.
 */
#include "app/ConfigFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// These are the exact bytes of a first-start file and of a save from a default StationConfig, so
// any change to defaults, element order, spacing or the declaration must change this text too.
const char* const kDefaultFile = "<?xml version=\"1.0\" encoding=\"gbk2312\" ?>\n"
                                 "<Config>\n"
                                 "    <AutoModifyIP Value=\"1\" />\n"
                                 "    <AudioTest Value=\"1\" />\n"
                                 "    <AutoReboot Value=\"0\" />\n"
                                 "    <Wnd row=\"2\" col=\"3\" />\n"
                                 "    <HWDecoder Value=\"1\" />\n"
                                 "    <DefaultUser username=\"admin\" password=\"580247\" />\n"
                                 "    <Warnning searchednum=\"1\" loginednum=\"1\" />\n"
                                 "</Config>\n";

// Writes body as config.xml in a fresh folder and loads it into a default StationConfig; result,
// when given, receives LoadConfig's code.
StationConfig LoadText(const std::string& body, int* result = nullptr)
{
    TempDir dir;
    std::string path = dir / "config.xml";
    WriteFileBytes(path, body);
    StationConfig cfg;
    int r = LoadConfig(path, cfg);
    if (result != nullptr) {
        *result = r;
    }
    return cfg;
}

// Wraps the child elements in the same declaration and Config root as the default file.
std::string Doc(const std::string& children)
{
    return "<?xml version=\"1.0\" encoding=\"gbk2312\" ?>\n<Config>\n" + children + "</Config>\n";
}

} // namespace

TEST(ConfigFile, FirstStartCreatesTheDefaultFile)
{
    TempDir dir;
    std::string path = ConfigFilePath(dir.Path());
    EXPECT_EQ(path, dir / "config.xml");
    StationConfig cfg;
    // A missing file makes LoadConfig return 1 and write the default file at the path.
    EXPECT_EQ(LoadConfig(path, cfg), 1);
    EXPECT_EQ(ReadFileBytes(path), kDefaultFile);
}

TEST(ConfigFile, SavedValuesReadBackUnchanged)
{
    TempDir dir;
    std::string path = dir / "config.xml";
    StationConfig out;
    out.autoModifyIP = 0;
    out.audioTest = 0;
    out.autoReboot = 1;
    out.hwDecoder = 0;
    // 8 by 8 is kept, since the load rules accept it, so WindowCount reads 64.
    out.rows = 8;
    out.cols = 8;
    out.defaultUser = "\xB2\xE2\xCA\xD4<user>"; // GBK text and markup
    out.defaultPassword = "a&b\"c'd<e>\t ";     // escaped on the way out
    out.warnSearched = 0;
    out.warnLogined = 1;
    ASSERT_TRUE(SaveConfig(path, out));
    std::string bytes = ReadFileBytes(path);
    // The raw file must hold the escaped ampersand and the GBK bytes as they were given.
    EXPECT_NE(bytes.find("&amp;"), std::string::npos);
    EXPECT_NE(bytes.find("\xB2\xE2\xCA\xD4"), std::string::npos);

    StationConfig in;
    ASSERT_EQ(LoadConfig(path, in), 0);
    EXPECT_EQ(in.autoModifyIP, 0);
    EXPECT_EQ(in.audioTest, 0);
    EXPECT_EQ(in.autoReboot, 1);
    EXPECT_EQ(in.hwDecoder, 0);
    EXPECT_EQ(in.WindowCount(), 64);
    EXPECT_EQ(in.defaultUser, out.defaultUser);
    EXPECT_EQ(in.defaultPassword, out.defaultPassword);
    EXPECT_EQ(in.warnSearched, 0);
    EXPECT_EQ(in.warnLogined, 1);
    // No ".tmp" file is left beside the file once the save is done.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ConfigFile, LoadRules)
{
    // Each case gives child elements and a function that builds the expected config from
    // StationConfig{}, the defaults every load starts from.
    struct Case {
        const char* name;
        std::string children;
        StationConfig (*expect)();
    };
    const Case cases[] = {
        {"switch 5 is 1", "<AudioTest Value=\"5\" /><AutoReboot Value=\"5\" />",
         [] {
             // Any integer other than 0 turns a switch on.
             StationConfig c;
             c.audioTest = 1;
             c.autoReboot = 1;
             return c;
         }},
        {"switch -1 is 1", "<AutoReboot Value=\"-1\" />",
         [] {
             // Negative values count as on too.
             StationConfig c;
             c.autoReboot = 1;
             return c;
         }},
        {"switch 0 is 0", "<AudioTest Value=\"0\" /><HWDecoder Value=\"0\" /><AutoModifyIP Value=\" 0\" />",
         [] {
             // " 0" with a leading space still reads as 0.
             StationConfig c;
             c.audioTest = 0;
             c.hwDecoder = 0;
             c.autoModifyIP = 0;
             return c;
         }},
        {"switch without Value keeps", "<AutoModifyIP /><AutoReboot Value=\"x\" />", [] { return StationConfig{}; }},
        {"huge switch is 1", "<AutoReboot Value=\"99999999999999999999999\" />",
         [] {
             StationConfig c;
             c.autoReboot = 1;
             return c;
         }},
        {"row 9 gives 2x3", "<Wnd row=\"4\" col=\"4\" /><Wnd row=\"9\" col=\"3\" />", [] { return StationConfig{}; }},
        {"col 0 gives 2x3", "<Wnd row=\"1\" col=\"0\" />", [] { return StationConfig{}; }},
        {"8x8", "<Wnd row=\"8\" col=\"8\" />",
         [] {
             // 8x8 is kept. A Wnd with row 9, with col 0 or with no col resets the grid to the 2x3
             // default instead of keeping an earlier valid 4x4.
             StationConfig c;
             c.rows = 8;
             c.cols = 8;
             return c;
         }},
        {"missing col gives 2x3", "<Wnd row=\"4\" col=\"4\" /><Wnd row=\"3\" />", [] { return StationConfig{}; }},
        {"1x1", "<Wnd row=\"1\" col=\"1\" />",
         [] {
             // 1x1, the smallest grid, is kept.
             StationConfig c;
             c.rows = 1;
             c.cols = 1;
             return c;
         }},
        {"password only", "<DefaultUser password=\"pw\" />",
         [] {
             // A DefaultUser without a username leaves the user at its default and sets only the
             // password.
             StationConfig c;
             c.defaultPassword = "pw";
             return c;
         }},
        {"empty password", "<DefaultUser username=\"u\" password=\"\" />",
         [] {
             // An empty password attribute replaces the default with empty text, unlike a missing
             // one.
             StationConfig c;
             c.defaultUser = "u";
             c.defaultPassword = "";
             return c;
         }},
        {"old file: searchednum sets both", "<Warnning searchednum=\"0\" />",
         [] {
             // A file with only searchednum sets both warnings from it; when loginednum is
             // present, it sets the second warning itself.
             StationConfig c;
             c.warnSearched = 0;
             c.warnLogined = 0;
             return c;
         }},
        {"loginednum of its own", "<Warnning searchednum=\"1\" loginednum=\"0\" />",
         [] {
             StationConfig c;
             c.warnLogined = 0;
             return c;
         }},
        {"warning without attribute keeps", "<Warnning />", [] { return StationConfig{}; }},
        {"names are case-sensitive", "<audiotest Value=\"0\" /><Other Value=\"0\" />", [] { return StationConfig{}; }},
        {"later element wins", "<AudioTest Value=\"0\" /><AudioTest Value=\"1\" />", [] { return StationConfig{}; }},
    };
    // Every case must load with result 0 and is checked field by field. The last cases show that
    // names match case-sensitively, unknown elements are ignored, and among repeated elements the
    // last one wins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int r = 0;
        StationConfig got = LoadText(Doc(c.children), &r);
        StationConfig want = c.expect();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(got.autoModifyIP, want.autoModifyIP);
        EXPECT_EQ(got.audioTest, want.audioTest);
        EXPECT_EQ(got.autoReboot, want.autoReboot);
        EXPECT_EQ(got.hwDecoder, want.hwDecoder);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.cols, want.cols);
        EXPECT_EQ(got.defaultUser, want.defaultUser);
        EXPECT_EQ(got.defaultPassword, want.defaultPassword);
        EXPECT_EQ(got.warnSearched, want.warnSearched);
        EXPECT_EQ(got.warnLogined, want.warnLogined);
    }
}

TEST(ConfigFile, RootNameDoesNotMatter)
{
    // The root element's name is not checked.
    StationConfig c = LoadText("<Other><AudioTest Value=\"0\" /></Other>");
    EXPECT_EQ(c.audioTest, 0);
}

TEST(ConfigFile, BadFilesGiveDefaultsAndTheNextSaveReplacesThem)
{
    // The bad bodies include 200000 nested <a> elements, 4096 bytes from a fixed formula, an
    // element cut short, and a 2 MiB run of spaces.
    std::string deep;
    for (int i = 0; i < 200000; ++i) {
        deep += "<a>";
    }
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        binary += static_cast<char>((i * 7919) & 0xFF);
    }
    const std::pair<const char*, std::string> bad[] = {
        {"not xml", "this is not xml"},
        {"empty", ""},
        {"binary", binary},
        {"cut", "<Config><AudioTest Value=\"0\""},
        {"deeply nested", "<Config><AudioTest Value=\"0\" />" + deep},
        {"oversized", "<Config><AudioTest Value=\"0\" />" + std::string(2 << 20, ' ') + "</Config>"},
    };
    for (const auto& [name, body] : bad) {
        SCOPED_TRACE(name);
        TempDir dir;
        std::string path = dir / "config.xml";
        WriteFileBytes(path, body);
        StationConfig cfg;
        cfg.audioTest = 1;
        // On -1 the preset audioTest stays. It equals the default, so the save that follows must
        // reproduce kDefaultFile exactly, replacing the bad content.
        EXPECT_EQ(LoadConfig(path, cfg), -1);
        EXPECT_EQ(cfg.audioTest, 1);
        ASSERT_TRUE(SaveConfig(path, cfg));
        EXPECT_EQ(ReadFileBytes(path), kDefaultFile);
    }
}

TEST(ConfigFile, FolderInPlaceOfTheFile)
{
    TempDir dir;
    std::string path = dir / "config.xml";
    // A folder takes the place of the file at the config path.
    fs::create_directory(path);
    StationConfig cfg;
    EXPECT_EQ(LoadConfig(path, cfg), -1);
    EXPECT_TRUE(SaveConfig(path, cfg)); // an empty folder is replaced
    EXPECT_EQ(ReadFileBytes(path), kDefaultFile);

    fs::remove(path);
    fs::create_directories(path + "/operator-files");
    EXPECT_FALSE(SaveConfig(path, cfg)); // a folder with contents is never removed
    EXPECT_TRUE(fs::exists(path + "/operator-files"));
}

TEST(ConfigFile, UnwritableFolderReportsFailure)
{
    TempDir dir;
    StationConfig cfg;
    // A missing parent folder makes the save fail; the folder is not created.
    EXPECT_FALSE(SaveConfig(dir / "missing/config.xml", cfg));
    if (geteuid() != 0) { // root writes anywhere
        std::string ro = dir / "ro";
        fs::create_directory(ro);
        ::chmod(ro.c_str(), 0500);
        EXPECT_FALSE(SaveConfig(ro + "/config.xml", cfg));
    }
}
