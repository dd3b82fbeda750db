/*
 * Hands out one recursive mutex per name. The table mutex guards only the map, never the named
 * locks themselves.
 */
#include "app/NamedLockTable.h"

std::recursive_mutex& NamedLockTable::Get(const std::string& name)
{
    std::lock_guard lock(tableMutex_);
    auto& slot = locks_[name];
    if (!slot) {
        slot = std::make_unique<std::recursive_mutex>();
    }
    return *slot;
}

void NamedLockTable::Lock(const std::string& name)
{
    Get(name).lock();
}

void NamedLockTable::Unlock(const std::string& name)
{
    // The named lock is released outside the table mutex; an unknown name does nothing.
    std::recursive_mutex* m = nullptr;
    {
        std::lock_guard lock(tableMutex_);
        auto it = locks_.find(name);
        if (it != locks_.end()) {
            m = it->second.get();
        }
    }
    if (m != nullptr) {
        m->unlock();
    }
}
