#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "p2p/adapter/frame_queue.h"

struct netif;
struct pbuf;

// The interface driver of the stack's one interface. Its wire is two bounded
// queues of stack buffers: link output puts every frame the stack sends into
// to_tunnel (read by the router through the adapter), and frames from peers
// wait in to_stack until "ethernetif_thread" hands them to the stack's
// thread-safe input. Internal to the adapter.
struct ethernetif {
  ethernetif();
  std::uint8_t* hwaddr = nullptr;
  FrameQueue<pbuf*> to_tunnel;
  FrameQueue<pbuf*> to_stack;
  std::thread thread;
  std::atomic<bool> running{false};
  // While the driver thread feeds a batch into the stack (under the core
  // lock), the frames the stack sends meanwhile (above all its
  // acknowledgements) gather here. At the batch's end the acknowledgements a
  // later one of the batch supersedes are left out (p2p/core/ack_thinning.h)
  // and the rest go to to_tunnel together, in order: the router's read thread
  // wakes once for them and never copies the superseded ones. Touched only
  // under the core lock.
  bool gathering = false;
  std::vector<pbuf*> gathered;
};

// Frames dropped for a full queue (or no stack buffer), per direction, for
// the life of the process.
extern std::atomic<std::uint64_t> ethernetif_dropped_to_tunnel;
extern std::atomic<std::uint64_t> ethernetif_dropped_to_stack;
// Acknowledgements of the driver's batches left out as superseded.
extern std::atomic<std::uint64_t> ethernetif_thinned_acks;
// Frames from peers freed by the driver thread for their EtherType.
extern std::atomic<std::uint64_t> ethernetif_discarded_type;

// The driver's init for netif_add (runs under the core lock): name "en",
// ARP output, link output into to_tunnel, the MAC address, MTU 1400,
// broadcast and ARP, link up; creates the driver state (netif->state) and
// starts "ethernetif_thread". ERR_MEM when the state cannot be made.
signed char ethernetif_init(netif* nif);

// Ends the driver thread (no frame enters the stack afterwards). Idempotent.
void ethernetif_stop(netif* nif);
// Ends the driver thread if still running, then frees both queues' frames and
// the state. The interface must already be removed from the stack.
void ethernetif_deinit(netif* nif);

// EtherTypes the driver hands to the stack; every other frame is freed.
constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;

// The 6-byte MAC address: 0x02, then the first five bytes of the start time in
// seconds as it is stored in memory (least significant byte first).
void ethernetif_make_mac(std::int64_t seconds, std::uint8_t mac[6]);
