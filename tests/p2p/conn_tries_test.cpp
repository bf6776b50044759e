// The tries of a peer connection: which tries an open runs for each method
// family and option, the kind of each try, and the connection spec.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/core/p2p_conn_tries.h"
#include "p2p/core/p2p_context.h"
#include "p2p/util/proxy.h"

namespace {
// The tries as a context computes them, without a connection. Its own
// namespace: conn_open_test.cpp has a fixture of the same test suite name
// (the tries as an open runs them), and the test names stay.
namespace context_tries {

// The tries an open that fails every try goes through: the first supported
// try, then the next supported one after each.
std::vector<int> triesOf(p2p_context* context, int family, bool response = false) {
  std::vector<int> tries;
  for (int t = p2p_next_try(context, 0, response, family); t < P2P_TRY_COUNT;
       t = p2p_next_try(context, t + 1, response, family))
    tries.push_back(t);
  return tries;
}

class ConnTriesTest : public ::testing::Test {
 protected:
  void TearDown() override { proxy_set_in_use(false); }
  std::unique_ptr<p2p_context> context_{p2p_new()};
};

TEST_F(ConnTriesTest, TriesOfEachFamily) {
  struct Case {
    const char* name;
    int family;
    int method_type;  // "connection_method_type"
    int try_mask;     // "connection_try_mask"
    bool proxy;
    std::vector<int> tries;
  };
  const Case cases[] = {
      {"family 2", 2, 0, 0, false, {1, 2, 4, 6, 7}},
      {"family 1", 1, 0, 0, false, {0, 2, 3, 5, 7}},
      {"family 0 takes the method type 2", 0, 2, 0, false, {1, 2, 4, 6, 7}},
      {"family 0 takes the method type 1", 0, 1, 0, false, {0, 2, 3, 5, 7}},
      {"family 0 with method type 0: every try", 0, 0, 0, false, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"the option's mask adds to the family's", 2, 0, 0x04, false, {1, 4, 6, 7}},
      {"a mask of every try leaves none", 2, 0, 0xFF, false, {}},
      {"a proxy keeps the tries it can carry", 2, 0, 0, true, {2, 4, 6, 7}},
      {"a proxy with family 1", 1, 0, 0, true, {2, 5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_->options.connection_method_type = c.method_type;
    context_->options.connection_try_mask = c.try_mask;
    proxy_set_in_use(c.proxy);
    EXPECT_EQ(c.tries, triesOf(context_.get(), c.family));
  }
}

TEST_F(ConnTriesTest, AResponseKeepsTheTriesAProxyWouldSkip) {
  proxy_set_in_use(true);
  EXPECT_EQ(1, p2p_next_try(context_.get(), 1, true, 2));
  EXPECT_EQ(2, p2p_next_try(context_.get(), 1, false, 2));
  // Try 7 asked for by itself stays, whatever the mask.
  context_->options.connection_try_mask = 0xFF;
  EXPECT_EQ(7, p2p_next_try(context_.get(), 7, false, 2));
  EXPECT_EQ(8, p2p_next_try(context_.get(), 0, true, 2));
}

TEST_F(ConnTriesTest, KindOfEachTry) {
  struct Case {
    int conn_try;
    bool prefer_lan;
    int method_type;
    int transport;
    bool direct;
    bool relayed;
    int method;
    const char* words;  // direction 0
  };
  const Case cases[] = {
      {0, false, 0, P2P_TCP, false, false, 0, "TCP WAN forward"},
      {0, true, 0, P2P_TCP, true, false, 2, "TCP LAN forward"},
      {1, false, 0, P2P_UDP, false, false, 1, "UDP WAN forward"},
      {1, true, 0, P2P_UDP, false, false, 1, "UDP WAN forward"},
      {1, true, 2, P2P_UDP, true, false, 2, "UDP LAN forward"},
      {2, false, 0, P2P_TCP, true, false, 2, "TCP LAN forward"},
      {2, false, 2, P2P_UDP, true, false, 2, "UDP LAN forward"},
      {2, true, 0, P2P_TCP, false, false, 0, "TCP WAN forward"},
      {2, true, 2, P2P_UDP, false, false, 1, "UDP WAN forward"},
      {3, true, 0, P2P_TCP, false, false, 3, "TCP WAN forward"},
      {4, false, 0, P2P_UDP, false, true, 4, "UDP relayed forward"},
      {5, false, 0, P2P_TCP, false, true, 5, "TCP relayed forward"},
      {6, true, 2, P2P_UDP, false, true, 4, "UDP relayed forward"},
      {7, true, 2, P2P_TCP, false, true, 5, "TCP relayed forward"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.conn_try) + " lan " + std::to_string(c.prefer_lan) + " type " +
                 std::to_string(c.method_type));
    context_->options.pref_lan_conn_method = c.prefer_lan ? 1 : 0;
    context_->options.connection_method_type = c.method_type;
    const p2p_try_kind kind = p2p_try_kind_of(context_.get(), c.conn_try);
    EXPECT_EQ(c.transport, kind.transport);
    EXPECT_EQ(c.direct, kind.direct);
    EXPECT_EQ(c.relayed, kind.relayed);
    EXPECT_EQ(c.method, kind.method);
    EXPECT_EQ(c.words, p2p_try_words(context_.get(), c.conn_try, 0));
  }
  EXPECT_EQ("TCP relayed reverse", p2p_try_words(context_.get(), 5, 1));
}

TEST(ConnSpec, TextAndParse) {
  const p2p_conn_spec spec{"123456", 4, 1, 1};
  EXPECT_EQ("123456#4#1#1", p2p_conn_spec_text(spec));
  const auto back = p2p_conn_spec_parse("123456#4#1#1");
  ASSERT_TRUE(back);
  EXPECT_EQ("123456", back->connection);
  EXPECT_EQ(4, back->conn_try);
  EXPECT_EQ(1, back->dir);
  EXPECT_EQ(1, back->transport);
  for (const char* bad : {"", "123#4#1", "123#4#1#1#1", "#4#1#1", "12a#4#1#1", "123#8#1#1", "123#4#2#1",
                          "123#4#1#2", "123#-1#1#1", "123#44#1#1", "12345678901234567890#1#0#0", "123# 4#1#1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(p2p_conn_spec_parse(bad));
  }
}

}  // namespace context_tries
}  // namespace
