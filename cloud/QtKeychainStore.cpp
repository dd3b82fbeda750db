/*
 * Keeps the remembered password in the system keychain through QtKeychain, making each
 * asynchronous job a blocking call with a time limit. Each public method builds a job keyed by the
 * GBK account name converted to QString, and Run waits for it in a local event loop. After one
 * failure or time-out, every later call returns -1 without starting a job.
 */
#include "cloud/QtKeychainStore.h"

#include "app/ui/QtText.h"

#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <qt6keychain/keychain.h>
#include <utility>

QtKeychainStore::QtKeychainStore(QString service, int waitMs) : service_(std::move(service)), waitMs_(waitMs) {}

int QtKeychainStore::Run(QKeychain::Job* job, QByteArray* data)
{
    if (!available_) {
        // The job is deleted here because it never starts, so its auto-delete never runs.
        delete job;
        return -1;
    }
    struct Outcome {
        bool finished = false;
        QKeychain::Error error = QKeychain::OtherError;
        QByteArray data;
    };
    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, &loop, [outcome, &loop](QKeychain::Job* done) {
        outcome->finished = true;
        outcome->error = done->error();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
            outcome->data = read->binaryData();
        }
        loop.quit();
    });
    QTimer::singleShot(waitMs_, &loop, &QEventLoop::quit);
    job->start();
    // The job may finish inside start(); the loop is entered only when it has not, and the
    // single-shot timer ends it after waitMs_ at the latest.
    if (!outcome->finished) {
        // User input waits meanwhile, so the operator cannot act during the wait.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!outcome->finished) {
        available_ = false; // a store that does not answer is treated as missing from now on
        return -1;
    }
    switch (outcome->error) {
    case QKeychain::NoError:
        if (data != nullptr) {
            *data = outcome->data;
        }
        return 0;
    case QKeychain::EntryNotFound:
        return 1;
    default:
        // No backend, no session bus, a locked store the operator did not open: asking again
        // in this run would only fail again.
        available_ = false;
        return -1;
    }
}

int QtKeychainStore::ReadPassword(const std::string& account, std::string& password)
{
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(FromGbk(account));
    QByteArray data;
    int r = Run(job, &data);
    if (r == 0) {
        // The bytes come back as WritePassword stored them, with no text conversion.
        password.assign(data.constData(), static_cast<size_t>(data.size()));
    }
    return r;
}

int QtKeychainStore::WritePassword(const std::string& account, const std::string& password)
{
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(FromGbk(account));
    job->setBinaryData(QByteArray(password.data(), static_cast<qsizetype>(password.size())));
    return Run(job, nullptr) == 0 ? 0 : -1;
}

int QtKeychainStore::DeletePassword(const std::string& account)
{
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(FromGbk(account));
    int r = Run(job, nullptr);
    // A missing entry counts as removed.
    return r == 1 ? 0 : r;
}
