#pragma once

// The process's one user-space TCP/IP stack (lwIP). Internal to the tunnel
// core: only adapter/ includes lwIP headers.

// Starts the stack's main thread once per process (std::call_once) and waits
// until it runs. Never stopped: there is no teardown of the stack.
void p2p_stack_start();
bool p2p_stack_started();
// How many times the stack was started in this process (1 once up).
int p2p_stack_start_count();

// Holds the stack's core lock for its scope: every change of an interface
// (add, remove, up, down, addresses) runs under it.
class P2PCoreLock {
 public:
  P2PCoreLock();
  ~P2PCoreLock();
  P2PCoreLock(const P2PCoreLock&) = delete;
  P2PCoreLock& operator=(const P2PCoreLock&) = delete;
};
