#pragma once

namespace halvio::test {

// The ways a test reaches its SMB peer: the system's socket, the tunnel's
// stack, or a DeviceConnection over the system's socket.
enum class Link { System, Tunnel, Device };

inline const char* linkName(Link link) {
  switch (link) {
    case Link::System:
      return "System";
    case Link::Tunnel:
      return "Tunnel";
    default:
      return "Device";
  }
}

}  // namespace halvio::test
