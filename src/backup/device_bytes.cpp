#include "backup/device_bytes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "smb/smb_error.h"
#include "smb/smb_status.h"

namespace halvio::backup {
namespace {

using com_tobrant::SMBFile;

// Bytes compared at a time.
constexpr std::uint64_t kPiece = 1 << 20;

// The file opened for reading, closed again on every path (a failure to
// close is not the one to report).
class OpenForReading {
 public:
  explicit OpenForReading(SMBFile& file) : m_file(file) { m_file.open(false); }
  ~OpenForReading() {
    try {
      m_file.close();
    } catch (const std::exception&) {
    }
  }
  OpenForReading(const OpenForReading&) = delete;
  OpenForReading& operator=(const OpenForReading&) = delete;

  // The length bytes at offset; fewer only when the file ends first.
  std::string read(std::uint64_t offset, std::uint64_t length) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(length));
    m_file.read(offset, length,
                [&bytes](std::uint64_t count, const std::uint8_t* data) {
                  bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count));
                  return true;
                },
                0);
    return bytes;
  }

 private:
  SMBFile& m_file;
};

// Compares the file's size bytes with what next gives, a piece at a time:
// next(length) gives the other side's next length bytes (fewer when it ends).
// The other side ends there too, unless it may go on (a prefix is enough).
bool sameAs(SMBFile& file, std::uint64_t size, const std::function<std::string(std::size_t)>& next,
            bool mayGoOn = false) {
  std::unique_ptr<OpenForReading> opened;
  try {
    opened = std::make_unique<OpenForReading>(file);
  } catch (const com_tobrant::SMBError& e) {
    // Another client has it open for writing: it is changing, not the photo.
    if (static_cast<std::uint32_t>(e.code()) == com_tobrant::status::kSharingViolation) return false;
    throw;
  }
  OpenForReading& reading = *opened;
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(kPiece, size - offset);
    const std::string mine = reading.read(offset, length);
    if (mine.size() != length || next(static_cast<std::size_t>(length)) != mine) return false;
    offset += length;
  }
  return mayGoOn || next(1).empty();  // the other side ends there too
}

}  // namespace

bool holdsThePhoto(SMBFile& file, std::uint64_t size, AssetHelper& photo) {
  if (photo.size() != size) return false;
  struct Closer {
    AssetHelper& photo;
    ~Closer() { photo.close(); }
  } closer{photo};
  std::istream& in = photo.open();
  return sameAs(file, size, [&in](std::size_t length) {
    std::string bytes(length, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  });
}

bool isGrownFrom(SMBFile& file, std::uint64_t size, AssetHelper& photo) {
  if (size == 0 || photo.size() <= size) return false;
  struct Closer {
    AssetHelper& photo;
    ~Closer() { photo.close(); }
  } closer{photo};
  std::istream& in = photo.open();
  std::string head;
  std::string tail;
  const bool prefix = sameAs(
      file, size,
      [&](std::size_t length) {
        std::string bytes(length, '\0');
        in.read(&bytes[0], static_cast<std::streamsize>(length));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (head.size() < 2) head += bytes.substr(0, 2 - head.size());
        tail += bytes;
        if (tail.size() > 2) tail.erase(0, tail.size() - 2);
        return bytes;
      },
      true);
  // A JPEG whole in itself (its start and end-of-image markers) was whole
  // when it was sent: what came after it is an edit.
  return prefix && !(head == "\xFF\xD8" && tail == "\xFF\xD9");
}

bool holdTheSameBytes(SMBFile& one, std::uint64_t oneSize, SMBFile& other, std::uint64_t otherSize) {
  if (oneSize != otherSize) return false;
  OpenForReading reading(other);
  std::uint64_t offset = 0;
  return sameAs(one, oneSize, [&](std::size_t length) {
    if (offset >= otherSize) return std::string();
    const std::string bytes = reading.read(offset, std::min<std::uint64_t>(length, otherSize - offset));
    offset += bytes.size();
    return bytes;
  });
}

}  // namespace halvio::backup
