#include "storage/CLegacyMigration.h"

#include "app/ChildProcess.h"
#include "app/ConfigIni.h"
#include "app/TextCodec.h"
#include "storage/CMdbToSqliteConverter.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/IdTypes.h"
#include "storage/SinkLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// ASCII letters only: a GBK byte pair can hold a Latin letter as its second byte.
std::string AsciiLower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Whether a (lower-case) name ends with the tail.
bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the lower-case file name is the pool or history file of an ID type.
bool IsTypeFileName(const std::string& name)
{
    for (const IdTypeInfo& t : kIdTypes) {
        if (name == std::string(t.fileName) + "_avail.db" || name == std::string(t.fileName) + "_history.db") {
            return true;
        }
    }
    return false;
}

// Position of the last ".mdb" in any letter case, or npos.
size_t LastMdbDot(const std::string& s)
{
    for (size_t i = s.size(); i >= 4; --i) {
        if (strncasecmp(s.c_str() + i - 4, ".mdb", 4) == 0) {
            return i - 4;
        }
    }
    return std::string::npos;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string TodayText()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &local);
    return buf;
}

// Paths are GBK in the station; the file system names them in UTF-8.
std::string OnDisk(const std::string& path)
{
    return GbkToUtf8(path);
}

void RemoveQuietly(const std::string& path)
{
    std::error_code ec;
    fs::remove(OnDisk(path), ec);
}

bool MoveFile(const std::string& from, const std::string& to)
{
    std::error_code ec;
    fs::rename(OnDisk(from), OnDisk(to), ec);
    if (!ec) {
        return true;
    }
    // Another file system: copy, then remove the original only once the copy is whole.
    if (!fs::copy_file(OnDisk(from), OnDisk(to), fs::copy_options::overwrite_existing, ec)) {
        RemoveQuietly(to);
        return false;
    }
    return fs::remove(OnDisk(from), ec);
}

} // namespace

CLegacyMigration::CLegacyMigration(LegacyMigrationSettings settings) : settings_(std::move(settings)) {}

void CLegacyMigration::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SinkLogV(settings_.site.log.get(), format, args);
    va_end(args);
}

std::vector<std::string> CLegacyMigration::LegacyFilesInOrder(const std::string& dbFolder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(OnDisk(dbFolder), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) {
            continue;
        }
        std::string name = Utf8ToGbk(it->path().filename().string());
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, "mdb") == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    // Files copied over from Windows may carry any letter case.
    auto poolOrHistory = [](const std::string& name) {
        const std::string lower = AsciiLower(name);
        return lower == "database.mdb" || EndsWith(lower, "_avail.mdb") || EndsWith(lower, "_history.mdb");
    };
    std::stable_partition(names.begin(), names.end(), poolOrHistory);
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(dbFolder + "/" + name);
    }
    return paths;
}

std::string CLegacyMigration::TargetPathOf(const std::string& mdbPath)
{
    size_t slash = mdbPath.rfind('/');
    size_t dot = LastMdbDot(mdbPath);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return mdbPath + ".db";
    }
    const std::string target = mdbPath.substr(0, dot) + ".db" + mdbPath.substr(dot + 4);
    // The stores open their pool and history files by lower-case names only.
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string lowerName = AsciiLower(target.substr(nameAt));
    return IsTypeFileName(lowerName) ? target.substr(0, nameAt) + lowerName : target;
}

std::string CLegacyMigration::FindArchiver(const std::string& programFolder)
{
    std::string beside = programFolder;
    if (!beside.empty() && beside.back() != '/') {
        beside += '/';
    }
    if (!programFolder.empty() && IsExecutableFile(beside + "7z")) {
        return beside + "7z";
    }
    const char* pathEnv = std::getenv("PATH");
    std::string path = pathEnv != nullptr ? pathEnv : "";
    // 7zz first: it reads the password from standard input.
    for (const char* program : {"7zz", "7z", "7za"}) {
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!dir.empty() && dir[0] == '/' && IsExecutableFile(dir + "/" + program)) {
                return dir + "/" + program;
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    return {};
}

std::string CLegacyMigration::BackupPassword(const CConfigIni& ini)
{
    return ini.Get("Backup", "Password", kDefaultBackupPassword);
}

void CLegacyMigration::MigrateLegacyDatabases()
{
    CMdbToSqliteConverter converter(settings_.site.log, settings_.reader);
    const std::string backupFolder = settings_.site.dbFolder + "/backup";
    ::mkdir(OnDisk(backupFolder).c_str(), 0777);

    const std::vector<std::string> files = LegacyFilesInOrder(settings_.site.dbFolder);
    if (files.empty()) {
        return;
    }
    // A legacy pool or history file lacks columns of today's tables (UUID, ImportIndex, ...),
    // and a look-up on it fails: it takes its place with them, so no service or record query
    // ever reads it in the old form. (Made only now: the storage object creates a missing
    // database folder, and a station without legacy files keeps its folders as they are.)
    CMyDataInfP2p storage(settings_.site);
    converter.beforeReplace = [&storage](const std::string& tempPath, const std::string& dbPath) {
        bool pool = false;
        if (storage.TypeOfFile(dbPath, &pool) >= 0) {
            if (pool) {
                storage.CheckAvailableDB(tempPath);
            } else {
                storage.CheckHistoryDB(tempPath);
            }
        }
    };

    // A history merges: what the target recorded since an earlier conversion, or since the
    // legacy file could not be converted, stays, and a legacy row whose P2PID it already has
    // is left out (an identity is never recorded for two cameras). A pool, like every other
    // table, is replaced: its purge below keeps the history's entries out of it.
    converter.mergeKeyOf = [&storage](const std::string& dbPath, const std::string& table) -> std::string {
        bool pool = false;
        if (storage.TypeOfFile(dbPath, &pool) >= 0 && !pool && AsciiLower(table) == "history") {
            return "P2PID";
        }
        return {};
    };

    for (const std::string& file : files) {
        MdbConvertResult result;
        const std::string target = TargetPathOf(file);
        if (converter.ConvertMdbToSqlite(file, target, result)) {
            // The pool may now hold entries its history has handed out: the services' start
            // checks, as a service runs them on its own files.
            bool pool = false;
            const int type = storage.TypeOfFile(target, &pool);
            if (type >= 0) {
                storage.PrepareTypeFiles(type);
            }
            BackupLegacyFile(file, backupFolder);
        } else {
            // The legacy file stays, so the next start tries it again.
            Log("mdb transformed failed: %s\n", result.error.c_str());
        }
    }
}

void CLegacyMigration::BackupLegacyFile(const std::string& file, const std::string& backupFolder)
{
    size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    size_t dot = LastMdbDot(name);
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string archive = backupFolder + "/" + base + "_" + TodayText() + ".7z";
    RemoveQuietly(archive);

    if (Compress7z(file, archive, settings_.password)) {
        RemoveQuietly(file);
        return;
    }
    // Whatever a failed run left is no backup.
    RemoveQuietly(archive);
    Log("MDB compressed failed: %s", file.c_str());
    std::string moved = backupFolder + "/" + name;
    RemoveQuietly(moved);
    MoveFile(file, moved);
}

bool CLegacyMigration::Compress7z(const std::string& source, const std::string& archive, const std::string& password)
{
    if (settings_.archiver.empty() || !IsExecutableFile(settings_.archiver)) {
        return false;
    }
    // "-p" without a value makes 7-Zip read the password from standard input, so it never
    // shows in the process list; "--" keeps any path from being taken for a switch.
    std::vector<std::string> argv = {settings_.archiver, "a",           "-t7z", "-p", "-mhe=on", "-bd", "-y", "--",
                                     OnDisk(archive),    OnDisk(source)};
    return RunChildProcess(argv, password + "\n") == 0;
}
