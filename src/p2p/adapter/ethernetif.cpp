#include "p2p/adapter/ethernetif.h"

#include <lwip/etharp.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <netif/ethernet.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "p2p/adapter/lwip_stack.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/ack_thinning.h"

std::atomic<std::uint64_t> ethernetif_dropped_to_tunnel{0};
std::atomic<std::uint64_t> ethernetif_dropped_to_stack{0};
std::atomic<std::uint64_t> ethernetif_discarded_type{0};
std::atomic<std::uint64_t> ethernetif_thinned_acks{0};

namespace {

std::uint8_t g_mac[6];

std::uint16_t frameEtherType(pbuf* p) {
  std::uint8_t type[2];
  if (p->tot_len < 14 || pbuf_copy_partial(p, type, 2, 12) != 2) return 0;
  return static_cast<std::uint16_t>(type[0] << 8 | type[1]);
}

// Link output, on whichever thread holds the core lock: the frame's buffer
// gets one more reference and goes to the router's queue (during a batch of
// the driver thread, once the batch is in). A full queue drops the frame,
// like a wire that loses it; TCP sends it again.
err_t linkOutput(netif* nif, pbuf* p) {
  auto* driver = static_cast<ethernetif*>(nif->state);
  pbuf_ref(p);
  if (driver->gathering) {
    driver->gathered.push_back(p);
    return ERR_OK;
  }
  if (!driver->to_tunnel.tryPush(p)) {
    pbuf_free(p);
    ++ethernetif_dropped_to_tunnel;
  }
  return ERR_OK;
}

// The frames the stack sent during the driver's batch, without the
// superseded acknowledgements, to the router's queue in one go (under the
// core lock, so in order with whatever the stack sends next).
void releaseGathered(ethernetif* driver) {
  std::vector<pbuf*>& frames = driver->gathered;
  constexpr int kThinned = 256;  // what ack_thinning_mark looks at in one call
  const std::uint8_t* bytes[kThinned];
  std::size_t lengths[kThinned];
  bool superseded[kThinned];
  std::size_t kept = 0;
  for (std::size_t start = 0; start < frames.size(); start += kThinned) {
    const int count = static_cast<int>(std::min<std::size_t>(kThinned, frames.size() - start));
    for (int i = 0; i < count; ++i) {
      const pbuf* p = frames[start + i];
      bytes[i] = static_cast<const std::uint8_t*>(p->payload);
      lengths[i] = p->next == nullptr ? p->len : 0;  // a chained frame is never a bare acknowledgement
    }
    ethernetif_thinned_acks += ack_thinning_mark(bytes, lengths, count, superseded);
    for (int i = 0; i < count; ++i) {
      if (superseded[i]) {
        pbuf_free(frames[start + i]);
      } else {
        frames[kept++] = frames[start + i];
      }
    }
  }
  frames.resize(kept);
  const std::size_t taken = driver->to_tunnel.tryPushAll(frames);
  for (std::size_t i = taken; i < frames.size(); ++i) {
    pbuf_free(frames[i]);
    ++ethernetif_dropped_to_tunnel;
  }
  frames.clear();
}

void driverThread(netif* nif, ethernetif* driver) {
  pthread_setname_np(pthread_self(), "ethernetif_thre");
  std::vector<pbuf*> frames;
  while (driver->running) {
    frames.clear();
    // Sleeps until frames come or the stop (no wake-ups while the link is idle).
    if (driver->to_stack.drainWaitUntil(frames, [driver] { return !driver->running; }) == 0) continue;
    // The whole batch enters the stack under one hold of the core lock, on
    // this thread: the stack's core-locking input, which saves each frame a
    // hand-off to the stack's own thread.
    P2PCoreLock lock;
    driver->gathering = true;
    for (pbuf* p : frames) {
      const std::uint16_t type = frameEtherType(p);
      if (type == ETHERTYPE_ARP || type == ETHERTYPE_IPV4) {
        ethernet_input(p, nif);  // takes the buffer in every case
        continue;
      }
      ++ethernetif_discarded_type;
      pbuf_free(p);
    }
    driver->gathering = false;
    releaseGathered(driver);
  }
}

}  // namespace

ethernetif::ethernetif() : to_tunnel(P2P_ADAPTER_QUEUE_FRAMES), to_stack(P2P_ADAPTER_QUEUE_FRAMES) {}

void ethernetif_make_mac(std::int64_t seconds, std::uint8_t mac[6]) {
  mac[0] = 0x02;
  std::memcpy(mac + 1, &seconds, 5);  // the bytes as stored: least significant first on this machine
}

err_t ethernetif_init(netif* nif) {
  auto* driver = new (std::nothrow) ethernetif();
  if (!driver) return ERR_MEM;
  ethernetif_make_mac(static_cast<std::int64_t>(std::time(nullptr)), g_mac);
  driver->hwaddr = g_mac;
  nif->state = driver;
  nif->name[0] = 'e';
  nif->name[1] = 'n';
  nif->output = etharp_output;
  nif->linkoutput = linkOutput;
  nif->hwaddr_len = 6;
  std::memcpy(nif->hwaddr, g_mac, 6);
  nif->mtu = P2P_ADAPTER_MTU;
  nif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
  driver->running = true;
  driver->thread = std::thread(driverThread, nif, driver);
  return ERR_OK;
}

void ethernetif_stop(netif* nif) {
  auto* driver = static_cast<ethernetif*>(nif->state);
  if (!driver) return;
  driver->running = false;
  driver->to_stack.wakeWaiters();
  if (driver->thread.joinable()) driver->thread.join();
}

void ethernetif_deinit(netif* nif) {
  auto* driver = static_cast<ethernetif*>(nif->state);
  if (!driver) return;
  ethernetif_stop(nif);
  auto release = [](pbuf* p) { pbuf_free(p); };
  driver->to_stack.clear(release);
  driver->to_tunnel.clear(release);
  for (pbuf* p : driver->gathered) pbuf_free(p);  // empty: each batch releases its own
  driver->gathered.clear();
  nif->state = nullptr;
  delete driver;
}
