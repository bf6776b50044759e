/*
 * Declares two request and response pairs, each tied together by the template argument of
 * SMBRequestImplT. A request keeps its name from construction until writeParams() and writeData()
 * put it into the message.
 */
#pragma once

#include <string>

#include "smb/smb_message.h"

namespace com_tobrant {

// DELETE (0x06) of files and DELETE_DIRECTORY (0x01) of empty folders.
class SMBDeleteResponse : public SMBResponse {
 public:
  // The command code is passed in here, whereas the request fixes its own in its constructor.
  explicit SMBDeleteResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBDeleteResponse"; }
};

class SMBDeleteRequest : public SMBRequestImplT<SMBDeleteResponse> {
 public:
  explicit SMBDeleteRequest(const std::wstring& name) : SMBRequestImplT(command::kDelete), name_(name) {}
  void print(std::ostream& out) const override { out << "SMBDeleteRequest"; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  // A copy, so the caller's string need not outlive the request.
  std::wstring name_;
};

class SMBDeleteDirectoryResponse : public SMBResponse {
 public:
  explicit SMBDeleteDirectoryResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBDeleteDirectoryResponse"; }
};

class SMBDeleteDirectoryRequest : public SMBRequestImplT<SMBDeleteDirectoryResponse> {
 public:
  explicit SMBDeleteDirectoryRequest(const std::wstring& name)
      : SMBRequestImplT(command::kDeleteDirectory), name_(name) {}
  void print(std::ostream& out) const override { out << "SMBDeleteDirectoryRequest"; }

 protected:
  // Writes a word count of zero: unlike the file request, this one carries no search attributes.
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  std::wstring name_;
};

}  // namespace com_tobrant
