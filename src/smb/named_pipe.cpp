#include "smb/named_pipe.h"

namespace com_tobrant {

NamedPipeTransaction::NamedPipeTransaction(uint16_t fid, const std::vector<uint8_t>& request)
    : fid_(fid), request_(request) {
  name_ = "\\PIPE\\";
}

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

}  // namespace com_tobrant
