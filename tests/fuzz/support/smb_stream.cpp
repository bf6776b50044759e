#include "fuzz/support/smb_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "smb/connection_factory.h"
#include "smb/negotiate.h"
#include "smb/netbios.h"
#include "fuzz/support/fuzz_target.h"

namespace halvio::fuzz {
namespace {

const uint8_t kMarker[4] = {0xFF, 'S', 'M', 'B'};

}  // namespace

std::vector<com_tobrant::Buffer> splitSmbMessages(const uint8_t* data, std::size_t size) {
  std::vector<com_tobrant::Buffer> messages;
  const uint8_t* end = data + size;
  const uint8_t* start = data;
  while (start < end) {
    const uint8_t* next = std::search(start + 1, end, kMarker, kMarker + sizeof kMarker);
    messages.emplace_back(start, next);
    start = next;
  }
  return messages;
}

std::string netbiosStream(const std::vector<com_tobrant::Buffer>& messages) {
  std::string stream;
  for (const com_tobrant::Buffer& message : messages) {
    const std::size_t length = std::min<std::size_t>(message.size(), 0xFFFFFF);
    stream.push_back('\0');
    stream.push_back(static_cast<char>(length >> 16));
    stream.push_back(static_cast<char>(length >> 8));
    stream.push_back(static_cast<char>(length));
    stream.append(reinterpret_cast<const char*>(message.data()), length);
  }
  return stream;
}

StreamConnection::StreamConnection(const std::string& url, std::string stream, bool connected)
    : SMBConnection(url), stream_(std::move(stream)) {
  if (!connected) return;
  uid_ = 100;
  tid_ = 1;
  capabilities = com_tobrant::capability::kUnicode | com_tobrant::capability::kLargeFiles |
                 com_tobrant::capability::kNtStatus | com_tobrant::capability::kLargeRead |
                 com_tobrant::capability::kLargeWrite | com_tobrant::capability::kExtendedSecurity;
}

void StreamConnection::write(const com_tobrant::Buffer& buffer) {
  // What the client sends must be one well-framed NetBIOS message.
  HALVIO_FUZZ_CHECK(buffer.size() >= 4 && buffer[0] == 0);
  const std::size_t length = (std::size_t(buffer[1]) << 16) | (std::size_t(buffer[2]) << 8) | buffer[3];
  HALVIO_FUZZ_CHECK(length == buffer.size() - 4);
}

void StreamConnection::read(com_tobrant::Buffer& buffer) {
  com_tobrant::readSessionMessage(
      [this](uint8_t* data, std::size_t size) {
        if (size > stream_.size() - position_) {
          position_ = stream_.size();
          throw std::runtime_error("read: end of stream");
        }
        std::memcpy(data, stream_.data() + position_, size);
        position_ += size;
      },
      buffer);
}

void serveConnectionsFrom(const std::string& stream) {
  com_tobrant::setConnectionCreator([stream](const std::string& url) {
    return std::unique_ptr<com_tobrant::SMBConnection>(new StreamConnection(url, stream, true));
  });
}

com_tobrant::Buffer transactionReply(uint8_t command, const std::vector<uint8_t>& params,
                                     const std::vector<uint8_t>& data) {
  using namespace com_tobrant;
  constexpr std::size_t kRoom = 0xFFFF - 64;
  const std::size_t paramCount = std::min(params.size(), kRoom);
  const std::size_t dataCount = std::min(data.size(), kRoom - paramCount);
  Buffer m(kMarker, kMarker + sizeof kMarker);
  appendU8(m, command);
  appendU32(m, 0);       // status
  appendU8(m, 0x88);     // reply, case-insensitive names
  appendU16(m, 0xC801);  // Unicode, NT status, long names
  m.resize(kSmbHeaderSize, 0);
  m[24] = 1;    // tid
  m[28] = 100;  // uid
  const uint16_t paramOffset = kSmbHeaderSize + 1 + 20 + 2 + 1;  // words, byte count, one pad byte
  const uint16_t dataOffset = static_cast<uint16_t>(paramOffset + paramCount);
  appendU8(m, 10);
  appendU16(m, static_cast<uint16_t>(paramCount));
  appendU16(m, static_cast<uint16_t>(dataCount));
  appendU16(m, 0);
  appendU16(m, static_cast<uint16_t>(paramCount));
  appendU16(m, paramOffset);
  appendU16(m, 0);
  appendU16(m, static_cast<uint16_t>(dataCount));
  appendU16(m, dataOffset);
  appendU16(m, 0);
  appendU8(m, 0);  // setup count
  appendU8(m, 0);
  appendU16(m, static_cast<uint16_t>(1 + paramCount + dataCount));
  appendU8(m, 0);
  appendBytes(m, params.data(), paramCount);
  appendBytes(m, data.data(), dataCount);
  return m;
}

}  // namespace halvio::fuzz
