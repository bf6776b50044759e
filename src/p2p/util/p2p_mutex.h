#pragma once

#include <pthread.h>

// Initialises a mutex of the recursive kind: the lock of every list, table and
// context of the core that the same thread may take again while holding it.
// Returns 0, or the pthread error number. (C++ code of the core may use
// std::recursive_mutex instead; both behave the same.)
int p2p_mutex_init_recursive(pthread_mutex_t* mutex);
