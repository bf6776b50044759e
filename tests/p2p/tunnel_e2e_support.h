#pragma once

// The whole tunnel end to end: a session started with p2p_start against the
// peer-network double, a link opened with p2p_open to the far-end node
// double, and the node bridging the link to a TAP device at 5.1.2.3 where
// real servers listen. The path of an SMB request:
//
//   SMB client -> descriptor switch -> lwIP (5.0.0.2) -> router -> encrypted
//   link -> peer node -> TAP -> kernel -> smbd bound to 5.1.2.3
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "doubles/peernet/peernet_double.h"
#include "doubles/peernet/peernet_node.h"
#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/router.h"
#include "p2p/session_test_support.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "smb/connection_factory.h"
#include "support/netns.h"

namespace halvio::test {

// The two kinds of link the tests take.
enum class E2eLink { kDirectTcp, kRelayedUdp };

inline const char* linkName(E2eLink link) { return link == E2eLink::kDirectTcp ? "direct TCP" : "relayed UDP"; }

class TunnelE2E : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "phone";
  static constexpr const char* kPassword = "secret";
  static constexpr const char* kNode = "X";
  static constexpr const char* kPhoneIp = "5.0.0.2";

  // Options of the node made by SetUp; a test may change them in its
  // constructor.
  PeernetNodeOptions node_options_;

  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    // The hello and the first frames may meet a loaded machine.
    p2p_timing().hello_timeout_ms = 3000;
    server_.addUser(kUser, sha1Hex(kPassword));
    server_.setTunnelAddress(kPhoneIp, "255.0.0.0");
    server_.setLineNotifier([this](const std::string&) { events_.sendEvents(); });
    node_ = std::make_unique<PeernetNode>(server_, node_options_);
    p2p_install_layers();
    context_ = p2p_new();
    ASSERT_EQ(0, p2p_init(context_));
    p2p_set_param_str("peer_host", "127.0.0.1");
    p2p_set_param_int("peer_port", server_.port());
    p2p_set_param_str("event_host", "127.0.0.1");
    p2p_set_param_int("event_port", events_.port());
    p2p_set_ctx_param_int(context_, "reuse_connection_method", 0);
    p2p_set_ctx_param_int(context_, "encryption", 1);
    ASSERT_EQ(0, p2p_start(context_, kUser, kPassword, SessionOwner::appOps(), &owner_, SessionOwner::adapterOps(),
                           &owner_));
    com_tobrant::setConnectionCreator(
        [](const std::string& url) { return com_tobrant::makeConnection(url, com_tobrant::Transport::Tunnel); });
    temp_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tunnel-e2e-%%%%%%%%");
    boost::filesystem::create_directories(temp_);
  }

  void TearDown() override {
    com_tobrant::setConnectionCreator({});
    if (smbd_) smbd_->stop();
    smbd_.reset();
    if (context_) {
      p2p_stop(context_);
      p2p_destroy(context_);
      delete context_;
      p2p_set_layers(nullptr);
      p2p_params_defaults();
    }
    node_.reset();
    boost::system::error_code ec;
    if (!temp_.empty()) boost::filesystem::remove_all(temp_, ec);
  }

  // Opens the link to the node: a TCP try that is not relayed (try 0), or
  // the relayed UDP try (4) alone. The opener's result.
  int open(E2eLink link, p2p_conn_info* info = nullptr) {
    p2p_set_ctx_param_int(context_, "connection_try_mask", link == E2eLink::kDirectTcp ? 0 : 0x06);
    return p2p_open(context_, kNode, nullptr, link == E2eLink::kDirectTcp ? 1 : 2, nullptr, nullptr, info);
  }
  int routes() const { return router_route_count(static_cast<p2p_router*>(context_->router)); }

  // smbd at the node's tunnel address, with a second share.
  void startSmbd() {
    SmbdOptions options;
    options.address = node_->tunnelAddress();
    options.extraShares.push_back({"Photos", {}, false, {}});
    smbd_ = std::make_unique<SmbdServer>(options);
    smbd_->start();
  }
  std::string url(const std::string& rest = "") const {
    return "smb://" + smbd_->user() + ":" + smbd_->password() + "@" + smbd_->address() + "/" + smbd_->shareName() +
           rest;
  }
  std::string local(const std::string& name) const { return (temp_ / name).string(); }

  SessionTimings timings_;
  PeernetLineDouble events_;  // before the server, whose notifier calls it
  PeernetControlDouble server_;
  SessionOwner owner_;
  std::unique_ptr<PeernetNode> node_;
  std::unique_ptr<SmbdServer> smbd_;
  p2p_context* context_ = nullptr;
  boost::filesystem::path temp_;
};



}  // namespace halvio::test
