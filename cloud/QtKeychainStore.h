#pragma once

#include "cloud/CredentialStore.h"

#include <QString>

namespace QKeychain {
class Job;
}

// ICredentialStore on QtKeychain (Secret Service or KWallet). Never falls back to a file in
// clear: without a store, nothing is remembered. Each call waits for its job, at most a few
// seconds, so a store that does not answer cannot hold up the start.
class QtKeychainStore : public ICredentialStore {
public:
    explicit QtKeychainStore(QString service = QStringLiteral("Benchmate cloud login"), int waitMs = 5000);

    int ReadPassword(const std::string& account, std::string& password) override;
    int WritePassword(const std::string& account, const std::string& password) override;
    int DeletePassword(const std::string& account) override;

    // False once a job failed (no store, no answer), so later calls do not try again.
    bool Available() const { return available_; }

private:
    // Runs the job (which deletes itself) and waits; 0 done, 1 entry not found, -1 failed.
    int Run(QKeychain::Job* job, QByteArray* data);

    QString service_;
    int waitMs_;
    bool available_ = true;
};
