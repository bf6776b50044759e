#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace com_tobrant::detail {

// A bounds-checked, read-only window on received bytes. Every read that would
// reach past the end raises SMBError(-1, "Invalid packet"), so a short or lying
// message from a peer can never be read past its end. The viewed bytes must
// outlive the view.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit ByteView(const std::vector<uint8_t>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool contains(std::size_t offset, std::size_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }

  uint8_t u8(std::size_t offset) const;
  uint16_t u16(std::size_t offset) const;
  uint32_t u32(std::size_t offset) const;
  uint64_t u64(std::size_t offset) const;
  ByteView sub(std::size_t offset, std::size_t count) const;
  std::vector<uint8_t> bytes(std::size_t offset, std::size_t count) const;

 private:
  void require(std::size_t offset, std::size_t count) const;

  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace com_tobrant::detail
