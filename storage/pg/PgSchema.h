#pragma once

#include <string>

class PgConnection;

// The shared pool's tables in a PostgreSQL database, versioned by the one row of
// benchmate_schema. docs/storage.md describes them.
class PgSchema {
public:
    // The version this program reads and writes.
    static constexpr int kVersion = 3;
    // How long pg-init waits for a table lock that a station holds.
    static constexpr int kLockTimeoutMs = 5000;

    enum class Outcome {
        Created,  // an empty database got the tables
        Upgraded, // an older version was brought to kVersion
        Current,  // already kVersion: nothing changed
        Newer,    // a newer program's tables: left untouched
        Failed,   // see *error
    };

    // Creates or upgrades the tables, under an advisory lock so that two stations starting
    // together do it once. *found is the version found before (0: none).
    // target: the version to reach (an older one only for the upgrade tests).
    static Outcome Init(PgConnection& db, int* found, std::string* error, int target = kVersion);

    // Gives a station's login what a station needs and nothing more: hand out, import, clear
    // (through the pool's own paths), read, write test records; never change or remove a
    // hand-out or the tables. Run by the owner after Init.
    static bool Grant(PgConnection& db, const std::string& role, std::string* error);

    // The version of the database's tables: 0 none, -1 when it cannot be read.
    static int Version(PgConnection& db, std::string* error = nullptr);

    // Advisory lock keys. The writers' lock (two-key form: space, ID type) is taken by every
    // writer that adds identities of a type (imports, moving in), so that the exclusivity
    // triggers of two such writers never miss each other's uncommitted rows.
    static constexpr long long kSchemaLockKey = 0x62656e63686d6174LL; // "benchmat"
    static constexpr int kWriterLockSpace = 0x626d7077;               // "bmpw"

    // SQLSTATE of the triggers that keep an identity out of pool and history at once.
    static constexpr const char* kBothPlacesState = "BM001";
};
