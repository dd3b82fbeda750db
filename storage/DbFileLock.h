#pragma once

#include "storage/CMyDataInfBase.h"

#include <string>

// Holds the lock of one file path of a storage object for a scope.
class DbFileLock {
public:
    DbFileLock(CMyDataInfBase& owner, std::string path) : owner_(owner), path_(std::move(path))
    {
        owner_.LockDbFile(path_);
    }
    ~DbFileLock() { owner_.UnlockDbFile(path_); }
    DbFileLock(const DbFileLock&) = delete;
    DbFileLock& operator=(const DbFileLock&) = delete;

private:
    CMyDataInfBase& owner_;
    std::string path_;
};
