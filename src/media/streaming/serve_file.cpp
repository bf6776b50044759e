/*
 * Runs the one shared streaming server until the input ends, then asks it to stop and polls its
 * activity until nothing runs or time is up.
 */
#include "media/streaming/serve_file.h"

#include <istream>
#include <ostream>
#include <thread>

#include "media/streaming/streaming_server.h"

namespace http {
namespace server {

void serveUntilInputEnds(const std::string& smbUrl, std::istream& in, std::ostream& out) {
  out << StreamingServer::instance().streamableUrl(smbUrl) << std::endl;
  while (in.get() != std::istream::traits_type::eof()) {
  }
  stopServing();
}

bool stopServing(std::chrono::milliseconds limit) {
  StreamingServer& streaming = StreamingServer::instance();
  streaming.stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (streaming.serving() || streaming.readersRunning() > 0 || streaming.sessionsOpen() > 0) {
    // The conditions are tested first, so an idle server gives true even with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace server
}  // namespace http
