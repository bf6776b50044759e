#include "app/services/keychain_secret_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTimer>
#include <memory>
#include <qt6keychain/keychain.h>

#include "app/kit/strings.h"
#include "platform/log.h"

namespace halvio::app {
namespace {

const QString kService = QStringLiteral("halvio");

// Why the keyring could not be used, in the user's words.
QString reasonFor(const QKeychain::Job& job) {
  switch (job.error()) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      return kit::localized("KEYRING_DENIED");
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError: {
      // Which part of the desktop is missing: the session's message bus, or
      // a keyring service on it.
      QDBusConnection bus = QDBusConnection::sessionBus();
      if (!bus.isConnected()) return kit::localized("KEYRING_NO_BUS");
      QDBusConnectionInterface* services = bus.interface();
      const bool keyring = services && (services->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")) ||
                                        services->isServiceRegistered(QStringLiteral("org.kde.kwalletd5")) ||
                                        services->isServiceRegistered(QStringLiteral("org.kde.kwalletd6")));
      if (!keyring) return kit::localized("KEYRING_MISSING");
      return job.errorString().isEmpty() ? kit::localized("KEYRING_FAILED") : job.errorString();
    }
    default:
      return job.errorString().isEmpty() ? kit::localized("KEYRING_FAILED") : job.errorString();
  }
}

// Starts the job; answer(job, why) runs once on the GUI thread: with an empty
// why when the job worked (or found no entry), else with the reason; with a
// null job when the keyring did not answer within limit. Nothing runs once
// alive has gone.
void start(QKeychain::Job* job, std::chrono::milliseconds limit, const std::weak_ptr<bool>& alive,
           std::function<void(QKeychain::Job* job, const QString& why)> answer) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  auto pending = std::make_shared<std::function<void(QKeychain::Job*, const QString&)>>(std::move(answer));
  auto once = [pending, alive](QKeychain::Job* finished, const QString& why) {
    auto call = std::move(*pending);
    *pending = nullptr;
    if (call && !alive.expired()) call(finished, why);
  };
  QObject::connect(job, &QKeychain::Job::finished, job, [once](QKeychain::Job* finished) {
    QString why;
    if (finished->error() != QKeychain::NoError && finished->error() != QKeychain::EntryNotFound) {
      HALVIO_LOG("keyring: " << halvio::quotedForLog(finished->errorString().toStdString()));
      why = reasonFor(*finished);
    }
    once(finished, why);
  });
  QTimer::singleShot(static_cast<int>(limit.count()), job, [once] {
    HALVIO_LOG("keyring: no answer in time");
    once(nullptr, kit::localized("KEYRING_NO_ANSWER"));
  });
  job->start();
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds limit) : m_limit(limit) {}

KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::read(const std::string& key, ReadDone done) {
  auto* job = new QKeychain::ReadPasswordJob(kService);
  job->setKey(QString::fromStdString(key));
  start(job, m_limit, m_alive, [done](QKeychain::Job* finished, const QString& why) {
    std::optional<std::string> secret;
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
    if (read && read->error() == QKeychain::NoError) secret = read->textData().toStdString();
    if (done) done(secret, why);
  });
}

void KeychainSecretStore::write(const std::string& key, const std::string& secret, WriteDone done) {
  auto* job = new QKeychain::WritePasswordJob(kService);
  job->setKey(QString::fromStdString(key));
  job->setTextData(QString::fromStdString(secret));
  start(job, m_limit, m_alive, [done](QKeychain::Job* finished, const QString& why) {
    if (done) done(finished && finished->error() == QKeychain::NoError, why);
  });
}

void KeychainSecretStore::remove(const std::string& key) {
  auto* job = new QKeychain::DeletePasswordJob(kService);
  job->setKey(QString::fromStdString(key));
  start(job, m_limit, m_alive, {});
}

}  // namespace halvio::app
