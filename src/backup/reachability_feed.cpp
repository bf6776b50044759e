/*
 * Forwards network changes to the Model for as long as the feed exists.
 */
#include "backup/reachability_feed.h"

ReachabilityFeed::ReachabilityFeed(halvio::Reachability& reachability, Model& model)
    : m_reachability(reachability) {
  Model* target = &model;
  m_reachability.watch([target](halvio::NetworkKind kind) {
    // Converted by number, so both enums must keep matching values.
    target->setConnectionType(static_cast<Model::ConnectionType_t>(kind));
  });
}

ReachabilityFeed::~ReachabilityFeed() { m_reachability.watch(nullptr); }
