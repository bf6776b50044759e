// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/gallery_downloads.h"

#include <boost/thread/thread.hpp>

#include "model/transfer_manager.h"

namespace halvio::app {

GalleryDownloads::GalleryDownloads(TransferManager& transfers, std::function<void()> currentFinished)
    : m_transfers(transfers), m_state(std::make_shared<State>()) {
  m_state->currentFinished = std::move(currentFinished);
  // The slots capture the shared state and not this, since disconnecting does not wait for a slot
  // already running on a download thread.
  std::shared_ptr<State> state = m_state;
  m_cnProgress = transfers.downloadProgress.connect(
      [state](const std::string& url, std::uint64_t, std::uint64_t) { return gate(*state, url); });
  m_cnFinished = transfers.downloadFinished.connect(
      [state](const std::string& url, std::exception*) { finished(*state, url); });
}

GalleryDownloads::~GalleryDownloads() {
  // Disconnecting first keeps new reports out; stop() then empties the slots and wakes the
  // downloads still waiting in gate().
  m_cnProgress.disconnect();
  m_cnFinished.disconnect();
  stop();
}

void GalleryDownloads::request(const std::string& url) {
  {
    boost::lock_guard<boost::mutex> lock(m_state->mutex);
    std::array<std::string, 3>& pace = m_state->asked;
    if (pace[0] == url) return;
    // With A, B, C in the slots, asking for B gives B, A, C; asking for C gives C, A, B; a new D
    // gives D, A, B, and C drops out.
    if (pace[1] == url) {
      pace[1] = pace[0];
    } else {
      pace[2] = pace[1];
      pace[1] = pace[0];
    }
    pace[0] = url;
  }
  m_state->changed.notify_all();
  m_transfers.download(url);  // nothing new when it runs already
}

void GalleryDownloads::stop() {
  {
    boost::lock_guard<boost::mutex> lock(m_state->mutex);
    m_state->asked = {};
  }
  m_state->changed.notify_all();
}

std::array<std::string, 3> GalleryDownloads::pacing() const {
  boost::lock_guard<boost::mutex> lock(m_state->mutex);
  return m_state->asked;
}

bool GalleryDownloads::gate(State& state, const std::string& url) {
  boost::unique_lock<boost::mutex> lock(state.mutex);
  // Tested again after each wake, because notify_all also wakes a download that only moved from
  // slot 2 to slot 1 and must go on waiting.
  auto held = [&] { return url != state.asked[0] && (url == state.asked[1] || url == state.asked[2]); };
  try {
    while (held()) state.changed.wait(lock);  // an interruption point: a cancel ends the wait
  } catch (const boost::thread_interrupted&) {
    // The download was cancelled while it waited: it stops as a cancellation.
    return false;
  }
  return true;
}

void GalleryDownloads::finished(State& state, const std::string& url) {
  {
    boost::lock_guard<boost::mutex> lock(state.mutex);
    std::array<std::string, 3>& pace = state.asked;
    // Only the end of the current picture moves the slots up: A, B, C become B, C and an empty
    // slot, which releases B.
    if (url.empty() || pace[0] != url) return;
    pace[0] = pace[1];
    pace[1] = pace[2];
    pace[2].clear();
  }
  state.changed.notify_all();
  // Called with the mutex released, so the callback may use request() or pacing() without a
  // deadlock.
  if (state.currentFinished) state.currentFinished();
}

}  // namespace halvio::app
