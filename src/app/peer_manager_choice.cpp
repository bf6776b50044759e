#include "app/peer_manager_choice.h"

#include "model/model.h"
#include "p2p/manager/p2p_manager_impl.h"
#include "p2p/standin_p2p_manager.h"

void installPeerManager(const CoreOptions& options) {
  if (!options.peerNetwork()) {
    installStandInP2PManager();
    return;
  }
  P2PManagerSettings peer;
  splitHostPort(options.peerControl, peer.control_host, peer.control_port);
  splitHostPort(options.peerEvents, peer.event_host, peer.event_port);
  splitHostPort(options.peerNotify, peer.notification_host, peer.notification_port);
  peer.directory_address = options.peerDirectory;
  peer.directory_ca_file = options.peerCa;
  Model::setP2PManagerFactory([peer]() -> P2PManager* { return new P2PManagerImpl(peer); });
}
