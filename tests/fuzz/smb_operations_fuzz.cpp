// The SMB library's operations over a connected session, each reading the
// server's replies: folder listings (FIND_FIRST2 / FIND_NEXT2 pages), existence
// checks, share size, file reads, deletes by listing, renames, folder
// creation, uploads and the two share enumerations (srvsvc over a named pipe
// and RAP). Input: one byte choosing the operation, then the server's replies
// one after another, each from its SMB header on (see splitSmbMessages).
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "smb/connection_factory.h"
#include "smb/find2.h"
#include "smb/lanman.h"
#include "smb/smb_file.h"
#include "smb/smb_file_info.h"
#include "smb/smb_share.h"
#include "smb/srvsvc.h"
#include "fuzz/support/fuzz_target.h"
#include "fuzz/support/smb_stream.h"

using namespace com_tobrant;

namespace {

const char kFolder[] = "smb://user:secret@10.0.0.2/share/folder";
const char kFile[] = "smb://user:secret@10.0.0.2/share/folder/file.bin";

void checkListing(const std::vector<std::shared_ptr<SMBFile>>& entries) {
  // No name from a peer may become more than one path component.
  for (const auto& entry : entries) HALVIO_FUZZ_CHECK(isAcceptableEntryName(fileNameFromPath(entry->path())));
}

void run(uint8_t operation) {
  switch (operation % 12) {
    case 0: {
      SMBFile folder(kFolder, true);
      std::vector<std::shared_ptr<SMBFile>> entries;
      folder.listFiles(entries, "*");
      checkListing(entries);
      break;
    }
    case 1: {
      SMBFile file(kFile, false);
      file.exists();
      break;
    }
    case 2: {
      SMBShare share("smb://user:secret@10.0.0.2/share");
      share.getSizeInfo();
      break;
    }
    case 3: {
      constexpr uint64_t kLength = 3000;
      SMBFile file(kFile, false);
      file.open(false);
      uint64_t received = 0;
      file.read(0, kLength, [&](uint64_t count, const uint8_t*) {
        received += count;
        return true;
      }, 0);
      // The sink gets the range asked for, never bytes beyond it.
      HALVIO_FUZZ_CHECK(received == kLength);
      break;
    }
    case 4: {
      SrvSvc service("10.0.0.2", "user", "secret");
      std::vector<SMBShare> shares;
      service.enumerateShares(shares);
      for (const SMBShare& share : shares) HALVIO_FUZZ_CHECK(isAcceptableEntryName(share.name()));
      break;
    }
    case 5: {
      Lanman lanman("10.0.0.2", "user", "secret");
      std::vector<SMBShare> shares;
      lanman.enumerateShares(shares);
      for (const SMBShare& share : shares) HALVIO_FUZZ_CHECK(isAcceptableEntryName(share.name()));
      break;
    }
    case 6: {
      SMBFile matches("smb://user:secret@10.0.0.2/share/folder/*.tmp", false);
      matches.remove();
      break;
    }
    case 7: {
      SMBFile file(kFile, false);
      file.rename("renamed.bin", true);
      break;
    }
    case 8: {
      SMBFile folder("smb://user:secret@10.0.0.2/share/a/b/c", true);
      folder.createDirectories("a/b/c");
      break;
    }
    case 9: {
      static const char kBytes[] = "upload";
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
          ::fmemopen(const_cast<char*>(kBytes), sizeof kBytes - 1, "r"), &std::fclose);
      SMBFile file(kFile, false);
      file.write(in.get(), sizeof kBytes - 1, true, ProgressFunction());
      break;
    }
    case 10:
    case 11: {
      // The listing level the library does not use itself, and a FIND_NEXT2 page.
      std::unique_ptr<SMBConnection> connection = createConnection(kFolder);
      std::unique_ptr<Find2Transaction> find =
          operation % 12 == 10 ? std::make_unique<Find2Transaction>("folder\\*", Find2Transaction::kStandardInfo)
                               : std::make_unique<Find2Transaction>(uint16_t(7), Find2Transaction::kDirectoryInfo);
      find->send(*connection);
      std::vector<std::shared_ptr<SMBFile>> entries;
      find->results(entries);
      checkListing(entries);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  halvio::fuzz::serveConnectionsFrom(halvio::fuzz::netbiosStream(halvio::fuzz::splitSmbMessages(data + 1, size - 1)));
  try {
    run(data[0]);
  } catch (const std::exception& e) {
    halvio::fuzz::noteRefusal(e);
  }
  return 0;
}
