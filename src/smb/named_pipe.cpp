/*
 * Exchanges messages over a pipe opened as a file on IPC$. transact() carries a request and its
 * reply in one transaction, and readMore() fetches what is left of a longer reply with plain reads
 * on the same fid.
 */
#include "smb/named_pipe.h"

#include "smb/read.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"

namespace com_tobrant {

NamedPipeTransaction::NamedPipeTransaction(uint16_t fid, const std::vector<uint8_t>& request)
    : fid_(fid), request_(request) {
  name_ = "\\PIPE\\";
}

// The fid travels as a setup word behind the function code, and the request bytes go unchanged
// into the data.
void NamedPipeTransaction::prepare() {
  SMBTransactionRequest& request = addRequest(0x0026);  // TransactNmPipe
  request.setup.push_back(fid_);
  request.data = request_;
}

std::string NamedPipe::url(const std::string& host, const std::string& pipeName) {
  return "smb://" + host + "/IPC$/" + pipeName;
}

NamedPipe::NamedPipe(const std::string& host, const std::string& pipeName)
    : SMBFile(url(host, pipeName).c_str(), false), host_(host) {}

void NamedPipe::transact(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
  NamedPipeTransaction transaction(fid(), request);
  transaction.send(*connection(true));
  reply = transaction.data();
}

void NamedPipe::readMore(std::vector<uint8_t>& reply) {
  SMBReadRequest request(fid());
  request.setCount(0xFFFF);
  uint32_t status = status::kSuccess;
  request.send(*connection(true), &status);
  // A message longer than the read is a warning that still carries data.
  if (status != status::kSuccess && status != status::kBufferOverflow) throwSMBError(status);
  // Without this check, a caller repeating the read until its reply is complete could loop without
  // progress.
  const std::vector<uint8_t>& data = request.reply().data;
  if (data.empty()) throwInvalidPacket();
  reply.insert(reply.end(), data.begin(), data.end());
}

}  // namespace com_tobrant
