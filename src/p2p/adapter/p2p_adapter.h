#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The tunnel's virtual network adapter: one Ethernet-style interface ("en")
// of the process's user-space TCP/IP stack, whose wire is a pair of bounded
// in-memory frame queues. Frames the stack sends out wait in the to-tunnel
// queue for the packet router (p2p_adapter_read); frames from peers are
// handed to the stack with p2p_adapter_write.
//
// The stack is brought up by the first p2p_adapter_new and torn down with the
// last p2p_adapter_free: the interface and its driver thread go, and the
// stack's main thread ends (its loop runs only while the stack-up flag is
// set). The next p2p_adapter_new brings both up again.
//
// Threads: p2p_adapter_read has one reader (the router's read thread);
// p2p_adapter_write may be called from any number of threads; open, configure
// and close come from the thread that starts and stops a session. Every
// interface change runs under the stack's core lock.

struct p2p_adapter;

// The owner's callbacks, in this slot order. Any of them may be null.
struct p2p_adapter_ops {
  void (*on_adapter_opened)(p2p_adapter* adapter, void* owner);
  int (*on_adapter_configured)(const char* address, const char* mask, const char* gateway, int mtu,
                               p2p_adapter* adapter, void* owner);
  void (*on_adapter_closed)(p2p_adapter* adapter, void* owner);
};

// MTU of the interface; the value reported to on_adapter_configured.
constexpr int P2P_ADAPTER_MTU = 1400;
constexpr int P2P_ADAPTER_REPORTED_MTU = 9000;
// Frames a queue holds at most: as many as a mailbox of the stack, so a whole
// TCP window in flight (10 MiB, 7711 segments) fits. A frame that finds its
// queue full is dropped (the stack's TCP retransmits it), so a stalled peer
// or router cannot make the queues grow without bound.
constexpr std::size_t P2P_ADAPTER_QUEUE_FRAMES = 10240;

// A new adapter; brings the stack and its interface up when they are not up
// yet (address 5.0.0.255/8, interface down): two adapters share one stack,
// brought up once. Null only when the interface cannot be added.
p2p_adapter* p2p_adapter_new();
// Stores ops and owner, sets the interface up, clears the closed mark and
// calls on_adapter_opened. Returns 0.
int p2p_adapter_open(p2p_adapter* adapter, const p2p_adapter_ops* ops, void* owner);
// Sets the interface's address and mask (dotted texts; no gateway). An
// interface that was up is set down before and up again after. Then calls
// on_adapter_configured (address, mask, "", 9000). Returns 0, or -1 (nothing
// changed, no call) when a text is not a dotted IPv4 address.
int p2p_adapter_configure(p2p_adapter* adapter, const char* address, const char* mask);
// Sets the closed mark: a blocked p2p_adapter_read returns 0 at once.
void p2p_adapter_mark_closed(p2p_adapter* adapter);
// Sets the closed mark, sets the interface down, calls on_adapter_closed, then
// forgets ops and owner.
void p2p_adapter_close(p2p_adapter* adapter);
// Frees the adapter. Freeing the last adapter removes the interface (under
// the core lock), ends the driver thread and tears the stack down (its main
// thread ends; its sockets and their state stay for the next bring-up).
void p2p_adapter_free(p2p_adapter* adapter);

// Waits for one frame from the stack and copies it (at most size bytes; a
// longer frame is cut). Returns 1 with *length set, or 0 with *length 0 once
// the adapter is closed. The wait has no time limit and costs no wake-ups:
// the close wakes it.
int p2p_adapter_read(p2p_adapter* adapter, void* buffer, std::size_t size, std::size_t* length);
// The same, also returning 0 once *stop is set: the router's read thread
// uses it so that its stop never waits for the owner. Whoever sets *stop
// calls p2p_adapter_wake_readers afterwards.
int p2p_adapter_read_until(p2p_adapter* adapter, void* buffer, std::size_t size, std::size_t* length,
                           const std::atomic<bool>* stop);
// Wakes the readers waiting in p2p_adapter_read(_until) to look at their
// stop and the close again.
void p2p_adapter_wake_readers(p2p_adapter* adapter);
// The same without waiting: 1 with a frame when one is waiting, else 0. For
// the router's read thread, which takes what else is there after a read.
int p2p_adapter_try_read(p2p_adapter* adapter, void* buffer, std::size_t size, std::size_t* length);
// Hands one frame to the stack. Returns 1 with *length = length; a frame that
// gets no stack buffer or finds the queue full is dropped and *length is 0.
int p2p_adapter_write(p2p_adapter* adapter, const void* frame, std::size_t length, std::size_t* written);

// Frames for the stack that one thread collects and hands over together: the
// whole batch costs one hold of the queue's lock and at most one wake-up of
// the driver thread, where frame by frame each could wake it. A packet
// router's route thread keeps one for the frames of each receive. A batch is
// used by one thread at a time.
struct p2p_adapter_batch;
p2p_adapter_batch* p2p_adapter_batch_new();
// Frees the batch; frames still in it are dropped. Null is ignored.
void p2p_adapter_batch_free(p2p_adapter_batch* batch);
// As p2p_adapter_write, but the frame waits in the batch until the next
// p2p_adapter_flush.
int p2p_adapter_write_batched(p2p_adapter* adapter, p2p_adapter_batch* batch, const void* frame, std::size_t length,
                              std::size_t* written);
// Hands the batch's frames to the stack, in order; frames that find the queue
// full are dropped (counted with p2p_adapter_dropped_to_stack). The batch is
// empty afterwards. Returns how many were handed over.
std::size_t p2p_adapter_flush(p2p_adapter* adapter, p2p_adapter_batch* batch);
// Frames waiting in the batch.
std::size_t p2p_adapter_batch_size(const p2p_adapter_batch* batch);
// A frame for the stack that its sender fills in place (a route's thread
// decrypts straight into it), so that it is written once: new gives length
// writable bytes, trim shortens them, and write_frame hands the frame to the
// batch (null: to the stack at once), which owns it from then on whatever
// happens to it (false: the stack's queue was full and it was dropped). A frame never handed over is freed with free (null is
// ignored). new returns null when length is 0 or over 65535, or when no
// stack buffer can be had (counted with p2p_adapter_dropped_to_stack).
struct p2p_adapter_frame;
p2p_adapter_frame* p2p_adapter_frame_new(std::size_t length);
std::uint8_t* p2p_adapter_frame_bytes(p2p_adapter_frame* frame);
std::size_t p2p_adapter_frame_length(const p2p_adapter_frame* frame);
// Shortens the frame to length bytes (a longer length changes nothing).
void p2p_adapter_frame_trim(p2p_adapter_frame* frame, std::size_t length);
void p2p_adapter_frame_free(p2p_adapter_frame* frame);
bool p2p_adapter_write_frame(p2p_adapter* adapter, p2p_adapter_batch* batch, p2p_adapter_frame* frame);
// 1400, whatever the session's options say.
int p2p_adapter_mtu(const p2p_adapter* adapter);
// The interface's IPv4 address and directed broadcast address (network
// order); 0 before the stack is up.
std::uint32_t p2p_adapter_address(const p2p_adapter* adapter);
std::uint32_t p2p_adapter_broadcast(const p2p_adapter* adapter);
// Whether the interface is up (for tests and the owner's checks).
bool p2p_adapter_is_up(const p2p_adapter* adapter);

// Aborts the stack's TCP connections to address (network order): their
// blocked reads and writes end with an error now, instead of at their
// time-outs. For a peer whose tunnel connection has gone. Returns how many
// were aborted; 0 while the stack is not running.
int p2p_adapter_abort_connections_to(std::uint32_t address);

// Writes the interface's MAC address as "xx:xx:xx:xx:xx:xx" (lower-case hex,
// 18 bytes with the terminator) into buffer. 0, or -14 for a null buffer.
int p2p_adapter_mac_string(char* buffer);

// The phone's IPv4 interfaces other than "lo0": "address/netmask" entries
// separated by ",", at most 255 characters (an entry that would not fit is
// left out); empty when there are none. The caller frees it with delete[].
char* p2p_local_addresses();

// Frames dropped so far because a queue was full or no stack buffer could be
// had, per direction (for the benchmark's notes and tests).
std::uint64_t p2p_adapter_dropped_to_tunnel();
std::uint64_t p2p_adapter_dropped_to_stack();
// Acknowledgements the stack sent while the driver fed it a batch and that a
// later one of the same batch superseded: left out before the router's queue.
std::uint64_t p2p_adapter_thinned_acks();
// Frames from peers freed because their EtherType is neither ARP nor IPv4.
std::uint64_t p2p_adapter_discarded_frames();
