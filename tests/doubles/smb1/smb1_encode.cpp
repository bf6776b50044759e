#include "smb1_encode.h"

#include <sys/socket.h>

namespace halvio::test::smb1 {

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
uint16_t get16(const Bytes& b, std::size_t pos) { return static_cast<uint16_t>(b.at(pos) | (b.at(pos + 1) << 8)); }
uint32_t get32(const Bytes& b, std::size_t pos) { return get16(b, pos) | (uint32_t(get16(b, pos + 2)) << 16); }

Bytes utf16le(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) put16(out, static_cast<uint8_t>(c));
  return out;
}

Bytes message(const Header& h, const Bytes& words, const Bytes& data) {
  Bytes m = {0xFF, 'S', 'M', 'B', h.command};
  put32(m, h.status);
  put8(m, h.flags);
  put16(m, h.flags2);
  put16(m, 0);     // PIDHigh
  put64(m, 0);     // signature
  put16(m, 0);     // reserved
  put16(m, h.tid);
  put16(m, 0xFEFF);  // PIDLow
  put16(m, h.uid);
  put16(m, h.mid);
  put8(m, static_cast<uint8_t>(words.size() / 2));
  putBytes(m, words);
  put16(m, static_cast<uint16_t>(data.size()));
  putBytes(m, data);
  return m;
}

Bytes frame(const Bytes& body, uint8_t type) {
  Bytes f = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  putBytes(f, body);
  return f;
}

Bytes keepAlive() { return {0x85, 0, 0, 0}; }

bool sendAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes emptyReply(uint8_t command, uint32_t status, uint16_t uid, uint16_t tid) {
  Header h;
  h.command = command;
  h.status = status;
  h.uid = uid;
  h.tid = tid;
  return frame(message(h, {}, {}));
}

Bytes dosErrorReply(uint8_t command, uint8_t errorClass, uint16_t errorCode) {
  Header h;
  h.command = command;
  h.status = errorClass | (uint32_t(errorCode) << 16);
  h.flags2 = 0x8801;
  return frame(message(h, {}, {}));
}

Bytes negotiateReply(const Negotiate& n) {
  Header h;
  h.command = 0x72;
  h.flags2 = n.extendedSecurity ? 0xC801 : 0xC001;
  Bytes words;
  put16(words, n.dialectIndex);
  put8(words, n.securityMode);
  put16(words, n.maxMpxCount);
  put16(words, 1);       // MaxNumberVcs
  put32(words, 16644);   // MaxBufferSize
  put32(words, 65536);   // MaxRawSize
  put32(words, n.sessionKey);
  put32(words, n.capabilities);
  put64(words, 0);       // SystemTime
  put16(words, 0);       // ServerTimeZone
  const bool challenge = !n.extendedSecurity && n.sendChallenge;
  put8(words, challenge ? 8 : 0);
  words.resize(std::size_t(n.wordCount) * 2, 0);
  Bytes data;
  if (n.extendedSecurity) {
    for (int i = 0; i < 16; ++i) put8(data, static_cast<uint8_t>(0xA0 + i));  // GUID
  } else if (challenge) {
    data.insert(data.end(), n.challenge.begin(), n.challenge.end());
    putBytes(data, utf16le("WORKGROUP"));
    put16(data, 0);
  }
  return frame(message(h, words, data));
}

Bytes sessionSetupReply(uint32_t status, uint16_t uid, const Bytes& blob, bool extended) {
  Header h;
  h.command = 0x73;
  h.status = status;
  h.uid = uid;
  Bytes words = {0xFF, 0, 0, 0};
  put16(words, 0);  // Action
  if (extended) put16(words, static_cast<uint16_t>(blob.size()));
  Bytes data = extended ? blob : Bytes{};
  putBytes(data, utf16le("Unix"));
  put16(data, 0);
  return frame(message(h, words, data));
}

Bytes ntlmChallenge(uint32_t flags, const std::array<uint8_t, 8>& serverChallenge, const Bytes& targetInfo) {
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  put32(m, 2);
  const Bytes target = utf16le("DOUBLE");
  put16(m, static_cast<uint16_t>(target.size()));
  put16(m, static_cast<uint16_t>(target.size()));
  put32(m, 48);
  put32(m, flags);
  m.insert(m.end(), serverChallenge.begin(), serverChallenge.end());
  put64(m, 0);
  put16(m, static_cast<uint16_t>(targetInfo.size()));
  put16(m, static_cast<uint16_t>(targetInfo.size()));
  put32(m, static_cast<uint32_t>(48 + target.size()));
  putBytes(m, target);
  putBytes(m, targetInfo);
  return m;
}

Bytes treeConnectReply(uint16_t uid, uint16_t tid) {
  Header h;
  h.command = 0x75;
  h.uid = uid;
  h.tid = tid;
  Bytes words = {0xFF, 0, 0, 0};
  put16(words, 0);  // OptionalSupport
  Bytes data = {'A', ':', 0};
  putBytes(data, {'N', 'T', 'F', 'S', 0});
  return frame(message(h, words, data));
}

uint16_t midOf(const Bytes& request) { return get16(request, 30); }

// Parameter words of a request start at 33, after the header and WordCount.
ReadRequest readRequest(const Bytes& r) {
  ReadRequest read;
  read.mid = midOf(r);
  read.fid = get16(r, 33 + 4);
  const uint64_t high = r.at(32) >= 12 ? get32(r, 33 + 20) : 0;
  read.offset = get32(r, 33 + 6) | (high << 32);
  read.count = get16(r, 33 + 10) + ((get32(r, 33 + 14) & 1) ? 0x10000u : 0u);
  return read;
}

WriteRequest writeRequest(const Bytes& r) {
  WriteRequest write;
  write.mid = midOf(r);
  write.fid = get16(r, 33 + 4);
  write.offset = get32(r, 33 + 6) | (uint64_t(get32(r, 33 + 24)) << 32);
  const std::size_t length = get16(r, 33 + 20) | (std::size_t(get16(r, 33 + 18)) << 16);
  const std::size_t dataOffset = get16(r, 33 + 22);
  write.data.assign(r.begin() + static_cast<std::ptrdiff_t>(dataOffset),
                    r.begin() + static_cast<std::ptrdiff_t>(dataOffset + length));
  return write;
}

Bytes findFirstReply(const std::string& name, uint64_t size, uint32_t attributes) {
  const Bytes fileName = utf16le(name);
  Bytes entry;
  put32(entry, 0);  // NextEntryOffset: the last entry
  put32(entry, 0);  // FileIndex
  for (int i = 0; i < 4; ++i) put64(entry, 132000000000000000ull);  // the four times
  put64(entry, size);                                                 // EndOfFile
  put64(entry, (size + 4095) / 4096 * 4096);                          // AllocationSize
  put32(entry, attributes);
  put32(entry, static_cast<uint32_t>(fileName.size()));
  putBytes(entry, fileName);
  Bytes params;
  put16(params, 0x0101);  // SID
  put16(params, 1);       // SearchCount
  put16(params, 1);       // EndOfSearch
  put16(params, 0);       // EaErrorOffset
  put16(params, 0);       // LastNameOffset
  return trans2Reply(static_cast<uint16_t>(params.size()), static_cast<uint16_t>(entry.size()), params, 0, entry, 0);
}

Bytes trans2Reply(uint16_t totalParams, uint16_t totalData, const Bytes& params, uint16_t paramDisplacement,
                  const Bytes& data, uint16_t dataDisplacement) {
  Header h;
  h.command = 0x32;
  const uint16_t parameterOffset = 32 + 1 + 20 + 2 + 1;  // header, 10 words, ByteCount, one pad byte
  const uint16_t dataOffset = static_cast<uint16_t>((parameterOffset + params.size() + 3) / 4 * 4);
  Bytes words;
  put16(words, totalParams);
  put16(words, totalData);
  put16(words, 0);  // Reserved
  put16(words, static_cast<uint16_t>(params.size()));  // ParameterCount
  put16(words, parameterOffset);
  put16(words, paramDisplacement);
  put16(words, static_cast<uint16_t>(data.size()));  // DataCount
  put16(words, dataOffset);
  put16(words, dataDisplacement);
  put8(words, 0);  // SetupCount
  put8(words, 0);  // Reserved
  Bytes bytes = {0};
  putBytes(bytes, params);
  bytes.resize(dataOffset - parameterOffset + 1, 0);  // pad to the data offset
  putBytes(bytes, data);
  return frame(message(h, words, bytes));
}

Bytes ntCreateReply(uint16_t fid, uint64_t size, bool directory) {
  Header h;
  h.command = 0xA2;
  Bytes words = {0xFF, 0, 0, 0};
  put8(words, 0);  // OplockLevel
  put16(words, fid);
  put32(words, 1);  // CreateAction: opened
  for (int i = 0; i < 4; ++i) put64(words, 132000000000000000ull);
  put32(words, directory ? 0x10 : 0x20);  // ExtFileAttributes
  put64(words, (size + 4095) / 4096 * 4096);
  put64(words, size);  // EndOfFile
  put16(words, 0);     // ResourceType
  put16(words, 0);     // NMPipeStatus
  put8(words, directory ? 1 : 0);
  return frame(message(h, words, {}));
}

Bytes readReply(uint16_t mid, const Bytes& data, uint32_t status) {
  Header h;
  h.command = 0x2E;
  h.mid = mid;
  h.status = status;
  if (status != 0) return frame(message(h, {}, {}));
  Bytes words = {0xFF, 0, 0, 0};
  put16(words, 0xFFFF);  // Available
  put16(words, 0);       // DataCompactionMode
  put16(words, 0);       // Reserved
  put16(words, static_cast<uint16_t>(data.size()));
  put16(words, 32 + 1 + 24 + 2 + 1);  // DataOffset: after ByteCount and one pad byte
  put16(words, static_cast<uint16_t>(data.size() >> 16));  // DataLengthHigh
  for (int i = 0; i < 4; ++i) put16(words, 0);
  Bytes bytes = {0};
  putBytes(bytes, data);
  Bytes m = message(h, words, {});
  m.resize(m.size() - 2);
  put16(m, static_cast<uint16_t>(bytes.size()));  // ByteCount keeps only 16 bits
  putBytes(m, bytes);
  return frame(m);
}

Bytes writeReply(uint16_t mid, uint32_t count, uint32_t status) {
  Header h;
  h.command = 0x2F;
  h.mid = mid;
  h.status = status;
  if (status != 0) return frame(message(h, {}, {}));
  Bytes words = {0xFF, 0, 0, 0};
  put16(words, static_cast<uint16_t>(count));  // Count
  put16(words, 0xFFFF);                         // Available
  put16(words, static_cast<uint16_t>(count >> 16));  // CountHigh
  put16(words, 0);                              // Reserved
  return frame(message(h, words, {}));
}

Bytes emptyReplyTo(uint8_t command, uint16_t mid, uint32_t status) {
  Header h;
  h.command = command;
  h.mid = mid;
  h.status = status;
  return frame(message(h, {}, {}));
}

}  // namespace halvio::test::smb1
