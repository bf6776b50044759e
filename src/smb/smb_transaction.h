#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "smb/smb_message.h"

namespace com_tobrant {

// One reply message of a TRANSACTION / TRANSACTION2. Counts and offsets are
// checked against the message: a reply whose parameters or data lie outside it
// is refused with SMBError(-1, "Invalid packet").
class SMBTransactionResponse : public SMBResponse {
 public:
  explicit SMBTransactionResponse(uint8_t commandCode) : SMBResponse(commandCode) {}

  uint16_t totalParameterCount = 0;
  uint16_t totalDataCount = 0;
  uint16_t parameterOffset = 0;
  uint16_t parameterDisplacement = 0;
  uint16_t dataOffset = 0;
  uint16_t dataDisplacement = 0;
  std::vector<uint16_t> setup;
  std::vector<uint8_t> params;
  std::vector<uint8_t> data;

 protected:
  void readParams(uint8_t count, detail::ByteView words) override;
  void readData(uint16_t byteCount, detail::ByteView message, std::size_t dataStart,
                detail::ByteView bytes) override;
  bool dataMayExceedByteCount() const override { return true; }

 private:
  bool hasWords_ = false;
  uint16_t parameterCount_ = 0;  // the counts of this message's part, read
  uint16_t dataCount_ = 0;       // from its words and taken by readData
};

// One request of a transaction: TRANSACTION (named, Flags2 0x4800) or
// TRANSACTION2 (unnamed, the connection's Flags2).
class SMBTransactionRequest : public SMBRequest {
 public:
  enum Kind { kTransaction = 1, kTransaction2 = 2 };

  // A null name makes a TRANSACTION2 request.
  SMBTransactionRequest(const std::string* name, bool primary);
  SMBResponse* response() override;

  Kind kind;
  std::string name;
  uint16_t totalParameterCount = 0;
  uint16_t totalDataCount = 0;
  uint16_t maxParameterCount = 0xFFFF;
  uint16_t maxDataCount = 0xFFFF;
  uint16_t maxSetupCount = 0xFFFF;
  uint16_t transactionFlags = 0;
  uint32_t timeout = 0;
  std::vector<uint16_t> setup;
  std::vector<uint8_t> params;
  std::vector<uint8_t> data;

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  uint8_t wordCount() const { return static_cast<uint8_t>(14 + setup.size()); }
  std::unique_ptr<SMBTransactionResponse> interim_;
};

// Base of every transaction operation: a subclass adds its request in
// prepare() and reads params_ / data_ in finalize().
class SMBTransaction : public Flags2 {
 public:
  SMBTransaction() = default;
  virtual ~SMBTransaction() = default;
  SMBTransaction(const SMBTransaction&) = delete;
  SMBTransaction& operator=(const SMBTransaction&) = delete;

  // Runs the whole transaction under the connection's lock. With statusOut the
  // last reply's status is stored and never raises (finalize() runs only for
  // status 0); without it any status but 0 and 0xC0000016 raises SMBError.
  // A reply sequence that stops making progress raises SMBError(-1).
  void send(SMBConnection& connection, uint32_t* statusOut = nullptr);
  // The two halves of send(), for a caller that puts the next request on its
  // way before it works on this reply (a listing's pages): transmit() sends
  // the requests (reading the interim reply of a transaction in several
  // requests), receive() reads the whole reply as send() does. The caller
  // holds the connection's mutex from transmit() to the end of receive(), and
  // reads every reply it has asked for before anything else is sent.
  void transmit(SMBConnection& connection, uint32_t* statusOut = nullptr);
  void receive(SMBConnection& connection, uint32_t* statusOut = nullptr);

  const std::vector<uint8_t>& params() const { return params_; }
  const std::vector<uint8_t>& data() const { return data_; }

 protected:
  // Adds a request (primary when it is the first), with the setup word unless
  // it is 0, and returns it for the subclass to fill.
  SMBTransactionRequest& addRequest(uint16_t setupWord);
  bool unicode() const { return (flags2 & flags2::kUnicode) != 0; }

  virtual void prepare() {}
  virtual void finalize() {}

  std::vector<std::unique_ptr<SMBTransactionRequest>> requests_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> params_;
  std::string name_;
};

}  // namespace com_tobrant
