// The connect sequence and the file commands against a real smbd speaking NT1.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "platform/url.h"
#include "smb/asio_connection.h"
#include "smb/close.h"
#include "smb/delete.h"
#include "smb/nt_create.h"
#include "smb/read.h"
#include "smb/rename.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"
#include "smb/write.h"
#include "support/netns.h"

using namespace com_tobrant;
using halvio::test::SmbdOptions;
using halvio::test::SmbdServer;

namespace {

// Runs the SMB1 client against a live smbd that each test starts for itself. A test builds a URL,
// makes an AsioConnection from it and calls connect(); file requests are then sent on that
// connection, using the fid from openFile(). Results are checked over SMB and, for written files,
// also in the server's own directory. Failures are compared by SMBError code: an NT status comes
// from the server, -1 from the client. The URL is joined without percent-encoding, so user and
// password must hold no URL delimiters.
std::string urlOf(const SmbdServer& server, const std::string& share, const std::string& password) {
  return "smb://" + server.user() + ":" + password + "@" + server.address() + "/" + share;
}

// Returns an open fid that the caller must close. For writing, overwrite-if creates the file or
// empties an existing one. For reading, open fails with an SMBError when the name is missing,
// which the first test uses to prove a deletion.
uint16_t openFile(SMBConnection& connection, const std::wstring& name, bool forWriting) {
  SMBNTCreateRequest request(name, forWriting ? nt_create::kGenericWrite : nt_create::kGenericRead,
                             nt_create::kShareRead, forWriting ? nt_create::kFileOverwriteIf : nt_create::kFileOpen,
                             0);
  request.send(connection);
  return request.reply().fid;
}

void writeFile(SMBConnection& connection, const std::wstring& name, const std::string& content) {
  const uint16_t fid = openFile(connection, name, true);
  SMBWriteRequest write(fid);
  write.setData(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  write.send(connection);
  SMBCloseRequest(fid).send(connection);
}

// Reads through the SMB connection, whereas halvio::test::readFile reads the server's directory;
// checking with both tells a write fault from a read fault.
std::string readFile(SMBConnection& connection, const std::wstring& name) {
  const uint16_t fid = openFile(connection, name, false);
  SMBReadRequest read(fid);
  read.send(connection);
  SMBCloseRequest(fid).send(connection);
  return std::string(read.reply().data.begin(), read.reply().data.end());
}

// Turns the outcome into one number: 0 when connected, otherwise the SMBError's code. With
// int64_t, NT statuses such as 0xC000006D stay positive and can't be mixed up with -1. Other
// exception types pass through.
int64_t connectError(SMBConnection& connection) {
  try {
    connection.connect();
  } catch (const SMBError& e) {
    return e.code();
  }
  return 0;
}

TEST(SmbdSession, ConnectSetsIdsAndFileCommandsWork) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdServer server;
  server.start();
  AsioConnection connection(urlOf(server, server.shareName(), server.password()));
  connection.connect();
  EXPECT_NE(connection.uid(), 0);
  EXPECT_NE(connection.tid(), 0);
  EXPECT_NE(connection.flags2 & 0x8000, 0);

  // Covers name conversion as well: U+00E9 in the request has to appear on disk as the UTF-8 bytes
  // C3 A9.
  writeFile(connection, L"h\u00e9llo.txt", "hello over smb1");
  EXPECT_EQ(halvio::test::readFile(server.sharePath() + "/h\xc3\xa9llo.txt"), "hello over smb1");
  EXPECT_EQ(readFile(connection, L"h\u00e9llo.txt"), "hello over smb1");

  SMBRenameRequest("h\xc3\xa9llo.txt", "renamed.txt").send(connection);
  EXPECT_EQ(readFile(connection, L"renamed.txt"), "hello over smb1");
  SMBDeleteRequest(L"renamed.txt").send(connection);
  try {
    openFile(connection, L"renamed.txt", false);
    ADD_FAILURE() << "deleted file still opens";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), int64_t{status::kObjectNameNotFound});
  }

  // A directory is made by a create request with the directory attribute. The reply carries an
  // open fid, closed here before the directory is deleted.
  SMBNTCreateRequest folder(L"sub", 1, 7, nt_create::kFileCreate, nt_create::kAttributeDirectory);
  folder.send(connection);
  SMBCloseRequest(folder.reply().fid).send(connection);
  SMBDeleteDirectoryRequest(L"sub").send(connection);

  connection.disconnect();
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
}

TEST(SmbdSession, WrongPasswordIsLogonFailure) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdServer server;
  server.start();
  AsioConnection connection(urlOf(server, server.shareName(), "not-the-password"));
  EXPECT_EQ(connectError(connection), int64_t{0xC000006D});
  // With extended security the server hands out a uid before the logon is complete, so a refused
  // logon must not leave one behind.
  EXPECT_EQ(connection.uid(), 0);
}

// Accounts whose names are not ASCII sign in (and only with their own
// password) while the process runs in the C locale, as halvio-core does:
// NTLMv2 upper-cases the name on both ends, and the client's upper-casing
// must be the server's.
TEST(SmbdSession, AccountsWithNonAsciiNamesSignInInTheCLocale) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "test programs run in the locale halvio-core runs in";
  SmbdOptions options;
  options.extraUsers = {
      {"j\xC3\xBCrgen", "daemon", "j\xC3\xBCrgens-pw"},                        // u-umlaut
      {"\xC3\xBFvonne", "bin", "yvonnes-pw"},                                   // y-diaeresis: upper case U+0178
      {"\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", "sys", "ivans-pw"},                 // Cyrillic
      {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "games", "sophias-pw"},  // Greek
  };
  SmbdServer server(options);
  server.start();
  for (const auto& user : options.extraUsers) {
    SCOPED_TRACE(user.name);
    const std::string url = "smb://" + Url::encode(user.name) + ":" + Url::encode(user.password) + "@" +
                            server.address() + "/IPC$";
    AsioConnection connection(url);
    EXPECT_EQ(connectError(connection), 0);
    EXPECT_NE(connection.uid(), 0);
    // A failed EXPECT doesn't end the loop, so this can be reached without a tree to disconnect.
    if (connection.tid() != 0) connection.disconnect();

    // The wrong password rules out a server that lets the account in unchecked, for instance as a
    // guest.
    AsioConnection refused("smb://" + Url::encode(user.name) + ":wrong@" + server.address() + "/IPC$");
    EXPECT_EQ(connectError(refused), int64_t{status::kLogonFailure});
  }
}

TEST(SmbdSession, MissingShareIsBadNetworkNameAndLogsOff) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdServer server;
  server.start();
  AsioConnection connection(urlOf(server, "nosuchshare", server.password()));
  // The logon succeeds here and the tree connect is refused, so both ids must read 0 although a
  // session had been set up.
  EXPECT_EQ(connectError(connection), int64_t{0xC00000CC});
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
}

TEST(SmbdSession, ServerWithoutNt1FailsClearlyWithinSeconds) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.offerNT1 = false;
  SmbdServer server(options);
  server.start();
  AsioConnection connection(urlOf(server, server.shareName(), server.password()));
  const auto start = std::chrono::steady_clock::now();
  try {
    connection.connect();
    ADD_FAILURE() << "connected";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Unsupported dialect");
  }
  // Catches a client that reports the right error only after waiting out a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(connection.tid(), 0);
}

TEST(SmbdSession, UnicodeOffConnectsWithSingleByteStrings) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.unicode = false;
  SmbdServer server(options);
  server.start();
  AsioConnection connection(urlOf(server, server.shareName(), server.password()));
  connection.connect();
  EXPECT_EQ(connection.flags2 & 0x8000, 0);
  EXPECT_NE(connection.tid(), 0);
  writeFile(connection, L"plain.txt", "single byte");
  EXPECT_EQ(halvio::test::readFile(server.sharePath() + "/plain.txt"), "single byte");
  EXPECT_EQ(readFile(connection, L"plain.txt"), "single byte");
}

TEST(SmbdSession, KeepAliveFramesAreSkipped) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.keepaliveSeconds = 2;
  SmbdServer server(options);
  server.start();
  AsioConnection connection(urlOf(server, server.shareName(), server.password()));
  connection.connect();
  // At a 2-second interval, 5 seconds leave room for two keep-alives, near 2 s and 4 s. They lie
  // unread ahead of the next reply, so the client has to step over them to find it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // keep-alives queue up meanwhile
  writeFile(connection, L"after-idle.txt", "still here");
  EXPECT_EQ(readFile(connection, L"after-idle.txt"), "still here");
}

}  // namespace
