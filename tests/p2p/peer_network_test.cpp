// The records of peer networks and members, and the peer-connection module's
// bookkeeping at login, disconnect and logout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "p2p/core/p2p_network.h"
#include "p2p/core/peerconn.h"

namespace {

// Tests who owns what among networks, members, sessions and pending blocks, and the life cycle of
// the peer-connection module. Text blocks come from malloc and are handed to lists whose owner
// frees them, so several tests have no direct check and rely on ASan to report a leak or a double
// free. The module is a single process-wide instance: it is started with an owner, stopped in two
// steps and cleaned up, and until the cleanup it refuses any other owner.
void* block(const char* text) {
  void* data = std::malloc(std::strlen(text) + 1);
  std::memcpy(data, text, std::strlen(text) + 1);
  return data;
}

int count(p2p_list* list) {
  int n = 0;
  for (p2p_list_node* node = list->head; node != nullptr; node = node->next) ++n;
  return n;
}

TEST(PeerNetworkRecords, NewRecordsStartEmpty) {
  p2p_network* network = p2p_network_new();
  EXPECT_EQ(0, network->id);
  EXPECT_EQ(0, network->kind);
  EXPECT_TRUE(network->name.empty());
  EXPECT_EQ(0, network->flags);
  // A new record has its lists allocated but empty, so callers can append without checking for
  // null.
  for (p2p_list* list : {network->members, network->spare_list_1, network->spare_list_2}) {
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list->head);
  }
  p2p_member* member = p2p_member_new(network);
  EXPECT_EQ(network, member->network);
  EXPECT_TRUE(member->username.empty());
  EXPECT_TRUE(member->local_ip.empty());
  EXPECT_EQ(0, member->status);
  EXPECT_EQ(0, member->open_count);
  EXPECT_EQ(nullptr, member->sessions->head);
  EXPECT_EQ(nullptr, member->pending->head);
  // Both locks are recursive: the manager may take member_lock again while holding it.
  {
    // try_lock on the same thread succeeds because the mutex is recursive. Each successful lock
    // needs its own unlock; the guard releases the outer one.
    std::lock_guard<std::recursive_mutex> outer(member->member_lock);
    EXPECT_TRUE(member->member_lock.try_lock());
    member->member_lock.unlock();
  }
  EXPECT_TRUE(member->spare_lock.try_lock());
  EXPECT_TRUE(member->spare_lock.try_lock());
  // Two locks, two unlocks: the mutex must be free again before p2p_network_free destroys it with
  // the member.
  member->spare_lock.unlock();
  member->spare_lock.unlock();
  // p2p_member_new sets just the back pointer. The network owns the member, and frees it, once it
  // is in this list.
  list_append(network->members, member);
  p2p_network_free(network);  // frees the member too (ASan reports a leak or a double free)
}

TEST(PeerNetworkRecords, MemberFreeReleasesOnlyWhatExists) {
  p2p_network* network = p2p_network_new();
  // Never set local_ip, no sessions, no pending blocks.
  p2p_member* bare = p2p_member_new(network);
  // This member was never appended to the network, so it is freed on its own and p2p_network_free
  // below does not meet it again.
  p2p_member_free(bare);
  p2p_member_free(nullptr);

  // Sessions with blocks; the data of a type-1 entry is owned, that of any
  // other type is not (it stays the caller's).
  p2p_member* member = p2p_member_new(network);
  member->username = "nas_1";
  member->local_ip = "5.1.2.3";
  auto* owned = new p2p_member_session{"owned", 1, list_new(), block("data")};
  list_append(owned->blocks, block("b1"));
  list_append(owned->blocks, block("b2"));
  // An array on the stack: freeing it by mistake would be an invalid free that ASan reports.
  char borrowed[] = "not the session's";
  auto* other = new p2p_member_session{"other", 2, list_new(), borrowed};
  list_append(member->sessions, owned);
  list_append(member->sessions, other);
  list_append(member->pending, block("p1"));
  // Takes the sessions, their block lists and the pending block along, so nothing allocated above
  // is freed by hand.
  p2p_member_free(member);
  EXPECT_STREQ("not the session's", borrowed);
  p2p_network_free(network);
}

// The networks hold 0, 1 and 2 members, so an empty member list is covered too. A passing run
// means that ASan found nothing to report.
TEST(PeerNetworkRecords, NetworkListFreeTakesEveryNetworkAndMember) {
  p2p_list* networks = list_new();
  for (int n = 0; n < 3; ++n) {
    p2p_network* network = p2p_network_new();
    network->id = n;
    for (int m = 0; m < n; ++m) list_append(network->members, p2p_member_new(network));
    list_append(networks, network);
  }
  p2p_network_list_free(networks);
  p2p_network_list_free(nullptr);
}

class PeerConnModule : public ::testing::Test {
 protected:
  // Runs the whole stop sequence after every test, also when the test has already stopped and
  // cleaned up the module, so the calls must cope with a module that is not running. Without the
  // cleanup the old owner would stay registered and the next test's init could be refused.
  void TearDown() override {
    peerconn_stop(peerconn_stop_mode::disconnect_members);
    peerconn_stop(peerconn_stop_mode::close_sessions);
    peerconn_cleanup();
  }
};

TEST_F(PeerConnModule, DisconnectEmptiesPendingAndReturnsAtOnce) {
  ASSERT_EQ(0, peerconn_init(nullptr, nullptr));
  p2p_network* network = p2p_network_new();
  p2p_member* member = p2p_member_new(network);
  member->username = "nas_1";
  // A non-zero count makes it visible if a disconnect changed it.
  member->open_count = 2;

  // Empty pending: nothing changes.
  peerconn_disconnect(member);
  EXPECT_EQ(nullptr, member->pending->head);
  EXPECT_EQ(2, member->open_count);
  EXPECT_EQ("nas_1", member->username);

  list_append(member->pending, block("one"));
  list_append(member->pending, block("two"));
  ASSERT_EQ(2, count(member->pending));
  peerconn_disconnect(member);  // the blocks are freed: ASan would report them otherwise
  EXPECT_EQ(0, count(member->pending));
  EXPECT_EQ(2, member->open_count) << "the count is the manager's";
  peerconn_disconnect(nullptr);
  // The member was not put into the network's list, so both are freed separately.
  p2p_member_free(member);
  p2p_network_free(network);
}

TEST_F(PeerConnModule, SendChangedLeavesEverythingUnchanged) {
  int calls = 0;
  peerconn_ops ops;
  // The callback counts through the owner pointer given to peerconn_init, so calls stays 0 unless
  // the module reports a time-out.
  ops.on_disconnect_timeout = [](p2p_member*, void* owner) { ++*static_cast<int*>(owner); };
  ASSERT_EQ(0, peerconn_init(&ops, &calls));
  p2p_network* network = p2p_network_new();
  network->id = 42;
  p2p_member* member = p2p_member_new(network);
  member->username = "nas_1";
  list_append(network->members, member);
  list_append(member->pending, block("kept"));
  peerconn_send_changed(42, "nas_1");
  // An unknown network and a null name must be accepted as quietly as the matching pair above.
  peerconn_send_changed(-1, "");
  peerconn_send_changed(0, nullptr);
  EXPECT_EQ(1, count(member->pending));
  EXPECT_EQ(1, count(network->members));
  EXPECT_TRUE(peerconn_started());
  EXPECT_FALSE(peerconn_stopping());
  EXPECT_EQ(0, calls);
  p2p_network_free(network);
}

TEST_F(PeerConnModule, AnotherOwnerIsRefusedUntilCleanup) {
  // The module tells owners apart by address; the values of these two are never used.
  int first = 0;
  int second = 0;
  peerconn_ops ops;
  ops.on_disconnect_timeout = [](p2p_member*, void*) {};
  ASSERT_EQ(0, peerconn_init(&ops, &first));
  EXPECT_EQ(-1, peerconn_init(nullptr, &second));
  // A null owner counts as a different owner as well, so it is refused while first holds the
  // module.
  EXPECT_EQ(-1, peerconn_init(nullptr, nullptr));
  EXPECT_EQ(0, peerconn_init(&ops, &first)) << "its own owner may start it again";
  peerconn_stop(peerconn_stop_mode::disconnect_members);
  EXPECT_EQ(-1, peerconn_init(nullptr, &second)) << "stopped is not cleaned up";
  peerconn_stop(peerconn_stop_mode::close_sessions);
  peerconn_cleanup();
  // The cleanup, not either of the stops, gives up the owner.
  EXPECT_EQ(0, peerconn_init(nullptr, &second));
  EXPECT_TRUE(peerconn_started());
}

// The second round shows that the cleanup also resets the stopping flag, as a new init must report
// started and not stopping.
TEST_F(PeerConnModule, StopBothWaysThenCleanupAndStartAgain) {
  for (int login = 0; login < 2; ++login) {
    SCOPED_TRACE(login);
    EXPECT_FALSE(peerconn_started());
    ASSERT_EQ(0, peerconn_init(nullptr, nullptr));
    EXPECT_TRUE(peerconn_started());
    EXPECT_FALSE(peerconn_stopping());
    peerconn_stop(peerconn_stop_mode::disconnect_members);
    EXPECT_TRUE(peerconn_stopping());
    peerconn_stop(peerconn_stop_mode::close_sessions);
    peerconn_cleanup();
    EXPECT_FALSE(peerconn_started());
  }
}

}  // namespace
