#pragma once

#include <string>

// The system's credential store, where the remembered cloud password is kept instead of
// config.ini. Account names and passwords are the station's text.
class ICredentialStore {
public:
    virtual ~ICredentialStore() = default;
    // 0 found, 1 no password for the account, -1 no store available or it failed.
    virtual int ReadPassword(const std::string& account, std::string& password) = 0;
    // 0 stored, -1 not stored.
    virtual int WritePassword(const std::string& account, const std::string& password) = 0;
    // 0 removed or not there, -1 failed.
    virtual int DeletePassword(const std::string& account) = 0;
};
