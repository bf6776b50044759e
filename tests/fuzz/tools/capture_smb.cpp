// Records the replies of a real smbd as seed inputs of the SMB fuzz targets.
// Run inside the test bed (scripts/testbed BUILD --run fuzz_capture_smb OUT),
// which sets HALVIO_TESTBED_SMB_*; writes OUT/<target>/real-* files in each
// target's input format. Not part of the build or the tests.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "fuzz/support/smb_stream.h"
#include "platform/process_init.h"
#include "smb/asio_connection.h"
#include "smb/connection_factory.h"
#include "smb/find2.h"
#include "smb/lanman.h"
#include "smb/session_setup.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"
#include "smb/smb_transaction.h"
#include "smb/srvsvc.h"

using namespace com_tobrant;

namespace {

// Turns the traffic of SMB connections into seed files. main first saves the replies to one bare
// connect, then installs nothing further: every later step runs a piece of client code whose
// connections come from the creator set at the start. RecordingConnection appends what it reads to
// g_recorded, and the operation lambda clears that list, runs the step and saves the result. The
// messages stay in the list until the next step, and the blocks after "srvsvc" and "rap" rely on
// this to cut smaller seeds from them.
std::string g_out;
std::vector<Buffer> g_recorded;
bool g_recordConnect = false;

// Records every received message; by default only those after connect().
class RecordingConnection : public AsioConnection {
 public:
  using AsioConnection::AsioConnection;
  void connect() override {
    // Set before the base connect() so that replies read during it are kept or skipped as
    // g_recordConnect says; from the next line but one on, everything is kept.
    recording_ = g_recordConnect;
    AsioConnection::connect();
    recording_ = true;
  }
  void read(Buffer& buffer) override {
    // The base call fills the buffer first, so a read that throws records nothing. The list gets
    // its own copy, and the caller keeps the buffer.
    AsioConnection::read(buffer);
    if (recording_) g_recorded.push_back(buffer);
  }

 private:
  bool recording_ = true;
};

void save(const std::string& target, const std::string& name, const std::string& bytes) {
  const boost::filesystem::path dir = boost::filesystem::path(g_out) / target;
  boost::filesystem::create_directories(dir);
  std::ofstream((dir / name).string(), std::ios::binary) << bytes;
  std::cout << target << "/" << name << ": " << bytes.size() << " bytes\n";
}

std::string joined(const std::vector<Buffer>& messages) {
  std::string out;
  for (const Buffer& m : messages) out.append(m.begin(), m.end());
  return out;
}

// Byte 4 of an SMB1 message is the command code, right after the four-byte protocol mark; the
// response object is built for that command before it parses.
SMBTransactionResponse transactionOf(const Buffer& message) {
  SMBTransactionResponse reply(message.at(4));
  reply.parse(message);
  return reply;
}

// An unset variable throws, while one set to an empty text is returned as it is. main calls this
// outside any try block, before the first seed is written.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string("missing ") + name + " (run inside scripts/testbed)");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_capture_smb OUT_DIR\n";
    return 2;
  }
  halvio::initProcess();
  g_out = argv[1];
  const std::string host = env("HALVIO_TESTBED_SMB_ADDRESS");
  const std::string user = env("HALVIO_TESTBED_SMB_USER");
  const std::string password = env("HALVIO_TESTBED_SMB_PASSWORD");
  const std::string share = "smb://" + user + ":" + password + "@" + host + "/" + env("HALVIO_TESTBED_SMB_SHARE");
  setConnectionCreator([](const std::string& url) { return std::unique_ptr<SMBConnection>(new RecordingConnection(url)); });

  // The connect sequence, as the session, NetBIOS and single-reply targets read it.
  g_recorded.clear();
  // Must be set before connect(), which reads it, and is reset below so that later seeds leave out
  // the connect replies.
  g_recordConnect = true;
  {
    RecordingConnection connection(share);
    connection.connect();
    connection.disconnect();
  }
  g_recordConnect = false;
  save("smb_session", "real-connect", joined(g_recorded));
  save("smb_netbios", "real-connect", halvio::fuzz::netbiosStream(g_recorded));
  for (std::size_t i = 0; i < g_recorded.size(); ++i) {
    save("smb_replies", "real-connect-" + std::to_string(i), std::string(g_recorded[i].begin(), g_recorded[i].end()));
    SMBSessionSetupResponse setup(command::kSessionSetupAndX);
    if (g_recorded[i].at(4) != command::kSessionSetupAndX) continue;
    setup.parse(g_recorded[i]);
    // Blobs of 8 bytes or fewer are passed over. The file name is fixed, so a later reply's blob
    // replaces an earlier one.
    if (setup.securityBlob.size() > 8) {
      save("ntlm_challenge", "real-challenge", std::string(setup.securityBlob.begin(), setup.securityBlob.end()));
    }
  }

  // One operation each over a connected session.
  auto operation = [&](uint8_t code, const std::string& name, const std::function<void()>& work) {
    g_recorded.clear();
    try {
      work();
    } catch (const std::exception& e) {
      std::cerr << name << ": " << e.what() << "\n";
    }
    save("smb_operations", "real-" + name, std::string(1, char(code)) + joined(g_recorded));
    for (std::size_t i = 0; i < g_recorded.size(); ++i) {
      save("smb_replies", "real-" + name + "-" + std::to_string(i),
           std::string(g_recorded[i].begin(), g_recorded[i].end()));
    }
  };
  std::string fileName;
  operation(0, "list", [&] {
    SMBFile root((share + "/Holiday%202024").c_str(), true);
    std::vector<std::shared_ptr<SMBFile>> entries;
    root.listFiles(entries, "*");
    for (const auto& e : entries) {
      if (!e->isDirectory()) fileName = e->path();
    }
  });
  operation(1, "exists", [&] { SMBFile((share + "/Holiday%202024/plan.txt").c_str(), false).exists(); });
  operation(2, "size", [&] { SMBShare(share.c_str()).getSizeInfo(); });
  operation(3, "read", [&] {
    SMBFile file((share + "/Archive/photos-2023.zip").c_str(), false);
    file.open(false);
    file.read(0, 3000, [](uint64_t, const uint8_t*) { return true; }, 0);
  });
  operation(4, "srvsvc", [&] {
    std::vector<SMBShare> shares;
    SrvSvc(host, user.c_str(), password.c_str()).enumerateShares(shares);
  });
  // Searches from the end, so the last transaction reply is taken and messages of other commands
  // after it are skipped; with none, no seed is written.
  for (auto it = g_recorded.rbegin(); it != g_recorded.rend(); ++it) {
    if (it->at(4) != command::kTransaction) continue;
    const SMBTransactionResponse reply = transactionOf(*it);
    save("srvsvc_reply", "real-netshareenumall", std::string(reply.data.begin(), reply.data.end()));
    break;
  }
  operation(5, "rap", [&] {
    std::vector<SMBShare> shares;
    Lanman(host, user.c_str(), password.c_str()).enumerateShares(shares);
  });
  if (!g_recorded.empty()) {
    const SMBTransactionResponse reply = transactionOf(g_recorded.back());
    std::string seed;
    // The parameter length goes first, low byte before high, to mark where the parameters end and
    // the data begins: 300 bytes give 0x2C 0x01.
    seed.push_back(char(reply.params.size() & 0xFF));
    seed.push_back(char(reply.params.size() >> 8));
    seed.append(reply.params.begin(), reply.params.end());
    seed.append(reply.data.begin(), reply.data.end());
    save("rap_reply", "real-netshareenum", seed);
  }
  operation(6, "remove-matching", [&] { SMBFile((share + "/Documents/*.tmp").c_str(), false).remove(); });
  // Runs before code 7 because the rename needs the file written here; the codes label the kind of
  // operation, not the order.
  operation(9, "write", [&] {
    static const char kBytes[] = "upload";
    // The size less one leaves out the closing null, so 6 bytes are sent. Mode "r" only reads,
    // which makes casting away const harmless here.
    std::FILE* in = ::fmemopen(const_cast<char*>(kBytes), sizeof kBytes - 1, "r");
    SMBFile((share + "/Documents/fuzz-seed.txt").c_str(), false).write(in, sizeof kBytes - 1, true, ProgressFunction());
    std::fclose(in);
  });
  operation(7, "rename", [&] {
    SMBFile((share + "/Documents/fuzz-seed.txt").c_str(), false).rename("fuzz-seed-2.txt", true);
  });
  operation(8, "mkdirs", [&] {
    SMBFile folder((share + "/Documents/x/y").c_str(), true);
    folder.createDirectories("Documents/x/y");
  });
  operation(10, "find-standard", [&] {
    std::unique_ptr<SMBConnection> connection = createConnection(share);
    connection->connect();
    // A plain path with a backslash and a real space, unlike the percent-encoded URLs above.
    Find2Transaction find("Holiday 2024\\*", Find2Transaction::kStandardInfo);
    find.send(*connection);
  });
  return 0;
}
