#pragma once

#include <string>

class CConfigIni;
class ICredentialStore;

// The last successful cloud login: the account name in config.ini ([Config] User), its
// password in the credential store. Where no store is available the password is not
// remembered.
struct RememberedLogin {
    std::string account;
    std::string password;
};

// A password that earlier versions left in clear in config.ini ([Config] Pass) is moved to
// the store and taken out of the file, also when no store takes it; it still fills in the
// password this once.
RememberedLogin LoadRememberedLogin(CConfigIni& ini, ICredentialStore& store);

// After a successful login. Failures to write are ignored: the login stands.
// False when the password could not be kept (no credential store on this machine): the account
// is still remembered, the password must be typed next time.
bool RememberLogin(CConfigIni& ini, ICredentialStore& store, const std::string& account, const std::string& password);
