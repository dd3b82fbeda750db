/*
 * Moves the cloud login between config.ini, which keeps the account name, and the credential
 * store, which keeps its password.
 */
#include "cloud/RememberedLogin.h"

#include "app/ConfigIni.h"
#include "cloud/CredentialStore.h"

RememberedLogin LoadRememberedLogin(CConfigIni& ini, ICredentialStore& store)
{
    RememberedLogin login;
    login.account = ini.Get("Config", "User");
    // A clear-text Pass key is removed after one copy attempt, and its value is returned even if
    // the store refused it.
    if (ini.Has("Config", "Pass")) {
        login.password = ini.Get("Config", "Pass");
        if (!login.account.empty() && !login.password.empty()) {
            store.WritePassword(login.account, login.password);
        }
        ini.Remove("Config", "Pass");
        return login;
    }
    if (!login.account.empty() && store.ReadPassword(login.account, login.password) != 0) {
        login.password.clear();
    }
    return login;
}

bool RememberLogin(CConfigIni& ini, ICredentialStore& store, const std::string& account, const std::string& password)
{
    std::string previous = ini.Get("Config", "User");
    ini.Set("Config", "User", account);
    ini.Remove("Config", "Pass");
    const bool kept = store.WritePassword(account, password) == 0;
    // Switching accounts drops the old account's stored password; a failed delete is ignored.
    if (!previous.empty() && previous != account) {
        store.DeletePassword(previous);
    }
    return kept;
}
