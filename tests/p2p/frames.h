#pragma once
// Ethernet frames for the adapter and router tests, written from the wire
// formats (Ethernet II, ARP for IPv4, IPv4, TCP, UDP) with their own small
// encoder, independent of the parser under test.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvio::test {

using Frame = std::vector<std::uint8_t>;

inline std::uint32_t ipv4(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;  // network order
}

inline void put16(Frame& f, std::uint16_t v) {
  f.push_back(static_cast<std::uint8_t>(v >> 8));
  f.push_back(static_cast<std::uint8_t>(v));
}

inline void putAddress(Frame& f, std::uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
  f.insert(f.end(), b, b + 4);
}

inline void putMac(Frame& f, std::uint8_t last) {
  const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
  f.insert(f.end(), mac, mac + 6);
}

inline Frame ethernetHeader(std::uint16_t etherType, std::uint8_t destinationLast = 0xFF,
                            std::uint8_t sourceLast = 0x01) {
  Frame f;
  if (destinationLast == 0xFF) {
    f.insert(f.end(), 6, 0xFF);
  } else {
    putMac(f, destinationLast);
  }
  putMac(f, sourceLast);
  put16(f, etherType);
  return f;
}

// An ARP request (operation 1) or reply (2) for IPv4 over Ethernet.
inline Frame arpFrame(std::uint16_t operation, std::uint32_t sender, std::uint32_t target,
                      std::uint8_t senderMacLast = 0x01) {
  Frame f = ethernetHeader(0x0806, 0xFF, senderMacLast);
  put16(f, 1);
  put16(f, 0x0800);
  f.push_back(6);
  f.push_back(4);
  put16(f, operation);
  putMac(f, senderMacLast);
  putAddress(f, sender);
  f.insert(f.end(), 6, 0);
  putAddress(f, target);
  return f;
}

// An IPv4 frame with the given protocol and payload. totalLength 0 means the
// true length; ihl is the header-length nibble (5 for a plain header).
inline Frame ipv4Frame(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                       const Frame& payload, std::uint16_t totalLength = 0, std::uint8_t ihl = 5) {
  Frame f = ethernetHeader(0x0800, 0x02);
  const std::size_t start = f.size();
  f.push_back(static_cast<std::uint8_t>(0x40 | (ihl & 0x0F)));
  f.push_back(0);
  put16(f, totalLength ? totalLength : static_cast<std::uint16_t>(20 + payload.size()));
  put16(f, 0x1234);
  put16(f, 0x4000);
  f.push_back(64);
  f.push_back(protocol);
  put16(f, 0);
  putAddress(f, source);
  putAddress(f, destination);
  std::uint32_t sum = 0;
  for (std::size_t i = start; i < start + 20; i += 2) sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  f[start + 10] = static_cast<std::uint8_t>(checksum >> 8);
  f[start + 11] = static_cast<std::uint8_t>(checksum);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A TCP header (SYN, no options) with the data-offset nibble given, then data.
inline Frame tcpSegment(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint8_t dataOffset = 5,
                        const std::string& data = "") {
  Frame f;
  put16(f, sourcePort);
  put16(f, destinationPort);
  f.insert(f.end(), 8, 0);  // sequence and acknowledgement numbers
  f.push_back(static_cast<std::uint8_t>(dataOffset << 4));
  f.push_back(0x02);
  put16(f, 65535);
  put16(f, 0);
  put16(f, 0);
  if (dataOffset > 5) f.insert(f.end(), 4u * (dataOffset - 5), 0);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Writes the TCP checksum (over the pseudo-header and the segment) into an
// Ethernet frame from ipv4Frame whose payload is a TCP segment.
inline void setTcpChecksum(Frame& f) {
  const std::size_t ip = 14, headerLength = 4u * (f[ip] & 0x0F);
  const std::size_t segmentLength = static_cast<std::size_t>(f[ip + 2] << 8 | f[ip + 3]) - headerLength;
  const std::size_t tcp = ip + headerLength;
  f[tcp + 16] = f[tcp + 17] = 0;
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(segmentLength);
  for (std::size_t i = ip + 12; i < ip + 20; i += 2) sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
  for (std::size_t i = 0; i < segmentLength; i += 2) {
    const std::uint8_t low = i + 1 < segmentLength ? f[tcp + i + 1] : 0;
    sum += static_cast<std::uint32_t>(f[tcp + i] << 8 | low);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  f[tcp + 16] = static_cast<std::uint8_t>(checksum >> 8);
  f[tcp + 17] = static_cast<std::uint8_t>(checksum);
}

inline Frame udpDatagram(std::uint16_t sourcePort, std::uint16_t destinationPort, const std::string& data) {
  Frame f;
  put16(f, sourcePort);
  put16(f, destinationPort);
  put16(f, static_cast<std::uint16_t>(8 + data.size()));
  put16(f, 0);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace halvio::test
