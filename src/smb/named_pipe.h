#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "smb/smb_file.h"
#include "smb/smb_transaction.h"

namespace com_tobrant {

// TransactNmPipe: writes the request into an open pipe and reads its reply in
// one TRANSACTION exchange. The request bytes must outlive send().
class NamedPipeTransaction : public SMBTransaction {
 public:
  NamedPipeTransaction(uint16_t fid, const std::vector<uint8_t>& request);

 protected:
  void prepare() override;

 private:
  uint16_t fid_;
  const std::vector<uint8_t>& request_;
};

// A named pipe on the IPC$ share of host ("smb://host/IPC$/name").
class NamedPipe : public SMBFile {
 public:
  NamedPipe(const std::string& host, const std::string& pipeName);
  static std::string url(const std::string& host, const std::string& pipeName);

  // Sends request through the pipe (opened before) and replaces reply with
  // all data bytes of the answer.
  void transact(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply);
  // Appends the next bytes the server holds in the pipe (one READ_ANDX of up
  // to 65535 bytes), for a reply longer than the transaction brought. Raises
  // SMBError for a refused read, SMBError(-1, "Invalid packet") for a read
  // that brings nothing.
  void readMore(std::vector<uint8_t>& reply);
  const std::string& host() const { return host_; }

 private:
  std::string host_;
};

}  // namespace com_tobrant
