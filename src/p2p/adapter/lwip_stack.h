#pragma once

// The process's one user-space TCP/IP stack (lwIP, built from source with
// src/p2p/adapter/lwip_config/lwipopts.h). Internal to the tunnel core: only
// adapter/ includes lwIP headers.
//
// The stack's main thread ("tcpip_thread") loops only while the stack-up
// flag is set. p2p_stack_start sets it and starts the thread: the first time
// with lwIP's own initialisation, after a stop by starting the main loop
// again over the state the stack kept (its sockets, connections and timers).
// p2p_stack_stop clears the flag, wakes the thread and joins it. Start and
// stop may come from any thread, never while holding the core lock.

// Brings the stack up when it is not, and waits until its main thread runs.
void p2p_stack_start();
// Ends the main thread (when up) and waits for it. Nothing runs the stack's
// timers until the next start; calls through its sockets still work.
void p2p_stack_stop();
// Whether the main thread runs now.
bool p2p_stack_started();
// Whether lwIP was initialised in this process (its core lock exists).
bool p2p_stack_initialised();
// How many times the stack was brought up in this process.
int p2p_stack_start_count();

// Holds the stack's core lock for its scope: every change of an interface
// (add, remove, up, down, addresses) runs under it. Only once the stack was
// initialised.
class P2PCoreLock {
 public:
  P2PCoreLock();
  ~P2PCoreLock();
  P2PCoreLock(const P2PCoreLock&) = delete;
  P2PCoreLock& operator=(const P2PCoreLock&) = delete;
};
