/*
 * Moves Ethernet frames between callers and lwIP's one interface, through the two queues of its
 * driver. Every adapter shares g_netif, so opening, configuring or closing one changes the
 * interface for the others too. Frames from the stack are drained from to_tunnel in bulk into the
 * adapter's batch, then copied out one per read. Frames for the stack become pbufs, get their TCP
 * checksum looked at, and enter to_stack singly or through a batch and its flush. p2p_adapter_new
 * has to come first, because it starts the stack whose core lock the interface changes take.
 */
#include "p2p/adapter/p2p_adapter.h"

#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcpip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "p2p/adapter/ethernetif.h"
#include "p2p/adapter/frame_pool.h"
#include "p2p/adapter/lwip_stack.h"
#include "p2p/adapter/tcp_checksum.h"

struct p2p_adapter {
  char* name = nullptr;
  // Frames taken from the to-tunnel queue in one go and not yet read; only
  // the adapter's one reader touches them.
  std::vector<pbuf*> batch;
  // Index of the first unread frame in batch. Entries below it were already freed by takeFrame, so
  // cleanup must start here: with 3 frames and next at 1, frames 1 and 2 are still owned.
  std::size_t next = 0;
  int open_result = 0;
  // Atomic because the closing thread sets it while the reader tests it inside its wait.
  std::atomic<bool> closed{false};
  // Borrowed, not copied: the table must stay valid until p2p_adapter_close sets this to null.
  const p2p_adapter_ops* ops = nullptr;
  void* owner = nullptr;
};

namespace {

// The stack's one interface. Its record lives for the whole process: frames
// already posted to the stack's thread may still name it after a removal.
netif g_netif;
std::mutex g_interfaceMutex;  // guards g_adapters and g_added
// Adapters alive in the process; the drop to 0 in p2p_adapter_free is what takes the interface and
// the stack down.
int g_adapters = 0;
bool g_added = false;

// The driver's record hangs off the interface's state pointer. Callers test for null and treat it
// as having no queues to use.
ethernetif* driver() { return static_cast<ethernetif*>(g_netif.state); }

// Needs an initialised stack, since it takes the core lock; p2p_adapter_new therefore starts the
// stack before calling it. Incoming frames go through tcpip_input, lwIP's entry point for packets
// that arrive from other threads.
bool addInterface() {
  ip4_addr_t address, mask, gateway;
  ip4addr_aton("5.0.0.255", &address);
  ip4addr_aton("255.0.0.0", &mask);
  ip4_addr_set_u32(&gateway, IPADDR_NONE);  // what the stack's parser makes of the empty text
  P2PCoreLock lock;
  if (!netif_add(&g_netif, &address, &mask, &gateway, nullptr, ethernetif_init, tcpip_input)) return false;
  netif_set_default(&g_netif);
  return true;
}

// Called with g_interfaceMutex held, once the last adapter is gone. The driver's state is released
// only after netif_remove has taken the interface out of the stack's list, so the stack never
// lists an interface without its driver.
void removeInterface() {
  ethernetif_stop(&g_netif);  // no frame may reach the interface while it goes
  {
    P2PCoreLock lock;
    netif_set_down(&g_netif);
    netif_remove(&g_netif);
  }
  ethernetif_deinit(&g_netif);
}

}  // namespace

p2p_adapter* p2p_adapter_new() {
  p2p_stack_start();
  std::lock_guard<std::mutex> lock(g_interfaceMutex);
  if (!g_added) {
    // A failed add leaves both g_added and the count untouched, so the next call tries again from
    // the same state.
    if (!addInterface()) return nullptr;
    g_added = true;
  }
  ++g_adapters;
  return new p2p_adapter();
}

// Pairs with p2p_adapter_close, after which an adapter may be opened again with other ops. The
// callback runs after the core lock is released, so it may call functions here that take that
// lock.
int p2p_adapter_open(p2p_adapter* adapter, const p2p_adapter_ops* ops, void* owner) {
  adapter->ops = ops;
  adapter->owner = owner;
  {
    P2PCoreLock lock;
    netif_set_up(&g_netif);
  }
  adapter->open_result = 0;
  // A close leaves the mark set; without this reset, reads on a reopened adapter would return 0 at
  // once.
  adapter->closed = false;
  if (ops && ops->on_adapter_opened) ops->on_adapter_opened(adapter, owner);
  return 0;
}

int p2p_adapter_configure(p2p_adapter* adapter, const char* address, const char* mask) {
  ip4_addr_t ip, netmask, gateway;
  // Both texts are parsed before anything is touched, so a bad mask cannot leave a new address
  // half applied.
  if (!address || !mask || !ip4addr_aton(address, &ip) || !ip4addr_aton(mask, &netmask)) return -1;
  ip4_addr_set_u32(&gateway, IPADDR_NONE);
  {
    P2PCoreLock lock;
    const bool wasUp = netif_is_up(&g_netif);
    if (wasUp) netif_set_down(&g_netif);
    netif_set_addr(&g_netif, &ip, &netmask, &gateway);
    if (wasUp) netif_set_up(&g_netif);
  }
  if (adapter->ops && adapter->ops->on_adapter_configured) {
    adapter->ops->on_adapter_configured(address, mask, "", P2P_ADAPTER_REPORTED_MTU, adapter, adapter->owner);
  }
  return 0;
}

void p2p_adapter_mark_closed(p2p_adapter* adapter) {
  adapter->closed = true;
  p2p_adapter_wake_readers(adapter);
}

// The mark and the wake-up come first, so a blocked reader is released before the interface goes
// down. Frames left in the batch are not freed here, because the reader may still be using it.
void p2p_adapter_close(p2p_adapter* adapter) {
  adapter->closed = true;
  p2p_adapter_wake_readers(adapter);
  delete[] adapter->name;
  // Nulled because p2p_adapter_free deletes name again; deleting null does nothing.
  adapter->name = nullptr;
  {
    P2PCoreLock lock;
    netif_set_down(&g_netif);
    netif_set_ipaddr(&g_netif, IP4_ADDR_ANY4);  // aborts the connections on the old address: their reads end now
  }
  if (adapter->ops && adapter->ops->on_adapter_closed) adapter->ops->on_adapter_closed(adapter, adapter->owner);
  // Cleared only after the callback has used them. A second close then finds no ops and reports
  // nothing.
  adapter->ops = nullptr;
  adapter->owner = nullptr;
}

int p2p_adapter_abort_connections_to(std::uint32_t address) {
  // Must precede the lock below: the core lock does not exist until lwIP was initialised.
  if (!p2p_stack_initialised()) return 0;
  int aborted = 0;
  P2PCoreLock lock;
  // tcp_abort takes the connection out of the list: start over after each.
  for (bool found = true; found;) {
    found = false;
    // Listening sockets and those in TIME_WAIT are on other lists of lwIP and are not touched.
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip)) != address) continue;
      tcp_abort(pcb);
      ++aborted;
      found = true;
      break;
    }
  }
  return aborted;
}

void p2p_adapter_free(p2p_adapter* adapter) {
  if (!adapter) return;
  // Releases what was drained but never read. The reader must have finished by now, as neither the
  // batch nor the adapter is locked.
  for (std::size_t i = adapter->next; i < adapter->batch.size(); ++i) pbuf_free(adapter->batch[i]);
  delete[] adapter->name;
  delete adapter;
  std::lock_guard<std::mutex> lock(g_interfaceMutex);
  // The count and g_added change under one mutex, so two adapters freed together cannot both
  // remove the interface. Freeing the first of two only lowers the count to 1.
  if (--g_adapters == 0 && g_added) {
    removeInterface();
    g_added = false;
    p2p_stack_stop();  // its main thread ends with the last adapter
  }
}

namespace {

// Copies the next frame of the reader's batch out and frees its buffer.
int takeFrame(p2p_adapter* adapter, void* buffer, std::size_t size, std::size_t* length) {
  pbuf* p = adapter->batch[adapter->next++];
  // The smaller of the two lengths: a 1400-byte frame read into 1000 bytes gives 1000, and the
  // other 400 are lost when the buffer is freed.
  const std::size_t n = p->tot_len < size ? p->tot_len : size;
  *length = pbuf_copy_partial(p, buffer, static_cast<u16_t>(n), 0);
  pbuf_free(p);
  return 1;
}

// Refills the reader's batch from the queue, waiting at most timeout for the
// first frame; false when nothing came.
bool refill(p2p_adapter* adapter, ethernetif* d, std::chrono::milliseconds timeout) {
  // Frames drained earlier go out before the queue is looked at again, which keeps their order and
  // takes the queue's lock once per batch.
  if (adapter->next < adapter->batch.size()) return true;
  adapter->batch.clear();
  adapter->next = 0;
  return d->to_tunnel.drainWait(adapter->batch, timeout) > 0;
}

}  // namespace

int p2p_adapter_read_until(p2p_adapter* adapter, void* buffer, std::size_t size, std::size_t* length,
                           const std::atomic<bool>* stop) {
  *length = 0;
  ethernetif* d = driver();
  // Serves both as the loop's test and as the wait's wake-up condition, so a wake-up that changed
  // neither flag does not end the read.
  const auto ended = [adapter, stop] { return adapter->closed || (stop && *stop); };
  for (;;) {
    // Tested before the batch, so a close or stop wins over frames already drained; they stay in
    // the batch.
    if (ended() || !d) return 0;
    if (adapter->next < adapter->batch.size()) return takeFrame(adapter, buffer, size, length);
    adapter->batch.clear();
    adapter->next = 0;
    // No time limit: the stop and the close wake it (p2p_adapter_wake_readers).
    if (d->to_tunnel.drainWaitUntil(adapter->batch, ended) > 0) return takeFrame(adapter, buffer, size, length);
  }
}

void p2p_adapter_wake_readers(p2p_adapter* adapter) {
  (void)adapter;
  // The queue belongs to the shared interface, so this wakes readers of any adapter; those whose
  // flags are unset go back to waiting.
  if (ethernetif* d = driver()) d->to_tunnel.wakeWaiters();
}

int p2p_adapter_try_read(p2p_adapter* adapter, void* buffer, std::size_t size, std::size_t* length) {
  *length = 0;
  ethernetif* d = driver();
  // A timeout of 0 takes what the queue holds now and does not wait for more.
  if (adapter->closed || !d || !refill(adapter, d, std::chrono::milliseconds(0))) return 0;
  return takeFrame(adapter, buffer, size, length);
}

int p2p_adapter_read(p2p_adapter* adapter, void* buffer, std::size_t size, std::size_t* length) {
  return p2p_adapter_read_until(adapter, buffer, size, length, nullptr);
}

struct p2p_adapter_batch {
  std::vector<pbuf*> frames;
};

namespace {

// The opaque frame type is a pbuf under another name, which keeps lwIP's types out of the header.
// Only pointers that came from p2p_adapter_frame_new may be cast back.
pbuf* bufferOf(p2p_adapter_frame* frame) { return reinterpret_cast<pbuf*>(frame); }
const pbuf* bufferOf(const p2p_adapter_frame* frame) { return reinterpret_cast<const pbuf*>(frame); }

// A frame holding a copy of bytes; null when it cannot be had.
p2p_adapter_frame* frameCopy(const void* bytes, std::size_t length) {
  p2p_adapter_frame* frame = p2p_adapter_frame_new(length);
  if (frame) std::memcpy(p2p_adapter_frame_bytes(frame), bytes, length);
  return frame;
}

}  // namespace

p2p_adapter_frame* p2p_adapter_frame_new(std::size_t length) {
  // A pbuf keeps its total length in 16 bits, so 65535 is the largest that fits. A refused length
  // is not counted as a drop; an empty pool is.
  if (length == 0 || length > 0xFFFF) return nullptr;
  pbuf* p = frame_pool_take(length);
  if (!p) ++ethernetif_dropped_to_stack;
  return reinterpret_cast<p2p_adapter_frame*>(p);
}

std::uint8_t* p2p_adapter_frame_bytes(p2p_adapter_frame* frame) {
  return static_cast<std::uint8_t*>(bufferOf(frame)->payload);
}

std::size_t p2p_adapter_frame_length(const p2p_adapter_frame* frame) { return bufferOf(frame)->tot_len; }

void p2p_adapter_frame_trim(p2p_adapter_frame* frame, std::size_t length) {
  if (length < bufferOf(frame)->tot_len) pbuf_realloc(bufferOf(frame), static_cast<u16_t>(length));
}

void p2p_adapter_frame_free(p2p_adapter_frame* frame) {
  if (frame) pbuf_free(bufferOf(frame));
}

bool p2p_adapter_write_frame(p2p_adapter* adapter, p2p_adapter_batch* batch, p2p_adapter_frame* frame) {
  (void)adapter;
  pbuf* p = bufferOf(frame);
  // The result can be ignored: an unmarked frame is still accepted here and the stack checks it
  // itself.
  tcp_checksum_mark(p);  // here, on the caller's thread, not under the core lock
  if (batch) {
    batch->frames.push_back(p);
    return true;
  }
  // Ownership ends here either way: the queue takes the pbuf or it is freed, so the caller must
  // not touch the frame after false.
  ethernetif* d = driver();
  if (d && d->to_stack.tryPush(p)) return true;
  pbuf_free(p);
  ++ethernetif_dropped_to_stack;
  return false;
}

int p2p_adapter_write(p2p_adapter* adapter, const void* frame, std::size_t length, std::size_t* written) {
  *written = 0;
  // 1 is returned on every path; only *written tells whether the frame was taken.
  if (!driver()) return 1;
  p2p_adapter_frame* copy = frameCopy(frame, length);
  if (copy && p2p_adapter_write_frame(adapter, nullptr, copy)) *written = length;
  return 1;
}

p2p_adapter_batch* p2p_adapter_batch_new() { return new p2p_adapter_batch(); }

void p2p_adapter_batch_free(p2p_adapter_batch* batch) {
  if (!batch) return;
  for (pbuf* p : batch->frames) pbuf_free(p);
  delete batch;
}

int p2p_adapter_write_batched(p2p_adapter* adapter, p2p_adapter_batch* batch, const void* frame, std::size_t length,
                              std::size_t* written) {
  *written = 0;
  if (!driver()) return 1;
  p2p_adapter_frame* copy = frameCopy(frame, length);
  if (!copy) return 1;
  // With a batch this cannot fail, so *written means queued in the batch. A full queue shows up
  // later, in the flush's result.
  p2p_adapter_write_frame(adapter, batch, copy);
  *written = length;
  return 1;
}

std::size_t p2p_adapter_flush(p2p_adapter* adapter, p2p_adapter_batch* batch) {
  (void)adapter;
  std::vector<pbuf*>& frames = batch->frames;
  if (frames.empty()) return 0;
  ethernetif* d = driver();
  const std::size_t taken = d ? d->to_stack.tryPushAll(frames) : 0;
  // The queue took the first taken frames and owns them; the rest are still ours. Of 10 frames
  // with 7 taken, frames 7 to 9 are freed, the drop counter grows by 3 and 7 is returned.
  for (std::size_t i = taken; i < frames.size(); ++i) {
    pbuf_free(frames[i]);
    ++ethernetif_dropped_to_stack;
  }
  frames.clear();
  return taken;
}

std::size_t p2p_adapter_batch_size(const p2p_adapter_batch* batch) { return batch->frames.size(); }

int p2p_adapter_mtu(const p2p_adapter*) { return P2P_ADAPTER_MTU; }

// Gives 0 after a close as well, since p2p_adapter_close sets the address to the any-address.
std::uint32_t p2p_adapter_address(const p2p_adapter*) {
  if (!p2p_stack_initialised()) return 0;
  P2PCoreLock lock;
  return ip4_addr_get_u32(netif_ip4_addr(&g_netif));
}

std::uint32_t p2p_adapter_broadcast(const p2p_adapter*) {
  if (!p2p_stack_initialised()) return 0;
  P2PCoreLock lock;
  const std::uint32_t mask = ip4_addr_get_u32(netif_ip4_netmask(&g_netif));
  return (ip4_addr_get_u32(netif_ip4_addr(&g_netif)) & mask) | ~mask;
}

bool p2p_adapter_is_up(const p2p_adapter*) {
  if (!p2p_stack_initialised()) return false;
  P2PCoreLock lock;
  return netif_is_up(&g_netif);
}

int p2p_adapter_mac_string(char* buffer) {
  if (!buffer) return -14;
  std::uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  if (p2p_stack_initialised()) {
    P2PCoreLock lock;
    for (int i = 0; i < 6; ++i) mac[i] = g_netif.hwaddr[i];
  }
  // Six pairs of digits, five colons and the terminator make 18 bytes. Before the stack is
  // initialised the text is all zeros.
  std::snprintf(buffer, 18, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return 0;
}

// These counters cover the whole process and are not tied to one adapter.
std::uint64_t p2p_adapter_dropped_to_tunnel() { return ethernetif_dropped_to_tunnel; }
std::uint64_t p2p_adapter_dropped_to_stack() { return ethernetif_dropped_to_stack; }
std::uint64_t p2p_adapter_discarded_frames() { return ethernetif_discarded_type; }
std::uint64_t p2p_adapter_thinned_acks() { return ethernetif_thinned_acks; }
