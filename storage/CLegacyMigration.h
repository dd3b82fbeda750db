#pragma once

#include "storage/StorageSite.h"

#include <string>
#include <vector>

class CConfigIni;

// Where the migration works and with what.
struct LegacyMigrationSettings {
    StorageSite site;     // the database folder (<working folder>/db) and the log of the
                          // migration's lines and of its storage work
    std::string archiver; // full path (as the file system names it) of the 7-Zip command-line
                          // program; empty when there is none
    std::string password; // backup password
    std::string reader;   // the legacy file reader program (file system path); beside the
                          // station when empty
};

// Converts the legacy Access files of the database folder into SQLite files of the same name
// (pool and history files first) and puts each converted file away: packed into a
// password-protected 7z archive in the backup folder, or moved there when packing fails.
// A pool or history file takes its place with today's tables, and its pool is purged of the
// entries its history has handed out, as a service does when it starts. A history merges into
// the file of that name; every other table replaces the rows of its namesake.
// Runs on the migration thread; it shares nothing with the UI thread but the running flag
// its caller keeps (and the files).
class CLegacyMigration {
public:
    static constexpr const char* kDefaultBackupPassword = "Harborlantern~904";

    explicit CLegacyMigration(LegacyMigrationSettings settings);

    void MigrateLegacyDatabases();
    void BackupLegacyFile(const std::string& file, const std::string& backupFolder);
    // True when the archiver ran and ended with exit code 0.
    bool Compress7z(const std::string& source, const std::string& archive, const std::string& password);

    // Legacy files of the folder (extension "mdb" in any case), pool and history files first
    // (their names in any letter case), each part in name order.
    static std::vector<std::string> LegacyFilesInOrder(const std::string& dbFolder);
    // The path with its last ".mdb" (any case) replaced by ".db"; the pool or history file of
    // an ID type in any letter case becomes the lower-case name the stores open.
    static std::string TargetPathOf(const std::string& mdbPath);
    // "7z" in the program folder, else 7zz, 7z or 7za on PATH; empty when there is none.
    static std::string FindArchiver(const std::string& programFolder);
    // [Backup] Password of config.ini: the working folder's copy wins over the program
    // folder's; the built-in default when neither has it.
    static std::string BackupPassword(const CConfigIni& ini);

private:
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    LegacyMigrationSettings settings_;
};
