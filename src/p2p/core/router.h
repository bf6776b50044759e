#pragma once

#include <cstdint>

#include "p2p/core/netpkt.h"

struct p2p_adapter;
struct p2p_adapter_frame;
struct p2p_router;
struct pproute;

// Carries one Ethernet frame to the route's peer; the result is the send's.
using pproute_send_fn = int (*)(const std::uint8_t* frame, int length, void* user_data);
// Carries several frames to the route's peer at once, in order (frames[i] of
// lengths[i] bytes): one write where the link allows it. Returns how many
// were sent.
using pproute_send_batch_fn = int (*)(const std::uint8_t* const* frames, const int* lengths, int count,
                                      void* user_data);
// Fetches what the peer sent and hands each frame to router_route_incoming.
// Called over and over by the route's thread while the route is enabled; it
// waits for its link with router_wait_readable (which returns as soon as the
// route is disabled or removed), or else returns within about 100 ms when
// nothing comes, so that removing the route never waits long.
using pproute_receive_fn = void (*)(void* user_data);

// The packet router joins the stack's adapter to the peer connections. Every
// connected peer has a route: its name, its tunnel address, a send and a
// receive function. The read thread takes each frame the stack sends out and
// hands it to the route of its IPv4 destination; broadcast, multicast and ARP
// frames go to every enabled route; a unicast frame for an address without a
// route is dropped. Each route's own thread keeps calling the route's receive
// function; a frame from the peer enters the stack only when it is IPv4 with
// the peer's own address as its source, or ARP whose sender address is the
// peer's.
//
// Threads and locks: the read thread holds the router's lock while it sends
// (so a route is never freed under it); a route's thread holds that route's
// lock while it writes to the adapter; the two paths never take each other's
// lock. Adding, enabling, disabling and removing routes may come from any
// thread, but never from a route's own receive function.

// A router with nothing started. router_init sets the owner.
p2p_router* router_new();
void router_init(p2p_router* router, void* owner);
// Takes the adapter and its MTU (read size MTU + 40) and starts the read
// thread. 0, or -1 and "Error starting router read thread" in the log.
int router_start(p2p_router* router, p2p_adapter* adapter);
// Sets stop and wakes the read thread, which ends at once.
void router_stop(p2p_router* router);
// Sets stop, removes every route (joining its thread), joins the read thread.
void router_destroy(p2p_router* router);
// router_destroy when still needed, then frees the record. Null is ignored.
void router_free(p2p_router* router);

// Adds a disabled route for the peer (address in network order; descriptor is
// kept for the caller) and starts its thread. 0 and *route, or -1 and null
// when the thread cannot be started ("Error starting router write thread").
int router_add_route(p2p_router* router, const char* peer, std::uint32_t address, int descriptor,
                     pproute_send_fn send, pproute_receive_fn receive, void* user_data, pproute** route);
// The read thread takes every frame the stack has waiting (up to
// ROUTER_READ_BATCH) in one pass; a pure acknowledgement that a later one of
// the same pass supersedes is left out (p2p/core/ack_thinning.h).
//
// Gives the route a batch sender: the read thread hands the
// frames it routes to this peer to send_batch in one call, instead of one
// send call per frame. Frames routed outside the read thread still go
// through send. Set it before the route is enabled.
void router_set_route_batch_send(pproute* route, pproute_send_batch_fn send_batch);
constexpr int ROUTER_READ_BATCH = 64;
void router_enable_route(pproute* route);
void router_disable_route(pproute* route);
// Stops the route's thread and waits for it, then unlinks and frees the route.
void router_remove_route(pproute* route);

// Inside a route's receive function on the route's own thread: waits until
// sock has something to read (or its end or an error), or the route is
// disabled or removed, with no time limit: an idle link's thread sleeps.
// Elsewhere it waits at most 100 ms. 1 sock is ready; 0 the route wants its
// thread back (or the 100 ms passed); -1 poll failed.
int router_wait_readable(int sock);
// Inside a route's receive function on the route's own thread: waits until
// the route is disabled or removed (a link that can read nothing more waits
// for its route to go). Elsewhere it waits 100 ms.
void router_wait_released();

// Routes one frame from the stack (peer null: by its destination) under the
// router's lock. The view is parsed here.
void router_route_outgoing(p2p_router* router, const char* peer, netpkt* view);
// Delivers one frame received from the route's peer to the stack when the
// route is enabled and the frame passes the source checks. Returns 0. On the
// route's own thread (inside its receive function) the frames of one receive
// call are collected and enter the stack together when the call returns;
// from any other thread each enters at once.
int router_route_incoming(pproute* route, const std::uint8_t* frame, int length);
// The same for a frame already in a stack buffer (p2p_adapter_frame_new),
// which the router owns from then on: handed to the stack, or freed when it
// does not pass. Returns 0.
int router_route_incoming_frame(pproute* route, p2p_adapter_frame* frame);

// Rule mode (the "firewall" option): frames are routed by rules instead of by
// address. No rules can be made, so in rule mode no IPv4 frame leaves or
// enters through any route; ARP still passes.
void router_set_rule_mode(p2p_router* router, bool on);

// For tests and diagnostics: routes in the list, and frames dropped by the
// checks above (incoming with a foreign source, outgoing without a route).
int router_route_count(p2p_router* router);
std::uint64_t router_dropped_incoming(p2p_router* router);
std::uint64_t router_dropped_outgoing(p2p_router* router);
// Acknowledgements the read thread left out as superseded.
std::uint64_t router_thinned_acks(p2p_router* router);
const char* route_peer(const pproute* route);
