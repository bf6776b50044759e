#include "media/streaming/serve_file.h"

#include <chrono>
#include <istream>
#include <ostream>
#include <thread>

#include "media/streaming/streaming_server.h"

namespace http {
namespace server {

void serveUntilInputEnds(const std::string& smbUrl, std::istream& in, std::ostream& out) {
  StreamingServer& streaming = StreamingServer::instance();
  out << streaming.streamableUrl(smbUrl) << std::endl;
  while (in.get() != std::istream::traits_type::eof()) {
  }
  streaming.stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (streaming.readersRunning() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace server
}  // namespace http
