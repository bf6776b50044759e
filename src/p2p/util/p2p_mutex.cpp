/*
 * Sets up a recursive mutex through a temporary attribute object, which is destroyed even when a
 * later step fails.
 */
#include "p2p/util/p2p_mutex.h"

int p2p_mutex_init_recursive(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc;
}
