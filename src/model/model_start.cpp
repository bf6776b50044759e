// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key); nothing of ours is involved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <csignal>

#include <boost/bind/bind.hpp>

#include "model/device_connect.h"
#include "model/model.h"
#include "p2p/p2p_manager.h"
#include "platform/log.h"

void Model::start(ConnectionType_t type) {
  P2PManagerFactory factory = p2pManagerFactory();
  if (!m_p2p && factory) m_p2p = factory();
  if (!m_p2p) HALVIO_LOG("Model: no peer-to-peer manager; the tunnel stays off");
  m_connectionType.store(type);
  if (m_p2p) {
    using namespace boost::placeholders;
    m_cnLoginStarted = m_p2p->loginStarted.connect(boost::bind(&Model::onP2PLoginStarted, this, _1));
    m_cnLoginFinished = m_p2p->loginFinished.connect(boost::bind(&Model::onP2PLoginFinished, this, _1));
    m_cnLogoutStarted = m_p2p->logoutStarted.connect(boost::bind(&Model::onP2PLogoutStarted, this));
    m_cnLogoutFinished =
        m_p2p->logoutFinished.connect(boost::bind(&Model::onP2PLogoutFinished, this, _1));
    m_cnPeerDisconnected =
        m_p2p->peerDisconnected.connect(boost::bind(&Model::onPeerDisconnected, this, _1));
    m_cnSessionStopped = m_p2p->sessionStopped.connect(boost::bind(&Model::onP2PSessionStopped, this));
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Devices are connected through the Model from now on, and smb URLs reach
  // them through device connections.
  installDeviceConnect();
  setConnectionType(type);
}

