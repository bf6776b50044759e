#pragma once

#include "model/model.h"
#include "platform/reachability.h"

// Hands the platform's view of the network to the Model: each change the
// reachability reports becomes Model::setConnectionType on the reachability's
// own thread (the Model's reactions run there; in the offline view that may
// be a whole peer-network sign-in). Wired, Wi-Fi and an unknown way online
// arrive as Wi-Fi (2), a metered modem as cellular (3), no network as 1.
//
// The Model itself is started with the reachability's current kind
// (Model::start(reachability.current())) by whoever starts it.
//
// Lifetime: the feed stops the notifications (waiting for a running one) when
// it ends; the Model and the reachability must outlive it.
class ReachabilityFeed {
 public:
  ReachabilityFeed(halvio::Reachability& reachability, Model& model);
  ~ReachabilityFeed();
  ReachabilityFeed(const ReachabilityFeed&) = delete;
  ReachabilityFeed& operator=(const ReachabilityFeed&) = delete;

 private:
  halvio::Reachability& m_reachability;
};
