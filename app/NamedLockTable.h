#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

// The station's locks. When both are needed kMapLock is taken first; kLoginedMapLock is never
// held while kMapLock is requested.
inline constexpr const char* kMapLock = "MAP_LOCK";           // the device slots and their cameras
inline constexpr const char* kLoginedMapLock = "LOGINED_MAP"; // the logged-in map

// Process-wide recursive locks looked up by name (kMapLock, kLoginedMapLock).
// Locks are created on first use and live as long as the table.
class NamedLockTable {
public:
    void Lock(const std::string& name);
    void Unlock(const std::string& name);

private:
    std::recursive_mutex& Get(const std::string& name);

    std::mutex tableMutex_;
    std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks_;
};

// Holds one named lock for a scope.
class NamedLockGuard {
public:
    NamedLockGuard(NamedLockTable& table, std::string name) : table_(table), name_(std::move(name))
    {
        table_.Lock(name_);
    }
    ~NamedLockGuard() { table_.Unlock(name_); }
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;

private:
    NamedLockTable& table_;
    std::string name_;
};
