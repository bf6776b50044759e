#pragma once

#include "model/model.h"
#include "platform/reachability.h"

// The Model's connection type for the kind of network the platform reports:
// the application's reachability and halvio-core's default take it alike.
inline Model::ConnectionType_t connectionTypeOf(halvio::NetworkKind kind) {
  switch (kind) {
    case halvio::NetworkNone:
      return Model::ConnectionNone;
    case halvio::NetworkWiFi:
      return Model::ConnectionWiFi;
    case halvio::NetworkCellular:
      return Model::ConnectionCellular;
    default:
      return Model::ConnectionUnknown;
  }
}
