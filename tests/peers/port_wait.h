#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace halvio::test {

// True once a TCP connection to address:port succeeds (tried every 20 ms),
// false when `limit` passes first.
bool waitForTcpPort(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace halvio::test
