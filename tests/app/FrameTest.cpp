/*
 * Tests small station helpers: the title built from build date and time, finding the documents
 * folder from the environment and XDG user dirs, creating nested folders, the program's own
 * folder, a single-instance file lock keyed by the build string, GBK and UTF-8 conversion, the XML
 * guard functions (integer parsing, nesting depth, cut UTF-8, escaping), and a table of recursive
 * locks by name.
 */
#include "app/AppTitle.h"
#include "app/Folders.h"
#include "app/NamedLockTable.h"
#include "app/SingleInstance.h"
#include "app/TextCodec.h"
#include "tests/support/TempDir.h"
#include "xml/XmlGuard.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(AppTitle, BuildDateAndTimeFollowTheName)
{
    // The title is a fixed name followed by " build ", the date, ", " and the time.
    EXPECT_EQ(BuildApplicationTitle("Aug 27 2026", "18:05:26"),
              "IPCAMERA\xC9\xFA\xB2\xFA\xB2\xE2\xCA\xD4\xB9\xA4\xBE\xDF build Aug 27 2026, 18:05:26");
    EXPECT_EQ(ApplicationTitle().rfind("IPCAMERA", 0), 0u);
}

TEST(Folders, DocumentsFolderComesFromTheEnvironment)
{
    TempDir dir;
    // A trailing slash on BENCHMATE_DOCUMENTS is dropped, and the working folder is "crv" beneath
    // the documents folder.
    setenv("BENCHMATE_DOCUMENTS", (dir.Path() + "/").c_str(), 1);
    EXPECT_EQ(GetSharedDocumentsFolder(), dir.Path());
    EXPECT_EQ(WorkingFolderOf(GetSharedDocumentsFolder()), dir / "crv");
    unsetenv("BENCHMATE_DOCUMENTS");

    // With the variable unset, the result falls back to $HOME/Documents. Once user-dirs.dirs
    // exists, its XDG_DOCUMENTS_DIR, with $HOME expanded, takes over.
    std::string home = dir / "home";
    fs::create_directories(home + "/.config");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    EXPECT_EQ(GetSharedDocumentsFolder(), home + "/Documents");
    WriteFileBytes(home + "/.config/user-dirs.dirs", "# xdg\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(GetSharedDocumentsFolder(), home + "/Dokumente");
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Folders, CreateFolderPathMakesEveryLevel)
{
    TempDir dir;
    // Backslashes and doubled separators each count as a single separator, and every missing level
    // is created.
    CreateFolderPath(dir.Path() + "\\crv\\\\db//backup");
    EXPECT_TRUE(fs::is_directory(dir / "crv/db/backup"));
    CreateFolderPath(dir.Path() + "/crv/db"); // existing: silently fine
    WriteFileBytes(dir / "file", "x");
    // A path below a regular file cannot be created; the call returns without error and creates
    // nothing.
    CreateFolderPath(dir / "file/sub"); // cannot be created: ignored
    CreateFolderPath("");
    EXPECT_FALSE(fs::exists(dir / "file/sub"));
}

TEST(Folders, ProgramFolderEndsWithSlash)
{
    std::string folder = GetProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // GetProgramFile must lie inside GetProgramFolder.
    EXPECT_EQ(GetProgramFile().rfind(folder, 0), 0u);
}

TEST(SingleInstance, SecondCopyOfTheSameBuildIsRefused)
{
    TempDir dir;
    std::string file = dir / "a.lock";
    SingleInstanceLock first;
    SingleInstanceLock second;
    // A file already held by another lock object in the same process is refused, and a file in a
    // missing folder gives Unavailable.
    ASSERT_EQ(first.Acquire(file), SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(second.Acquire(file), SingleInstanceLock::Result::HeldByOther);
    SingleInstanceLock other;
    EXPECT_EQ(other.Acquire(dir / "b.lock"), SingleInstanceLock::Result::Acquired);
    first.Release();
    EXPECT_EQ(second.Acquire(file), SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(first.Acquire(dir / "missing/x.lock"), SingleInstanceLock::Result::Unavailable);

    // Build strings differing by one second map to different lock files, so two builds can run
    // side by side while two copies of one build cannot.
    EXPECT_NE(SingleInstanceLock::LockFileFor("build Aug 27 2026, 18:05:26"),
              SingleInstanceLock::LockFileFor("build Aug 27 2026, 18:05:27"));
    EXPECT_EQ(SingleInstanceLock::LockFileFor("t"), SingleInstanceLock::LockFileFor("t"));
}

TEST(SingleInstance, CrashedCopyDoesNotBlockTheNextStart)
{
    TempDir dir;
    std::string file = dir / "c.lock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child takes the lock, reports over the pipe and waits, so the parent tests while the
    // lock is certainly held.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstanceLock lock;
        char ok = lock.Acquire(file) == SingleInstanceLock::Result::Acquired ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    SingleInstanceLock mine;
    EXPECT_EQ(mine.Acquire(file), SingleInstanceLock::Result::HeldByOther);
    kill(child, SIGKILL);
    // Reaping the killed child ensures it is gone, and its lock released by the system, before the
    // retry.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(mine.Acquire(file), SingleInstanceLock::Result::Acquired);
    close(ready[0]);
    close(ready[1]);
}

TEST(TextCodec, RoundTripAndBadBytes)
{
    const std::string gbk = "\xD6\xD0\xCE\xC4 ABC"; // "中文 ABC"
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87 ABC";
    EXPECT_EQ(GbkToUtf8(gbk), utf8);
    EXPECT_EQ(Utf8ToGbk(utf8), gbk);
    EXPECT_EQ(GbkToUtf8(""), "");
    // An invalid byte and a lead byte cut off at the end each become one U+FFFD, the UTF-8 bytes
    // EF BF BD.
    EXPECT_EQ(GbkToUtf8("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(GbkToUtf8("a\xD6"), "a\xEF\xBF\xBD");    // cut double-byte character at the end
    EXPECT_EQ(Utf8ToGbk("x\xF0\x9F\x98\x80y"), "x?y"); // no GBK form: one replacement
    // Conversion goes by length, so an embedded NUL and the bytes after it survive.
    EXPECT_EQ(Utf8ToGbk(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// Like %d: leading space is skipped, a sign is optional, reading stops at the first non-digit,
// text with no digits fails, and out-of-range values clamp to INT_MAX or INT_MIN.
TEST(XmlGuard, ParseDecimalIntReadsLikePercentD)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"-1", true, -1},
        {" 12abc", true, 12},
        {"+7", true, 7},
        {"", false, 0},
        {"abc", false, 0},
        {"-", false, 0},
        {"99999999999999999999", true, INT_MAX},
        {"-99999999999999999999", true, INT_MIN},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
    };
    for (const Case& c : cases) {
        // The preset 12345 is checked only in cases that succeed, so what a failed parse leaves in
        // v is not tested.
        int v = 12345;
        EXPECT_EQ(ParseDecimalInt(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    int v = 0;
    EXPECT_FALSE(ParseDecimalInt(nullptr, v));
}

TEST(XmlGuard, NestingDepth)
{
    // Depth counts open elements: the declaration, closed siblings and "<b/>" add nothing, while
    // the unclosed "<a><b><c>" reaches 3.
    EXPECT_FALSE(XmlNestsDeeperThan("<?xml?><a><b/><c></c></a>", 2));
    EXPECT_TRUE(XmlNestsDeeperThan("<a><b><c>", 2));
    EXPECT_FALSE(XmlNestsDeeperThan("<a></a><a></a><a></a>", 1));
}

// Texts cut inside a multi-byte character, in each way TinyXML takes UTF-8 mode: refused, and
// (under AddressSanitizer) never read past their end.
TEST(XmlGuard, TextsCutInsideACharacterAreRefused)
{
    struct Case {
        const char* text;
        int encoding;
    };
    // Each text ends inside a multi-byte sequence, under the default encoding (with a declaration
    // or a BOM), under UTF-8, and under legacy.
    for (const Case& c : {Case{"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a b=\"\xE4", TIXML_DEFAULT_ENCODING},
                          Case{"\xEF\xBB\xBF<a\xF0", TIXML_DEFAULT_ENCODING}, Case{"<\xE4", TIXML_ENCODING_UTF8},
                          Case{"<a>\xE4\xB8", TIXML_ENCODING_UTF8}, Case{"<a \xF0", TIXML_ENCODING_LEGACY}}) {
        SCOPED_TRACE(c.text);
        TiXmlDocument doc;
        ParseXmlText(doc, c.text, c.encoding);
        EXPECT_TRUE(doc.Error());
    }
    TiXmlDocument doc;
    // A complete character after a BOM parses normally, and its bytes come back unchanged in the
    // attribute.
    ParseXmlText(doc, "\xEF\xBB\xBF<a b=\"\xE4\xB8\xAD\"/>", TIXML_DEFAULT_ENCODING);
    ASSERT_FALSE(doc.Error());
    EXPECT_STREQ(doc.RootElement()->Attribute("b"), "\xE4\xB8\xAD");
}

TEST(XmlGuard, EscapedTextCannotChangeTheMarkup)
{
    struct Case {
        std::string text;
        bool keepLineEnds;
        std::string escaped;
    } cases[] = {
        {"a<b>&\"c'", true, "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"</x><y a=\"1\">", false, "&lt;/x&gt;&lt;y a=&quot;1&quot;&gt;"},
        {std::string("l1\nl2\tx\r\x01\x1f\0z", 12), true, "l1\nl2\tx\r   z"},
        {std::string("l1\nl2\tx\r\x01\x1f\0z", 12), false, "l1 l2 x    z"},
        {"\xe4\xb8\xad\x7f", true, "\xe4\xb8\xad\x7f"}, // bytes of other characters pass as they are
    };
    // The five markup characters become entities, and bytes below 0x20 become spaces. With
    // keepLineEnds, LF, tab and CR are kept, so "\x01\x1f\0" gives three spaces; without it, CR
    // plus those three give four.
    for (const Case& c : cases)
        EXPECT_EQ(EscapeXml(c.text, c.keepLineEnds), c.escaped) << c.text;
}

TEST(NamedLockTable, RecursiveAndExclusiveByName)
{
    NamedLockTable table;
    table.Lock("MAP_LOCK");
    // The lock is recursive: the same thread may take it again, and needs two Unlocks.
    table.Lock("MAP_LOCK"); // same thread again
    std::atomic<bool> got{false};
    std::thread other([&] {
        NamedLockGuard g(table, "MAP_LOCK");
        got = true;
    });
    // The sleep gives the other thread time to run; it must still be blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    {
        NamedLockGuard other2(table, "LOGINED_MAP"); // other names are independent
    }
    table.Unlock("MAP_LOCK");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After one of the two Unlocks the name is still held.
    EXPECT_FALSE(got);
    table.Unlock("MAP_LOCK");
    other.join();
    EXPECT_TRUE(got);
    // Unlocking a name that was never locked is expected to return without effect.
    table.Unlock("NEVER_LOCKED_NAME_DOES_NOTHING_IF_ABSENT");
}
