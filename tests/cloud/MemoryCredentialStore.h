#pragma once

#include "cloud/CredentialStore.h"

#include <map>
#include <string>

// A credential store in memory, for the paths where a system store exists (there is none on
// the test machines). With available = false it behaves like a machine without a store.
class MemoryCredentialStore : public ICredentialStore {
public:
    int ReadPassword(const std::string& account, std::string& password) override
    {
        if (!available) {
            return -1;
        }
        auto it = entries.find(account);
        if (it == entries.end()) {
            return 1;
        }
        password = it->second;
        return 0;
    }
    int WritePassword(const std::string& account, const std::string& password) override
    {
        if (!available) {
            return -1;
        }
        entries[account] = password;
        return 0;
    }
    int DeletePassword(const std::string& account) override
    {
        if (!available) {
            return -1;
        }
        entries.erase(account);
        return 0;
    }

    bool available = true;
    std::map<std::string, std::string> entries;
};
