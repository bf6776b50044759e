/*
 * Carries a transaction from its requests to one joined reply. transmit() lets the subclass add
 * requests in prepare(), stamps the totals of them all on each and sends them in order. receive()
 * then appends the parts of each reply message to params_ and data_ until the totals of the first
 * are reached, and hands over to finalize(). Both halves run under the connection's mutex, which
 * send() takes itself.
 */
#include "smb/smb_transaction.h"

#include <mutex>

#include "smb/reply_deadline.h"
#include "smb/smb_connection.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"

namespace com_tobrant {

// Ten words are the least a successful reply needs: the setup count sits at byte 18 and the setup
// words start at byte 20. An error status returns early with hasWords_ false, so readData() takes
// nothing.
void SMBTransactionResponse::readParams(uint8_t count, detail::ByteView words) {
  hasWords_ = false;
  setup.clear();
  params.clear();
  data.clear();
  if (status != 0) return;
  if (count < 10) throwInvalidPacket();
  totalParameterCount = words.u16(0);
  totalDataCount = words.u16(2);
  parameterCount_ = words.u16(6);
  parameterOffset = words.u16(8);
  parameterDisplacement = words.u16(10);
  dataCount_ = words.u16(12);
  dataOffset = words.u16(14);
  dataDisplacement = words.u16(16);
  const uint8_t setupCount = words.u8(18);
  for (uint8_t i = 0; i < setupCount; ++i) setup.push_back(words.u16(20 + 2 * std::size_t(i)));
  hasWords_ = true;
}

void SMBTransactionResponse::readData(uint16_t, detail::ByteView message, std::size_t, detail::ByteView) {
  if (status != 0 || !hasWords_) return;
  // Both offsets count from the start of the message, not from its data block.
  params = message.bytes(parameterOffset, parameterCount_);
  data = message.bytes(dataOffset, dataCount_);
}

SMBTransactionRequest::SMBTransactionRequest(const std::string* transactionName, bool primary)
    : SMBRequest(transactionName ? (primary ? command::kTransaction : command::kTransactionSecondary)
                                 : (primary ? command::kTransaction2 : command::kTransaction2Secondary)),
      kind(transactionName ? kTransaction : kTransaction2),
      name(transactionName ? *transactionName : std::string()) {
  if (kind == kTransaction) flags2 = flags2::kNtStatus | flags2::kExtendedSecurity;
}

// Gives a reply object only to a primary request that carries less than the totals, for instance
// 10 of 30 parameter bytes; otherwise the result is null and the reply is left to
// SMBTransaction::receive(). The totals must therefore be set before the request is sent.
SMBResponse* SMBTransactionRequest::response() {
  const bool primary = command == command::kTransaction || command == command::kTransaction2;
  if (!interim_ && primary && (params.size() < totalParameterCount || data.size() < totalDataCount)) {
    interim_ = std::make_unique<SMBTransactionResponse>(command);
  }
  return interim_.get();
}

void SMBTransactionRequest::writeParams(Buffer& buffer) {
  const uint8_t words = wordCount();
  // Header 32, word count 1, the words, byte count 2, name and its zero byte. Unnamed with one
  // setup word: 32 + 1 + 30 + 2 + 0 + 1 = 66, and 12 parameter bytes put the data at 78.
  // writeData() must keep this order and add no padding.
  const uint16_t parameterOffset = static_cast<uint16_t>(32 + 1 + 2 * words + 2 + name.size() + 1);
  appendU8(buffer, words);
  appendU16(buffer, totalParameterCount);
  appendU16(buffer, totalDataCount);
  appendU16(buffer, maxParameterCount);
  appendU16(buffer, maxDataCount);
  appendU8(buffer, static_cast<uint8_t>(maxSetupCount));
  appendU8(buffer, static_cast<uint8_t>(maxSetupCount >> 8));
  appendU16(buffer, transactionFlags);
  appendU32(buffer, timeout);
  appendU16(buffer, 0);
  appendU16(buffer, static_cast<uint16_t>(params.size()));
  appendU16(buffer, parameterOffset);
  appendU16(buffer, static_cast<uint16_t>(data.size()));
  appendU16(buffer, data.empty() ? 0 : static_cast<uint16_t>(parameterOffset + params.size()));
  appendU8(buffer, static_cast<uint8_t>(setup.size()));
  appendU8(buffer, 0);
  for (uint16_t word : setup) appendU16(buffer, word);
}

void SMBTransactionRequest::writeData(Buffer& buffer) {
  const std::size_t countPos = beginByteCount(buffer);
  appendBytes(buffer, name.data(), name.size());
  appendU8(buffer, 0);
  appendBytes(buffer, params.data(), params.size());
  appendBytes(buffer, data.data(), data.size());
  endByteCount(buffer, countPos);
}

// An empty name_ selects TRANSACTION2, so a named operation sets it before this call. The returned
// reference stays valid when more requests are added, as each is allocated on its own.
SMBTransactionRequest& SMBTransaction::addRequest(uint16_t setupWord) {
  const bool primary = requests_.empty();
  requests_.push_back(std::make_unique<SMBTransactionRequest>(name_.empty() ? nullptr : &name_, primary));
  SMBTransactionRequest& request = *requests_.back();
  if (setupWord != 0) request.setup.push_back(setupWord);
  return request;
}

void SMBTransaction::send(SMBConnection& connection, uint32_t* statusOut) {
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  transmit(connection, statusOut);
  receive(connection, statusOut);
}

void SMBTransaction::transmit(SMBConnection& connection, uint32_t* statusOut) {
  // Merged before prepare(), so that unicode() already gives the right answer there.
  flags2 |= connection.flags2;
  prepare();
  if (requests_.empty()) throwSMBError(-1, "Transaction without request");
  uint16_t totalParams = 0;
  uint16_t totalData = 0;
  for (const auto& request : requests_) {
    totalParams = static_cast<uint16_t>(totalParams + request->params.size());
    totalData = static_cast<uint16_t>(totalData + request->data.size());
  }
  // A second pass, because even the first request announces the totals of all.
  for (const auto& request : requests_) {
    request->totalParameterCount = totalParams;
    request->totalDataCount = totalData;
    request->send(connection, statusOut);
  }
}

void SMBTransaction::receive(SMBConnection& connection, uint32_t* statusOut) {
  const uint8_t replyCommand = requests_.front()->kind == SMBTransactionRequest::kTransaction
                                   ? command::kTransaction
                                   : command::kTransaction2;
  std::size_t expectedParams = 0;
  std::size_t expectedData = 0;
  bool first = true;
  ReplyDeadline deadline;  // one for the whole reply, however many messages carry it
  do {
    SMBTransactionResponse reply(replyCommand);  // fresh per message: nothing carries over
    reply.receive(connection, deadline);
    if (statusOut) {
      *statusOut = reply.status;
    } else if (reply.status != status::kSuccess && reply.status != status::kMoreProcessingRequired) {
      throwSMBError(reply.status);
    }
    // Without statusOut, kMoreProcessingRequired gets here too: the loop ends with nothing taken
    // from this message, yet finalize() still runs.
    if (reply.status != status::kSuccess) break;
    if (first) {
      // Only the first message sets the goal. With 5000 data bytes announced and 4000 in the first
      // part, the loop reads on for the other 1000. The sizes compared are those of the whole
      // vectors, so both must be empty at the start.
      expectedParams = reply.totalParameterCount;
      expectedData = reply.totalDataCount;
      first = false;
      // The counts are 16-bit: room for a whole reply, whatever it announces.
      params_.reserve(params_.size() + expectedParams);
      data_.reserve(data_.size() + expectedData);
    }
    const bool pending = params_.size() < expectedParams || data_.size() < expectedData;
    // A reply that announces nothing is not pending, so it may be empty and ends the loop
    // normally.
    if (pending && reply.params.empty() && reply.data.empty()) throwInvalidPacket();  // no progress
    params_.insert(params_.end(), reply.params.begin(), reply.params.end());
    data_.insert(data_.end(), reply.data.begin(), reply.data.end());
  } while (params_.size() < expectedParams || data_.size() < expectedData);

  if (!statusOut || *statusOut == status::kSuccess) finalize();
}

}  // namespace com_tobrant
