// The remembered account: its name in config.ini, its password only in the credential store.
#include "cloud/RememberedLogin.h"
#include "app/ConfigIni.h"
#include "tests/support/TempDir.h"

#include "tests/cloud/MemoryCredentialStore.h"

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh temporary directory and an empty in-memory store, so no config.ini or
// stored password carries over between tests.
class Remembered : public ::testing::Test {
protected:
    std::string IniPath() const { return dir_ / "config.ini"; }
    CConfigIni Ini() const { return CConfigIni(IniPath(), dir_ / "work.ini", true); }

    TempDir dir_;
    MemoryCredentialStore store_;
};

TEST_F(Remembered, FirstStartIsEmptyAndALoginIsRememberedWithoutClearPassword)
{
    CConfigIni ini = Ini();
    RememberedLogin first = LoadRememberedLogin(ini, store_);
    EXPECT_EQ(first.account, "");
    EXPECT_EQ(first.password, "");

    // The password holds '=' and '"' to show it reaches the store unchanged while config.ini gets
    // only the User line.
    RememberLogin(ini, store_, "操作员01", "pa=ss\"word");
    EXPECT_EQ(ReadFileBytes(IniPath()), "[Config]\nUser=操作员01\n");
    EXPECT_EQ(store_.entries.at("操作员01"), "pa=ss\"word");

    RememberedLogin next = LoadRememberedLogin(ini, store_);
    EXPECT_EQ(next.account, "操作员01");
    EXPECT_EQ(next.password, "pa=ss\"word");

    // Another account takes the place of the first, also in the store.
    RememberLogin(ini, store_, "factory02", "x");
    // Remembering a second account deletes the first account's password from the store rather than
    // leaving it behind.
    EXPECT_EQ(store_.entries.count("操作员01"), 0u);
    EXPECT_EQ(LoadRememberedLogin(ini, store_).password, "x");
}

TEST_F(Remembered, ClearPasswordOfEarlierVersionsMovesToTheStore)
{
    // The file has CRLF endings, a comment line and a second section, so the check below shows
    // that the migration removes only the Pass line and keeps every other byte.
    WriteFileBytes(IniPath(),
                   "; station\r\n[Config]\r\nUser=factory01\r\nPass=old secret\r\n[Cloud]\r\nBaseUrl=http://c\r\n");
    CConfigIni ini = Ini();
    RememberedLogin login = LoadRememberedLogin(ini, store_);
    EXPECT_EQ(login.account, "factory01");
    EXPECT_EQ(login.password, "old secret");
    EXPECT_EQ(store_.entries.at("factory01"), "old secret");
    EXPECT_EQ(ReadFileBytes(IniPath()), "; station\r\n[Config]\r\nUser=factory01\r\n[Cloud]\r\nBaseUrl=http://c\r\n");
    // Pass is gone from the file by now, so this second load can only get the password from the
    // store.
    EXPECT_EQ(LoadRememberedLogin(ini, store_).password, "old secret");
}

TEST_F(Remembered, WithoutAStoreNothingIsRememberedButTheAccount)
{
    // With no store, the old password is returned on this load only but is still removed from the
    // file, so the next load has none.
    store_.available = false;
    WriteFileBytes(IniPath(), "[Config]\nUser=factory01\nPass=old secret\n");
    CConfigIni ini = Ini();
    EXPECT_EQ(LoadRememberedLogin(ini, store_).password, "old secret"); // this once
    EXPECT_EQ(ReadFileBytes(IniPath()), "[Config]\nUser=factory01\n");
    EXPECT_EQ(LoadRememberedLogin(ini, store_).password, "");

    // With no store, remembering a login writes the account alone and the password is kept
    // nowhere.
    RememberLogin(ini, store_, "factory02", "new");
    EXPECT_EQ(ReadFileBytes(IniPath()), "[Config]\nUser=factory02\n");
    RememberedLogin next = LoadRememberedLogin(ini, store_);
    EXPECT_EQ(next.account, "factory02");
    EXPECT_EQ(next.password, "");
}

} // namespace

#include "cloud/CloudSettings.h"

#include <cstdlib>

namespace {

TEST(CloudSettings, FromConfigIniWithDefaultsAndTheEnvironment)
{
    TempDir dir;
    CConfigIni ini(dir / "config.ini", dir / "work.ini", true);
    // Unset first so a value from the shell cannot replace the empty default base URL.
    unsetenv("BENCHMATE_CLOUD_URL");
    CloudSettings s = LoadCloudSettings(ini);
    EXPECT_EQ(s.baseUrl, "");
    EXPECT_EQ(s.clientId, "3c1e7a90d2b84f65a0e9c47b18d2f6a3");
    EXPECT_EQ(s.clientSecret, "9abefa17ba731bffac8fd5645fc11eb4");
    EXPECT_EQ(s.connectTimeoutMs, 10000);
    EXPECT_EQ(s.totalTimeoutMs, 30000);

    // The same CConfigIni object sees the new file, so each load reads config.ini afresh.
    WriteFileBytes(dir / "config.ini", "[Cloud]\nBaseUrl=http://cloud.example:8080\nClientSecret=0123abcd\n");
    s = LoadCloudSettings(ini);
    EXPECT_EQ(s.baseUrl, "http://cloud.example:8080");
    EXPECT_EQ(s.clientSecret, "0123abcd");

    // The environment variable wins over BaseUrl from config.ini; it is unset afterwards so later
    // tests get the file's value.
    setenv("BENCHMATE_CLOUD_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(LoadCloudSettings(ini).baseUrl, "http://127.0.0.1:9");
    unsetenv("BENCHMATE_CLOUD_URL");
}

} // namespace
