#include "app/services/keychain_secret_store.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include "platform/log.h"

namespace halvio::app {
namespace {

const QString kService = QStringLiteral("halvio");

// Runs the job and waits for it; false when it failed or took too long.
bool runJob(QKeychain::Job& job, std::chrono::milliseconds limit) {
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  QEventLoop loop;
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(static_cast<int>(limit.count()), &loop, &QEventLoop::quit);
  job.start();
  if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!finished) {
    HALVIO_LOG("keyring: no answer in time");
    return false;
  }
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
    HALVIO_LOG("keyring: " << job.errorString().toStdString());
  return job.error() == QKeychain::NoError;
}

}  // namespace

std::optional<std::string> KeychainSecretStore::read(const std::string& key) {
  QKeychain::ReadPasswordJob job(kService);
  job.setKey(QString::fromStdString(key));
  if (!runJob(job, m_limit)) return std::nullopt;
  return job.textData().toStdString();
}

bool KeychainSecretStore::write(const std::string& key, const std::string& secret) {
  QKeychain::WritePasswordJob job(kService);
  job.setKey(QString::fromStdString(key));
  job.setTextData(QString::fromStdString(secret));
  return runJob(job, m_limit);
}

void KeychainSecretStore::remove(const std::string& key) {
  QKeychain::DeletePasswordJob job(kService);
  job.setKey(QString::fromStdString(key));
  runJob(job, m_limit);
}

}  // namespace halvio::app
