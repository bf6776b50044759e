#pragma once

// ThreadSanitizer does not see the locks inside Qt's libraries (they are not
// built with it), so the hand-over of work through Qt's event queue and
// thread pool is told to it here: everything a thread did before it handed
// the work over happens before the work runs. Nothing in other builds.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define HALVIO_HAND_OVER(token) __tsan_release(token)
#define HALVIO_TAKE_OVER(token) __tsan_acquire(token)
#else
#define HALVIO_HAND_OVER(token) ((void)(token))
#define HALVIO_TAKE_OVER(token) ((void)(token))
#endif
