// The connect and disconnect sequences and the transport against the scripted
// SMB1 server: what a real smbd never sends (no extended security, 13-word
// NEGOTIATE replies, DOS errors, oplock breaks, bad and truncated messages,
// keep-alives, other frame types, stalls, closes in mid-reply, big frames).
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <chrono>

#include "doubles/smb1/smb1_double.h"
#include "smb/asio_connection.h"
#include "smb/negotiate.h"
#include "smb/ntlm.h"
#include "smb/read.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"
#include "smb_test_support.h"

using namespace com_tobrant;
using halvio::test::Smb1Double;
using halvio::test::commandsOf;
using halvio::test::connectScript;
using halvio::test::doubleChallengeBlob;
using halvio::test::kDoubleChallenge;
using halvio::test::kTid;
using halvio::test::kUid;
using halvio::test::oplockBreak;
using halvio::test::Smb1Step;
namespace smb1 = halvio::test::smb1;
using Then = Smb1Step::Then;

namespace {

// Fields of a received request.
uint8_t commandOf(const smb1::Bytes& m) { return m.at(4); }
// Offsets count from the 0xFF that opens the SMB header, without the four-byte NetBIOS prefix.
// Frames the double sends do carry that prefix, so positions in the two differ by four.
uint16_t flags2Of(const smb1::Bytes& m) { return smb1::get16(m, 10); }
uint16_t tidOf(const smb1::Bytes& m) { return smb1::get16(m, 24); }
uint16_t uidOf(const smb1::Bytes& m) { return smb1::get16(m, 28); }
uint8_t wordCountOf(const smb1::Bytes& m) { return m.at(32); }
// byteOffset counts bytes, not words, from the first parameter byte at 33: the eighth word is at
// 14.
uint16_t wordOf(const smb1::Bytes& m, std::size_t byteOffset) { return smb1::get16(m, 33 + byteOffset); }
// The data follows the words and its own two-byte count. With 12 words it starts at 33 + 24 + 2 =
// 59 and the count is read from 57. The count must fit the message, as the copy relies on it.
smb1::Bytes dataOf(const smb1::Bytes& m) {
  const std::size_t start = 33 + std::size_t(wordCountOf(m)) * 2 + 2;
  return smb1::Bytes(m.begin() + start, m.begin() + start + smb1::get16(m, start - 2));
}

// The indices into the received messages follow the wire order: NEGOTIATE, two SESSION_SETUPs,
// TREE_CONNECT. A client change that adds a message shifts the later ones.
TEST(DoubleConnect, ExtendedSecurityTwoExchangesThenTree) {
  Smb1Double server(connectScript());
  AsioConnection connection(server.url("docs", "alice", "secret"));
  connection.connect();
  EXPECT_EQ(connection.uid(), kUid);
  EXPECT_EQ(connection.tid(), kTid);
  EXPECT_EQ(connection.sessionKey(), 0x11223344u);

  const auto got = server.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(server.mismatch(), "");
  // 0xC841 holds 0x8000 (Unicode), 0x4000 (NT status codes) and 0x0800 (extended security), which
  // the other tests here see dropped one by one or kept alone.
  EXPECT_EQ(flags2Of(got[0]), 0xC841);
  // First set-up: 12 words, UID 0, an NTLMSSP NEGOTIATE blob.
  EXPECT_EQ(wordCountOf(got[1]), 12);
  EXPECT_EQ(uidOf(got[1]), 0);
  // An NTLMSSP message has its type as a 32-bit number after the eight-byte signature: 1 here, 3
  // for the AUTHENTICATE below.
  EXPECT_EQ(smb1::get32(dataOf(got[1]), 8), 1u);
  EXPECT_EQ(smb1::get32(got[1], 33 + 20), 0x8000C04Cu);  // capabilities
  // Second: the UID of the reply and an AUTHENTICATE blob.
  EXPECT_EQ(uidOf(got[2]), kUid);
  const smb1::Bytes setupData = dataOf(got[2]);
  // The word at byte 14 is the blob's length. The block is cut there because more strings may
  // follow the blob.
  const smb1::Bytes authenticate(setupData.begin(), setupData.begin() + wordOf(got[2], 14));
  EXPECT_EQ(smb1::get32(authenticate, 8), 3u);
  // Tree connect: \\127.0.0.1\docs in UTF-16 after the one-byte password.
  const smb1::Bytes tree = dataOf(got[3]);
  // The one-byte password also puts the path on an even offset, as UTF-16 needs: 33 + 4 words * 2
  // + 2 = 43, plus one is 44, so no pad byte comes between them.
  smb1::Bytes path = smb1::utf16le("\\\\127.0.0.1\\docs");
  EXPECT_EQ(smb1::Bytes(tree.begin() + 1, tree.begin() + 1 + path.size()), path);
  EXPECT_EQ(uidOf(got[3]), kUid);
  EXPECT_EQ(tidOf(got[3]), 0);

  connection.disconnect();
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
  // Taken again because the first copy was made before the disconnect and doesn't grow.
  const auto all = server.received();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(commandOf(all[4]), 0x71);
  EXPECT_EQ(tidOf(all[4]), kTid);
  EXPECT_EQ(flags2Of(all[4]), 0x4000);
  EXPECT_EQ(commandOf(all[5]), 0x74);
  // The tree is given up first, so the logoff carries no TID but still needs the UID it ends.
  EXPECT_EQ(tidOf(all[5]), 0);
  EXPECT_EQ(uidOf(all[5]), kUid);
  EXPECT_EQ(flags2Of(all[5]), 0x4000);
}

// A server short of memory for a moment (smbd answers STATUS_NO_MEMORY on a
// loaded machine) gets one more connection; a second such answer is the
// caller's error.
TEST(DoubleConnect, AServerShortOfMemoryIsTriedOnceMoreOnANewConnection) {
  struct Case {
    int shortAnswers;
    bool connects;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.shortAnswers);
    std::vector<Smb1Step> script;
    for (int i = 0; i < c.shortAnswers; ++i) {
      // Each short answer uses up one connection: a good NEGOTIATE, then the refusal with UID 0,
      // then the close that sends the client to a new socket.
      script.push_back({0x72, {smb1::negotiateReply({})}});
      script.push_back({0x73, {smb1::sessionSetupReply(status::kNoMemory, 0, {})}, Then::Close});
    }
    // The good sequence is added in both cases. With two short answers it stays unplayed, which
    // shows that the client gave up and not that the script ran out.
    for (const Smb1Step& step : connectScript()) script.push_back(step);
    Smb1Double server(script);
    AsioConnection connection(server.url());
    connection.setIoTimeout(std::chrono::milliseconds(5000));
    if (c.connects) {
      ASSERT_NO_THROW(connection.connect());
      EXPECT_EQ(connection.uid(), kUid);
      EXPECT_EQ(connection.tid(), kTid);
      connection.disconnect();
    } else {
      try {
        connection.connect();
        ADD_FAILURE() << "connected";
      } catch (const SMBError& e) {
        EXPECT_EQ(e.code(), static_cast<int64_t>(status::kNoMemory));
      }
      EXPECT_EQ(connection.uid(), 0);
    }
    // Two in both cases: one refusal and a success, or two refusals without a third try.
    EXPECT_EQ(server.connectionsAccepted(), 2);
  }
}

TEST(DoubleConnect, WithoutExtendedSecuritySendsLmv2AndNtlmv2NeverAnLmHash) {
  smb1::Negotiate negotiate;
  negotiate.extendedSecurity = false;
  // Against the 0x8000F3F9 of the next test, this lacks the top bit (extended security) and has
  // 0x0004 (Unicode).
  negotiate.capabilities = 0x0000F3FD;  // Unicode, no extended security
  negotiate.challenge = kDoubleChallenge;
  // One SESSION_SETUP is enough here, since the server's challenge already came in the NEGOTIATE
  // reply.
  Smb1Double server({{0x72, {smb1::negotiateReply(negotiate)}},
                     {0x73, {smb1::sessionSetupReply(0, kUid, {}, false)}},
                     {0x75, {smb1::treeConnectReply(kUid, kTid)}}});
  AsioConnection connection(server.url("docs", "alice", "secret"));
  connection.connect();
  EXPECT_EQ(connection.uid(), kUid);
  EXPECT_EQ(connection.tid(), kTid);
  EXPECT_EQ(connection.flags2 & 0x0800, 0);

  const auto got = server.received();
  ASSERT_GE(got.size(), 3u);
  const smb1::Bytes& setup = got[1];
  EXPECT_EQ(flags2Of(setup) & 0x0800, 0);
  ASSERT_EQ(wordCountOf(setup), 13);
  EXPECT_EQ(wordOf(setup, 14), 24);       // OEMPasswordLength
  EXPECT_EQ(wordOf(setup, 16), 16 + 32);  // UnicodePasswordLength: NTLMv2 without target info
  // In the 13-word form the capabilities sit at byte 22, not 20, because two password lengths
  // replace the single blob length.
  EXPECT_EQ(smb1::get32(setup, 33 + 22), 0xC04Cu);
  const smb1::Bytes data = dataOf(setup);
  // The client picks this challenge itself, so the test reads it back from the request: an LMv2
  // response is a 16-byte proof followed by the 8-byte client challenge.
  const security::Challenge clientChallenge = [&] {
    security::Challenge c;
    std::copy(data.begin() + 16, data.begin() + 24, c.begin());
    return c;
  }();
  // The hash covers the domain too. It must be the "?" the client uses when the URL names none, or
  // the proofs can't match.
  const auto key = security::ntlmv2Hash(smb1::utf16le("?"), L"alice", L"secret");
  const auto lmv2 = security::lmv2Response(key, clientChallenge, kDoubleChallenge);
  EXPECT_EQ(smb1::Bytes(data.begin(), data.begin() + 24), smb1::Bytes(lmv2.begin(), lmv2.end()));
  const auto lm = security::lmResponse("secret", kDoubleChallenge);
  // The old LM response depends on nothing but the password and the server's challenge, so it can
  // be worked out here and ruled out.
  EXPECT_NE(smb1::Bytes(data.begin(), data.begin() + 24), smb1::Bytes(lm.begin(), lm.end()));
}

TEST(DoubleConnect, ServerWithoutUnicodeGetsSingleByteStrings) {
  smb1::Negotiate negotiate;
  negotiate.capabilities = 0x8000F3F9;  // no Unicode
  Smb1Double server({{0x72, {smb1::negotiateReply(negotiate)}},
                     {0x73, {smb1::sessionSetupReply(status::kMoreProcessingRequired, kUid, doubleChallengeBlob())}},
                     {0x73, {smb1::sessionSetupReply(0, kUid, {})}},
                     {0x75, {smb1::treeConnectReply(kUid, kTid)}}});
  AsioConnection connection(server.url("docs"));
  connection.connect();
  const auto got = server.received();
  EXPECT_EQ(flags2Of(got[1]) & 0x8000, 0);
  // This is the 0x8000C04C of the Unicode case without 0x0004: the client must not claim what the
  // server lacks.
  EXPECT_EQ(smb1::get32(got[1], 33 + 20), 0x8000C048u);
  const smb1::Bytes tree = dataOf(got[3]);
  // A zero password byte, the path with its terminator, then the service name. The comparison
  // leaves out the last byte of the block, the terminator of the service.
  const std::string expected = std::string(1, '\0') + "\\\\127.0.0.1\\docs" + std::string(1, '\0') + "?????";
  EXPECT_EQ(std::string(tree.begin(), tree.end() - 1), expected);
}

// One scripted failure of connect(). A code of -1 is an error the client raises itself, -2 stands
// for a security_exception, which is matched by its text, and the others are codes from the
// server's reply.
struct Fault {
  const char* name;
  std::vector<Smb1Step> script;
  int64_t code;
  const char* text;
  std::vector<uint8_t> commandsSeen;  // what the client sent in all
};

// The position counts the four-byte NetBIOS prefix, so 5 is the 'S' of the magic. The frame is
// taken by value and the caller's stays as it was.
smb1::Bytes corrupt(smb1::Bytes frame, std::size_t pos, uint8_t value) {
  frame.at(pos) = value;
  return frame;
}

// A NetBIOS frame around the first n bytes of a message.
smb1::Bytes truncatedNegotiate(std::size_t n) {
  // The old prefix is dropped and a new one made for n bytes, so the transport gets a complete
  // frame and the parser has to notice the missing part. A 17-word reply has its header up to 32,
  // words up to 67 and data from 69, so 20, 50 and 75 cut into each in turn.
  smb1::Bytes whole = smb1::negotiateReply({});
  smb1::Bytes body(whole.begin() + 4, whole.begin() + 4 + n);
  return smb1::frame(body);
}

// The default mode 3 asks for no signing; 0x0F adds 0x04 (signing enabled) and 0x08 (signing
// required).
smb1::Bytes negotiateWith(uint8_t words, uint16_t dialect, uint8_t securityMode = 3) {
  smb1::Negotiate n;
  n.wordCount = words;
  n.dialectIndex = dialect;
  n.securityMode = securityMode;
  return smb1::negotiateReply(n);
}

std::vector<Fault> faults() {
  const auto negotiateOk = [] { return Smb1Step{0x72, {smb1::negotiateReply({})}}; };
  const auto setupMore = [] {
    return Smb1Step{0x73, {smb1::sessionSetupReply(status::kMoreProcessingRequired, kUid, doubleChallengeBlob())}};
  };
  // A closing 0x74 is expected once a reply has handed out a UID, even if the logon then fails;
  // DosClassError gets none and so sends none. Its code is the status field read as one
  // little-endian number: class 2 in the low byte and error 91 (0x5B) in the upper half give
  // 0x005B0002.
  return {
      {"ThirteenWordNegotiate", {{0x72, {negotiateWith(13, 0)}}}, -1, "Invalid packet", {0x72}},
      {"OtherDialect", {{0x72, {negotiateWith(1, 0xFFFF)}}}, -1, "Unsupported dialect", {0x72}},
      {"SigningRequired", {{0x72, {negotiateWith(17, 0, 0x0F)}}}, -1,
       "The server requires signed messages, which this client does not support", {0x72}},
      {"BadMagic", {{0x72, {corrupt(smb1::negotiateReply({}), 5, 'X')}}}, -1, "Invalid packet", {0x72}},
      {"ReplyToWrongCommand", {{0x72, {smb1::emptyReply(0x73)}}}, -1, "Unexpected packet", {0x72}},
      {"TruncatedHeader", {{0x72, {truncatedNegotiate(20)}}}, -1, "Invalid packet", {0x72}},
      {"TruncatedWords", {{0x72, {truncatedNegotiate(50)}}}, -1, "Invalid packet", {0x72}},
      {"TruncatedData", {{0x72, {truncatedNegotiate(75)}}}, -1, "Invalid packet", {0x72}},
      {"OtherFrameType", {{0x72, {smb1::frame({0, 0, 0}, 0x81)}}}, -1, "Unsupported NBT header", {0x72}},
      {"WrongPassword",
       {negotiateOk(), setupMore(), {0x73, {smb1::emptyReply(0x73, status::kLogonFailure, kUid)}}},
       0xC000006D, "Logon failure", {0x72, 0x73, 0x73, 0x74}},
      {"MissingShare",
       {negotiateOk(), setupMore(), {0x73, {smb1::sessionSetupReply(0, kUid, {})}},
        {0x75, {smb1::emptyReply(0x75, status::kBadNetworkName, kUid)}}},
       0xC00000CC, "Bad network name", {0x72, 0x73, 0x73, 0x75, 0x74}},
      {"DosClassError", {negotiateOk(), {0x73, {smb1::dosErrorReply(0x73, 2, 91)}}}, 0x005B0002, "Bad User Id",
       {0x72, 0x73}},
      {"ChallengeNotNtlmssp",
       {negotiateOk(), {0x73, {smb1::sessionSetupReply(status::kMoreProcessingRequired, kUid, {'x', 'y'})}}},
       -2, "Unsupported SSP", {0x72, 0x73, 0x74}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Fault;
// without it a failure prints raw bytes.
void PrintTo(const Fault& c, std::ostream* out) { *out << c.name; }

class DoubleFault : public ::testing::TestWithParam<Fault> {};

TEST_P(DoubleFault, GivesAClearErrorAndLeavesNoSession) {
  const Fault& fault = GetParam();
  Smb1Double server(fault.script);
  AsioConnection connection(server.url());
  connection.setIoTimeout(std::chrono::milliseconds(2000));
  try {
    connection.connect();
    ADD_FAILURE() << "connected";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), fault.code);
    EXPECT_EQ(std::string(e.what()), fault.text);
  } catch (const security::security_exception& e) {
    EXPECT_EQ(fault.code, -2);
    EXPECT_EQ(std::string(e.what()), fault.text);
  }
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
  // Checked last, as it includes the logoff sent while connect() was failing.
  EXPECT_EQ(commandsOf(server.received()), fault.commandsSeen);
}

INSTANTIATE_TEST_SUITE_P(Faults, DoubleFault, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& p) { return std::string(p.param.name); });

TEST(DoubleTransport, KeepAlivesAndOplockBreaksBeforeRepliesAreSkipped) {
  std::vector<Smb1Step> script = connectScript();
  // The extra frames go in front, so the real reply is still the last one sent for its step.
  script[0].send.insert(script[0].send.begin(), {smb1::keepAlive(), smb1::keepAlive(), oplockBreak()});
  script[3].send.insert(script[3].send.begin(), {oplockBreak(), smb1::keepAlive()});
  Smb1Double server(script);
  AsioConnection connection(server.url());
  connection.connect();
  EXPECT_EQ(connection.tid(), kTid);
  EXPECT_EQ(server.received().size(), 4u);  // nothing answered to the breaks
}

std::vector<Smb1Step> scriptThen(const Smb1Step& last) {
  std::vector<Smb1Step> script = connectScript();
  script.push_back(last);
  return script;
}

TEST(DoubleTransport, StalledPeerFailsAfterTheTimeOutAndResetsTheIds) {
  Smb1Double server(scriptThen({0x2E, {}, Then::Stall}));
  AsioConnection connection(server.url());
  // The limit is set before connect() but meant for the read. The lower bound below is 700 and not
  // 800 to leave room for timer slack, and the upper one catches a wait that ignores the limit.
  connection.setIoTimeout(std::chrono::milliseconds(800));
  connection.connect();
  SMBReadRequest request(1);
  const auto start = std::chrono::steady_clock::now();
  try {
    request.send(connection);
    ADD_FAILURE() << "no time-out";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::timed_out);
    // rfind with position 0 tests for a prefix: what() begins with the name of the operation that
    // failed.
    EXPECT_EQ(std::string(e.what()).rfind("read", 0), 0u) << e.what();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(700));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
  EXPECT_EQ(connection.sessionKey(), 0u);
}

TEST(DoubleTransport, StallDuringNegotiateEndsConnect) {
  Smb1Double server({{0x72, {}, Then::Stall}});
  AsioConnection connection(server.url());
  connection.setIoTimeout(std::chrono::milliseconds(500));
  EXPECT_THROW(connection.connect(), boost::system::system_error);
  EXPECT_EQ(connection.tid(), 0);
}

TEST(DoubleTransport, PeerClosingInMidReplyResetsTheIdsAndNextConnectWorks) {
  // The prefix still announces the full length, but only 26 bytes of the body follow its 4, so the
  // client is left waiting when the close comes.
  smb1::Bytes half = smb1::negotiateReply({});
  half.resize(30);
  std::vector<Smb1Step> script = scriptThen({0x2E, {half}, Then::Close});
  // These steps serve the second connection, after the close has ended the first.
  for (const Smb1Step& step : connectScript()) script.push_back(step);
  Smb1Double server(script);
  AsioConnection connection(server.url());
  connection.connect();
  SMBReadRequest request(1);
  try {
    request.send(connection);
    ADD_FAILURE() << "no error";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("read", 0), 0u) << e.what();
  }
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
  connection.connect();  // a fresh socket and session
  EXPECT_EQ(connection.tid(), kTid);
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST(DoubleTransport, FrameOver64KiBIsReadWhole) {
  smb1::Bytes data(100000);
  // 251 doesn't divide the powers of two, so a block lost or repeated at such a boundary shows:
  // the byte 65536 further on differs by 25.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  smb1::Header h;
  h.command = 0x2E;
  smb1::Bytes words(24, 0);
  words[0] = 0xFF;
  // The length is split: 100000 is 0x186A0, so bytes 10 and 11 hold 0xA0 and 0x86, and byte 14
  // holds the 1 that stands for 65536.
  words[10] = data.size() & 0xFF;
  words[11] = (data.size() >> 8) & 0xFF;
  words[12] = 60;  // 32 + 1 + 24 + 2 + pad
  words[14] = static_cast<uint8_t>(data.size() >> 16);
  smb1::Bytes bytes = {0};
  bytes.insert(bytes.end(), data.begin(), data.end());
  smb1::Bytes message = smb1::message(h, words, {});
  // Removes the zero ByteCount written for the empty data, so that the truncated one can take its
  // place: 100001 becomes 34465.
  message.resize(message.size() - 2);
  smb1::put16(message, static_cast<uint16_t>(bytes.size()));  // 16-bit ByteCount, truncated
  smb1::putBytes(message, bytes);
  Smb1Double server(scriptThen({0x2E, {smb1::frame(message)}}));
  AsioConnection connection(server.url());
  connection.connect();
  SMBReadRequest request(1);
  request.setLargeRead(true);
  request.send(connection);
  EXPECT_EQ(request.reply().data, data);
}

// A frame announcing more than any reply the client asks for is refused
// before its body is read, and the connection, now out of step, is closed.
TEST(DoubleTransport, FrameLongerThanAnyReplyAskedForDropsTheConnection) {
  // The prefix announces 16777215 bytes but five follow, and then the peer stalls. A client that
  // waited for the body would end in a time-out, not in the SMBError expected below.
  const smb1::Bytes huge = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'S', 'M', 'B', 0x2E};
  std::vector<Smb1Step> script = scriptThen({0x2E, {huge}, Then::Stall});
  Smb1Double server(script);
  AsioConnection connection(server.url());
  connection.setIoTimeout(std::chrono::milliseconds(2000));
  connection.connect();
  SMBReadRequest request(1);
  try {
    request.send(connection);
    ADD_FAILURE() << "no error";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Invalid packet");
  }
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
}

// The peer closing after each step of the connect sequence in turn: every
// cut gives an error, leaves no ids behind, and a later connect succeeds.
TEST(DoubleTransport, CloseAfterEachStepOfConnect) {
  const std::vector<Smb1Step> happy = connectScript();
  for (std::size_t cut = 0; cut < happy.size(); ++cut) {
    std::vector<Smb1Step> script(happy.begin(), happy.begin() + static_cast<std::ptrdiff_t>(cut));
    // For a cut of 2, two steps are answered, the third request is met with a close, and the full
    // sequence after it serves the second connect().
    script.push_back({happy[cut].expect, {}, Then::Close});
    script.insert(script.end(), happy.begin(), happy.end());
    Smb1Double server(script);
    AsioConnection connection(server.url());
    connection.setIoTimeout(std::chrono::milliseconds(2000));
    // Any exception will do, since what the client sees of a close can differ from step to step.
    EXPECT_ANY_THROW(connection.connect()) << "cut at " << cut;
    EXPECT_EQ(connection.uid(), 0) << cut;
    EXPECT_EQ(connection.tid(), 0) << cut;
    connection.connect();
    EXPECT_EQ(connection.tid(), kTid) << cut;
  }
}

}  // namespace
