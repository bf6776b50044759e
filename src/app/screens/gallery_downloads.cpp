// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/gallery_downloads.h"

#include <boost/thread/thread.hpp>

#include "model/transfer_manager.h"
#include "platform/log.h"

namespace halvio::app {

GalleryDownloads::GalleryDownloads(TransferManager& transfers, std::function<void()> currentFinished)
    : m_transfers(transfers), m_currentFinished(std::move(currentFinished)) {
  m_cnProgress = transfers.downloadProgress.connect(
      [this](const std::string& url, std::uint64_t, std::uint64_t) { return gate(url); });
  m_cnFinished = transfers.downloadFinished.connect(
      [this](const std::string& url, std::exception*) { finished(url); });
}

GalleryDownloads::~GalleryDownloads() {
  m_cnProgress.disconnect();
  m_cnFinished.disconnect();
  stop();
}

void GalleryDownloads::request(const std::string& url) {
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_slots[0] == url) return;
    if (m_slots[1] == url) {
      m_slots[1] = m_slots[0];
    } else {
      m_slots[2] = m_slots[1];
      m_slots[1] = m_slots[0];
    }
    m_slots[0] = url;
  }
  try {
    m_transfers.download(url);  // nothing new when it runs already
  } catch (const std::exception& e) {
    HALVIO_LOG("gallery download: " << halvio::redact(e.what()));
  }
  m_changed.notify_all();
}

void GalleryDownloads::stop() {
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_slots = {};
  }
  m_changed.notify_all();
}

std::array<std::string, 3> GalleryDownloads::pacing() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_slots;
}

bool GalleryDownloads::gate(const std::string& url) {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  auto held = [&] { return url != m_slots[0] && (url == m_slots[1] || url == m_slots[2]); };
  try {
    while (held()) m_changed.wait(lock);  // an interruption point: a cancel ends the wait
  } catch (const boost::thread_interrupted&) {
    // The download was cancelled while it waited: it stops as a cancellation.
    return false;
  }
  return true;
}

void GalleryDownloads::finished(const std::string& url) {
  bool current = false;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!url.empty() && m_slots[0] == url) {
      m_slots[0] = m_slots[1];
      m_slots[1] = m_slots[2];
      m_slots[2].clear();
      current = true;
    }
  }
  if (!current) return;
  m_changed.notify_all();
  if (m_currentFinished) m_currentFinished();
}

}  // namespace halvio::app
