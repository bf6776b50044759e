// A peer connection's record: statuses only rise, the first error is kept,
// the callbacks see each change, and the predicates the tries and the server
// commands wait on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/core/p2p_conn.h"

namespace {

// Collects the text of each callback in the order it arrives, so a test can compare a whole
// sequence of calls at once. The fixture hands its address to the record as the owner, the
// callbacks in the table below cast it back and append to it, and the tests drive the record
// through the p2pconn functions. Each test gets a new fixture, so no calls carry over.
struct Seen {
  std::vector<std::string> calls;
};

// The callbacks capture nothing and reach the recorder only through owner, so a record using this
// table must have a Seen as its owner.
const p2p_conn_ops kConnOps = [] {
  p2p_conn_ops ops;
  ops.on_status = [](const char* peer, void* owner) {
    static_cast<Seen*>(owner)->calls.push_back(std::string("status ") + peer);
  };
  ops.on_connected = [](const char* peer, void* owner) {
    static_cast<Seen*>(owner)->calls.push_back(std::string("connected ") + peer);
  };
  ops.on_error = [](const char*, int, int code, const char* text, void* owner) {
    // A null text is replaced because appending a null pointer to a std::string is undefined.
    static_cast<Seen*>(owner)->calls.push_back("error " + std::to_string(code) + " " + (text ? text : "(null)"));
  };
  return ops;
}();

class ConnRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.peer = "dev";
    record_.conn_ops = &kConnOps;
    record_.owner = &seen_;
  }
  p2pconn record_;
  Seen seen_;
};

TEST_F(ConnRecordTest, StatusesOnlyRiseAndMoveThePhase) {
  record_.phase = P2P_PHASE_REQUESTED;
  // A non-zero wait is set first so that the reset to 0 on reaching status 7 can be seen.
  record_.wait_ms = 700;
  p2pconn_set_status(&record_, 5);
  p2pconn_set_status(&record_, 2);  // lower: ignored, no callback
  EXPECT_EQ(5, record_.status);
  EXPECT_EQ(P2P_PHASE_REQUESTED, record_.phase);
  p2pconn_set_status(&record_, 7);
  EXPECT_EQ(P2P_PHASE_READY, record_.phase);
  EXPECT_EQ(0, record_.wait_ms);
  p2pconn_set_status(&record_, 16);
  EXPECT_EQ(P2P_PHASE_CONNECTED, record_.phase);
  // Statuses 5, 7 and 16 give one status call each and the ignored 2 gives none; at 16 the status
  // call comes before the connected call.
  EXPECT_EQ((std::vector<std::string>{"status dev", "status dev", "status dev", "connected dev"}), seen_.calls);
}

TEST_F(ConnRecordTest, TheFirstErrorIsKept) {
  p2pconn_set_error(&record_, P2P_ERR_REJECTED, "no thanks");
  p2pconn_set_error(&record_, P2P_ERR_SERVER_CONNECT_ERROR, "later");
  EXPECT_TRUE(record_.error);
  EXPECT_EQ(52, record_.error_code);
  EXPECT_EQ("no thanks", record_.error_text);
  EXPECT_EQ((std::vector<std::string>{"error 52 no thanks"}), seen_.calls);

  // This record bypasses the fixture's setup, so it has no recorder, and its error code must still
  // be -2 after the call.
  p2pconn closing;
  closing.closing = true;
  p2pconn_set_error(&closing, P2P_ERR_HELLO, nullptr);
  EXPECT_FALSE(closing.error);  // a closing record takes no error
  EXPECT_EQ(-2, closing.error_code);
}

TEST_F(ConnRecordTest, PredicatesOfPhaseStatusAndFlags) {
  struct Case {
    const char* name;
    int phase;
    int status;
    // At most one flag is set per row. The rows show that negotiating ignores the flags: phase 2
    // with status 5 and busy still negotiates, but is no longer pending and takes no error.
    const char* flag;  // null, "error", "closing", "busy", "reverse", "retry"
    bool pending, negotiating, accepts_error;
  };
  const Case cases[] = {
      {"initial", 0, 0, nullptr, false, false, false},
      {"requested, back-off", 2, 0, nullptr, false, false, true},
      {"requested, ports", 2, 1, nullptr, true, true, true},
      {"requested, answered", 2, 5, nullptr, true, true, true},
      {"ready", 3, 7, nullptr, true, false, true},
      {"connected", 4, 16, nullptr, false, false, false},
      {"ready with an error", 3, 7, "error", false, false, false},
      {"requested while closing", 2, 2, "closing", false, true, false},
      {"busy", 2, 5, "busy", false, true, false},
      {"reverse", 2, 5, "reverse", false, true, false},
      {"retry", 3, 8, "retry", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record per row keeps a flag from leaking into the next case.
    p2pconn record;
    record.phase = c.phase;
    record.status = c.status;
    const std::string flag = c.flag ? c.flag : "";
    record.error = flag == "error";
    record.closing = flag == "closing";
    record.busy = flag == "busy";
    record.reverse = flag == "reverse";
    record.retry = flag == "retry";
    // Each of the five flags alone counts as failed, not just error.
    EXPECT_EQ(!flag.empty(), p2pconn_failed(&record));
    EXPECT_EQ(c.pending, p2pconn_pending(&record));
    EXPECT_EQ(c.negotiating, p2pconn_negotiating(&record));
    EXPECT_EQ(c.accepts_error, p2pconn_accepts_error(&record));
  }
}

// A null try or direction matches any value, while an empty string does not. The number must agree
// as text, so "04711" fails against "4711".
TEST_F(ConnRecordTest, ACommandMatchesByNumberTryAndDirection) {
  record_.nconn = "4711";
  record_.conn_try = 4;
  record_.dir = 1;
  struct Case {
    const char* connection;
    const char* conn_try;
    const char* dir;
    bool matches;
  };
  const Case cases[] = {
      {"4711", nullptr, nullptr, true}, {"4711", "4", "1", true},  {"4711", "4", nullptr, true},
      {"4712", nullptr, nullptr, false}, {"4711", "3", "1", false}, {"4711", "4", "0", false},
      {"04711", nullptr, nullptr, false}, {"4711x", nullptr, nullptr, false}, {"", nullptr, nullptr, false},
      {nullptr, nullptr, nullptr, false}, {"4711", "", nullptr, false},     {"4711", "4", "-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connection ? c.connection : "(null)") + " " + (c.conn_try ? c.conn_try : "-") + " " +
                 (c.dir ? c.dir : "-"));
    EXPECT_EQ(c.matches, p2pconn_matches(&record_, c.connection, c.conn_try, c.dir));
  }
  p2pconn fresh;  // no number yet: nothing matches
  EXPECT_FALSE(p2pconn_matches(&fresh, "0", nullptr, nullptr));
}

}  // namespace
