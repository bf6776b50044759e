#pragma once

#include <array>
#include <boost/signals2/connection.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <functional>
#include <memory>
#include <string>

class TransferManager;

namespace halvio::app {

// Paces the downloads of the gallery's pictures: the picture asked for last
// downloads at full speed, the two asked for just before it wait at their
// first progress report until they become current again (the current one
// finished, or the user went back to them) or drop out of the three slots,
// after which they run on. Downloads that dropped out are not cancelled.
// A held download that is cancelled ends as a cancellation.
//
// Threads: request() and stop() on the GUI thread; the gate runs on the
// download threads. The slots are guarded by one mutex that is never held
// while the transfer manager is called or the condition notified.
class GalleryDownloads {
 public:
  // currentFinished runs on the download thread when the current picture's
  // download ended (the gallery reloads its picture).
  GalleryDownloads(TransferManager& transfers, std::function<void()> currentFinished);
  ~GalleryDownloads();
  GalleryDownloads(const GalleryDownloads&) = delete;
  GalleryDownloads& operator=(const GalleryDownloads&) = delete;

  // The gallery asks for the picture at url (no local copy): it becomes
  // current and its download starts unless it runs. Throws what
  // TransferManager::download throws when the download cannot start.
  void request(const std::string& url);
  // The gallery closes: every held download goes on.
  void stop();
  // Slot 0 the current picture, 1 and 2 the ones asked for before it.
  std::array<std::string, 3> pacing() const;

 private:
  // Shared with the slots, which may still run on a download thread while
  // the pacing goes away.
  struct State {
    std::function<void()> currentFinished;
    boost::mutex mutex;
    boost::condition_variable changed;
    std::array<std::string, 3> asked;  // the three slots
  };
  static bool gate(State& state, const std::string& url);
  static void finished(State& state, const std::string& url);

  TransferManager& m_transfers;
  std::shared_ptr<State> m_state;
  boost::signals2::scoped_connection m_cnProgress;
  boost::signals2::scoped_connection m_cnFinished;
};

}  // namespace halvio::app
