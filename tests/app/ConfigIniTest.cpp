// config.ini: the profile format as the station reads and writes it, and where the file lives.
#include "app/ConfigIni.h"
#include "app/PoolSetting.h"
#include "app/ProfileFile.h"
#include "app/TextCodec.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Expected parsing: spaces around names and values are trimmed, surrounding double quotes are
// stripped, CRLF ends and ';' comment lines are accepted, a line is split only at its first '='
// (so BaseUrl keeps "x=y"), and a line without '=' is no key at all.
TEST(ProfileFile, ReadsLikeTheProfileFunctions)
{
    TempDir dir;
    WriteFileBytes(dir / "a.ini", "; comment\r\n[config]\r\n  user = factory01 \r\nPass=\"quoted\"\r\n"
                                  "user=second\r\n[Cloud]\r\nBaseUrl=http://h:1/x=y\r\nnoequals\r\n");
    CProfileFile f;
    ASSERT_TRUE(f.Load(dir / "a.ini"));
    EXPECT_EQ(f.GetString("Config", "User"), "factory01"); // names without case, first one counts
    EXPECT_EQ(f.GetString("CONFIG", "pass"), "quoted");
    EXPECT_EQ(f.GetString("Cloud", "BaseUrl"), "http://h:1/x=y");
    EXPECT_FALSE(f.Has("Cloud", "noequals"));
    EXPECT_EQ(f.GetString("Cloud", "Missing", "dflt"), "dflt");
    EXPECT_EQ(f.GetString("Other", "User", "dflt"), "dflt");

    // A file that does not exist counts as a successful load of an empty profile, so a first run
    // starts from nothing.
    CProfileFile missing;
    EXPECT_TRUE(missing.Load(dir / "none.ini"));
    EXPECT_EQ(missing.Text(), "");
}

// Save is expected to rewrite in place. Comments and blank lines are kept, a changed value
// replaces its old line, and a new key follows its section's last key, before the blank line. A
// new section goes at the end of the file.
TEST(ProfileFile, WritesOnlyWhatChanges)
{
    TempDir dir;
    WriteFileBytes(dir / "a.ini", "; keep me\r\n[Config]\r\nUser=a\r\nPass=p\r\n\r\n[Cloud]\r\nBaseUrl=http://h\r\n");
    CProfileFile f;
    ASSERT_TRUE(f.Load(dir / "a.ini"));
    f.SetString("Config", "User", "b");
    // CR and LF are removed from values: "line1\r\n[Evil]\nKey=1" is saved as "line1[Evil]Key=1",
    // so a value can never open a section of its own.
    f.SetString("Config", "New", "line1\r\n[Evil]\nKey=1");
    f.SetString("Backup", "Password", "x");
    // Remove reports whether the key was present; the second call finds nothing to remove.
    EXPECT_TRUE(f.Remove("Config", "Pass"));
    EXPECT_FALSE(f.Remove("Config", "Pass"));
    ASSERT_TRUE(f.Save(dir / "a.ini"));
    EXPECT_EQ(ReadFileBytes(dir / "a.ini"), "; keep me\r\n[Config]\r\nUser=b\r\nNew=line1[Evil]Key=1\r\n\r\n"
                                            "[Cloud]\r\nBaseUrl=http://h\r\n[Backup]\r\nPassword=x\r\n");
    // The in-memory profile agrees with the saved text: no [Evil] section was created.
    EXPECT_FALSE(f.Has("Evil", "Key"));
}

// Files above one mebibyte, and paths that name folders, fail to load, and a write through
// CConfigIni must then fail without touching the file.
TEST(ProfileFile, UnreadableFilesAreLeftAlone)
{
    TempDir dir;
    // (1 << 20) + 1 is 1048577 bytes, one past the size the loader accepts.
    WriteFileBytes(dir / "big.ini", std::string((1 << 20) + 1, 'x'));
    std::filesystem::create_directory(dir / "folder.ini");
    CProfileFile f;
    EXPECT_FALSE(f.Load(dir / "big.ini"));
    EXPECT_FALSE(f.Load(dir / "folder.ini"));

    // With the program folder marked writable, writes target big.ini itself. Because it cannot be
    // loaded, Set refuses rather than replacing it with a one-key profile.
    CConfigIni ini(dir / "big.ini", dir / "work.ini", true);
    EXPECT_FALSE(ini.Set("Config", "User", "a"));
    // An unchanged size proves the file was neither truncated nor rewritten.
    EXPECT_EQ(std::filesystem::file_size(dir / "big.ini"), (1u << 20) + 1);
}

// ForFolders picks prog/config.ini when the program folder accepts a new file, and the probe it
// writes to find that out must be removed again.
TEST(ConfigIni, BesideTheProgramWhenThatFolderIsWritable)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "prog");
    std::filesystem::create_directories(dir / "work");
    CConfigIni ini = CConfigIni::ForFolders(dir / "prog", dir / "work");
    EXPECT_EQ(ini.WritePath(), dir / "prog/config.ini");
    EXPECT_TRUE(ini.Set("Config", "User", "a"));
    // A file written from nothing gets LF line ends; a loaded file keeps its CRLF ends, as the
    // test above shows.
    EXPECT_EQ(ReadFileBytes(dir / "prog/config.ini"), "[Config]\nUser=a\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "work/config.ini"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "prog"), {}), 1); // no probe left

    // A program folder that cannot take a file: the working folder's copy is written.
    WriteFileBytes(dir / "file", "");
    // A regular file used as the program folder cannot hold files, so the working folder's
    // config.ini is chosen.
    EXPECT_EQ(CConfigIni::ForFolders(dir / "file", dir / "work").WritePath(), dir / "work/config.ini");
}

// With the program folder read-only, each key is looked up first in work.ini and then in prog.ini,
// while all writes go to work.ini.
TEST(ConfigIni, WorkingCopyTakesPrecedenceWhenTheProgramFolderIsReadOnly)
{
    TempDir dir;
    WriteFileBytes(dir / "prog.ini",
                   "[Cloud]\nBaseUrl=http://installed\nClientSecret=s1\n[Config]\nUser=old\nPass=p\n");
    CConfigIni ini(dir / "prog.ini", dir / "work.ini", false);
    EXPECT_EQ(ini.Get("Cloud", "BaseUrl"), "http://installed");
    EXPECT_TRUE(ini.Set("Config", "User", "new"));
    EXPECT_TRUE(ini.Set("Cloud", "ClientSecret", "s2"));
    EXPECT_EQ(ini.Get("Config", "User"), "new");
    EXPECT_EQ(ini.Get("Cloud", "ClientSecret"), "s2");
    EXPECT_EQ(ini.Get("Cloud", "BaseUrl"), "http://installed"); // still from the program folder
    EXPECT_EQ(ini.Get("Cloud", "Missing", "d"), "d");
    // work.ini holds only the keys that were set, in the order they were set, not a copy of the
    // installed file.
    EXPECT_EQ(ReadFileBytes(dir / "work.ini"), "[Config]\nUser=new\n[Cloud]\nClientSecret=s2\n");
    // The installed file is never written; what it holds stays readable.
    EXPECT_FALSE(ini.Remove("Config", "Pass"));
    EXPECT_EQ(ReadFileBytes(dir / "prog.ini"),
              "[Cloud]\nBaseUrl=http://installed\nClientSecret=s1\n[Config]\nUser=old\nPass=p\n");
}

// An installed station: the factory's defaults in the system-wide file, the program's folder
// (/usr/bin) holds none and cannot be written, each user's copy wins.
TEST(ConfigIni, SystemWideDefaultsUnderTheUsersCopy)
{
    TempDir dir;
    // Each case gives the three layers' texts (nullptr when that file is absent) and whether the
    // program folder is writable. Read-only: working copy over program file over system file.
    // Writable: program file over system file, with the working copy ignored.
    const struct {
        const char* system;
        const char* program;
        const char* working;
        bool programWritable;
        const char* expected; // [Cloud] BaseUrl, "-" when none
    } cases[] = {
        {"[Cloud]\nBaseUrl=sys\n", nullptr, nullptr, false, "sys"},
        {"[Cloud]\nBaseUrl=sys\n", nullptr, "[Cloud]\nBaseUrl=user\n", false, "user"},
        {"[Cloud]\nBaseUrl=sys\n", "[Cloud]\nBaseUrl=prog\n", nullptr, false, "prog"},
        {"[Cloud]\nBaseUrl=sys\n", "[Cloud]\nBaseUrl=prog\n", "[Cloud]\nBaseUrl=user\n", false, "user"},
        // A user's copy that names other keys hides none of the system's.
        {"[Cloud]\nBaseUrl=sys\n", nullptr, "[Cloud]\nClientSecret=x\n", false, "sys"},
        // From a build tree (program folder writable) the working copy is not read; the system's is.
        {"[Cloud]\nBaseUrl=sys\n", nullptr, "[Cloud]\nBaseUrl=user\n", true, "sys"},
        {"[Cloud]\nBaseUrl=sys\n", "[Cloud]\nBaseUrl=prog\n", nullptr, true, "prog"},
        {nullptr, nullptr, "[Cloud]\nBaseUrl=user\n", false, "user"},
        {nullptr, nullptr, nullptr, false, "-"},
    };
    // Every pass deletes and recreates the files, so no case sees the previous case's files.
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "etc");
        std::filesystem::create_directories(dir / "etc");
        std::filesystem::remove(dir / "prog.ini");
        std::filesystem::remove(dir / "work.ini");
        if (c.system != nullptr) {
            WriteFileBytes(dir / "etc/config.ini", c.system);
        }
        if (c.program != nullptr) {
            WriteFileBytes(dir / "prog.ini", c.program);
        }
        if (c.working != nullptr) {
            WriteFileBytes(dir / "work.ini", c.working);
        }
        // The fourth argument names the system-wide file, which sits below the other layers.
        const CConfigIni ini(dir / "prog.ini", dir / "work.ini", c.programWritable, dir / "etc/config.ini");
        // Labels a failure with the case's three texts and w or r for the writable flag.
        const std::string where = std::string(c.system ? c.system : "") + "|" + (c.program ? c.program : "") + "|" +
                                  (c.working ? c.working : "") + "|" + (c.programWritable ? "w" : "r");
        EXPECT_EQ(ini.Get("Cloud", "BaseUrl", "-"), c.expected) << where;
        EXPECT_EQ(ini.Has("Cloud", "BaseUrl"), std::string(c.expected) != "-") << where;
    }

    // Changes go to the user's copy; the system file is never written, and what it holds stays.
    WriteFileBytes(dir / "etc/config.ini", "[Config]\nUser=line\n[Cloud]\nBaseUrl=sys\n");
    std::filesystem::remove(dir / "work.ini");
    // The folder is marked read-only and prog.ini does not exist, so Set must create work.ini and
    // never prog.ini.
    CConfigIni ini(dir / "prog.ini", dir / "work.ini", false, dir / "etc/config.ini");
    EXPECT_TRUE(ini.Set("Config", "User", "op7"));
    EXPECT_EQ(ini.Get("Config", "User"), "op7");
    // BaseUrl lives only in the system file, which Remove cannot change, so it stays readable
    // afterwards.
    EXPECT_FALSE(ini.Remove("Cloud", "BaseUrl"));
    EXPECT_EQ(ini.Get("Cloud", "BaseUrl"), "sys");
    EXPECT_EQ(ReadFileBytes(dir / "etc/config.ini"), "[Config]\nUser=line\n[Cloud]\nBaseUrl=sys\n");
    EXPECT_EQ(ReadFileBytes(dir / "work.ini"), "[Config]\nUser=op7\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "prog.ini"));

    // Found through the folders: a read-only program folder, the system file given.
    std::filesystem::create_directories(dir / "work");
    WriteFileBytes(dir / "file", "");
    // Passing a system file to ForFolders makes it the bottom layer; dir/file is a regular file,
    // so writes go to the working folder.
    const CConfigIni found = CConfigIni::ForFolders(dir / "file", dir / "work", dir / "etc/config.ini");
    EXPECT_EQ(found.Get("Cloud", "BaseUrl"), "sys");
    EXPECT_EQ(found.WritePath(), dir / "work/config.ini");
}

// The environment values arrive as arguments, with nullptr meaning unset, and override config.ini;
// an empty one counts as unset, so urlFrom still names config.ini. The URL is trimmed, the station
// defaults to the host name, a UTF-8 station from the environment is converted to GBK, and a byte
// GBK cannot take becomes '?'.
TEST(PoolSetting, EnvironmentOverConfigIniEmptyMeansLocalFiles)
{
    TempDir dir;
    // This is the expected station whenever neither the environment nor config.ini names one.
    const std::string host = Utf8ToGbk(HostName());
    const struct {
        const char* ini;
        const char* envUrl;
        const char* envStation;
        const char* url;
        const char* from;
        std::string station; // GBK
    } cases[] = {
        {"", nullptr, nullptr, "", "config.ini [Pool] Url", host},
        {"[Pool]\nUrl=\n", "", "", "", "config.ini [Pool] Url", host},
        {"[Pool]\nUrl= postgresql://db1/pool \nStation=line2\n", nullptr, nullptr, "postgresql://db1/pool",
         "config.ini [Pool] Url", "line2"},
        {"[Pool]\nUrl=postgresql://db1/pool\nStation=line2\n", "postgresql://db2/x", "line3", "postgresql://db2/x",
         "BENCHMATE_POOL_URL", "line3"},
        // The environment speaks UTF-8, config.ini the station's GBK; both reach the database as GBK.
        {"", "postgresql:///p", "\xe7\xba\xbf\xe4\xb8\x80", "postgresql:///p", "BENCHMATE_POOL_URL",
         "\xcf\xdf\xd2\xbb"},
        {"[Pool]\nStation=\xcf\xdf\xd2\xbb\n", nullptr, nullptr, "", "config.ini [Pool] Url", "\xcf\xdf\xd2\xbb"},
        // A byte sequence GBK lacks would make the server refuse every record.
        {"[Pool]\nStation=a\xff\n", nullptr, nullptr, "", "config.ini [Pool] Url", "a?"},
    };
    for (const auto& c : cases) {
        WriteFileBytes(dir / "config.ini", c.ini);
        // Marking the folder writable makes dir/config.ini the only file read, so each case
        // depends on c.ini alone.
        const CConfigIni ini(dir / "config.ini", dir / "work.ini", true);
        const PoolSetting s = ReadPoolSetting(ini, c.envUrl, c.envStation);
        EXPECT_EQ(s.url, c.url) << c.ini;
        // Shared is expected exactly when the URL is non-empty; an empty URL means local files.
        EXPECT_EQ(s.Shared(), *c.url != '\0') << c.ini;
        EXPECT_EQ(s.urlFrom, c.from) << c.ini;
        EXPECT_EQ(s.station, c.station) << c.ini;
    }
}

} // namespace
