#include "p2p/adapter/frame_pool.h"

#include <lwip/pbuf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if !LWIP_SUPPORT_CUSTOM_PBUF
#error "the frame pool needs custom stack buffers (LWIP_SUPPORT_CUSTOM_PBUF in lwipopts.h)"
#endif

namespace {

struct PooledFrame {
  pbuf_custom custom;  // first: the stack's pbuf pointer is the frame's address
  alignas(64) std::uint8_t data[FRAME_POOL_BUFFER_BYTES];
};

// Buffers move between a thread and the shared list in handfuls, so the
// list's lock and its memory (whose cache lines travel between the taking
// and the freeing thread's processors) are touched once per handful, not
// once per frame.
constexpr std::size_t kHandful = 32;

struct SharedList {
  std::mutex mutex;
  std::vector<PooledFrame*> frames;  // at most FRAME_POOL_KEPT
  std::atomic<std::uint64_t> allocated{0};
};

// Never destroyed: buffers may be freed by the stack during the process's exit.
SharedList& shared() {
  static SharedList* list = [] {
    auto* l = new SharedList();
    l->frames.reserve(FRAME_POOL_KEPT);
    return l;
  }();
  return *list;
}

// Hands frames[0..count) to the shared list; what does not fit goes back to
// the heap.
void putShared(PooledFrame** frames, std::size_t count) {
  SharedList& list = shared();
  std::size_t kept = 0;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    kept = std::min(count, FRAME_POOL_KEPT - list.frames.size());
    list.frames.insert(list.frames.end(), frames, frames + kept);
  }
  for (std::size_t i = kept; i < count; ++i) delete frames[i];
}

// A thread's own handful: frames it freed, which it takes first. Given to the
// shared list when full, and when the thread ends.
struct Handful {
  PooledFrame* frames[kHandful];
  std::size_t count = 0;
  ~Handful() { putShared(frames, count); }
};

Handful& mine() {
  thread_local Handful handful;
  return handful;
}

void giveBack(pbuf* p) {
  Handful& own = mine();
  if (own.count == kHandful) {
    putShared(own.frames, own.count);
    own.count = 0;
  }
  own.frames[own.count++] = reinterpret_cast<PooledFrame*>(p);
}

PooledFrame* take() {
  Handful& own = mine();
  if (own.count == 0) {
    SharedList& list = shared();
    std::lock_guard<std::mutex> lock(list.mutex);
    const std::size_t n = std::min(kHandful, list.frames.size());
    std::memcpy(own.frames, list.frames.data() + list.frames.size() - n, n * sizeof(PooledFrame*));
    list.frames.resize(list.frames.size() - n);
    own.count = n;
  }
  if (own.count > 0) return own.frames[--own.count];
  auto* frame = new (std::nothrow) PooledFrame();
  if (frame) ++shared().allocated;
  return frame;
}

}  // namespace

pbuf* frame_pool_copy(const void* frame, std::size_t length) {
  if (length == 0 || length > FRAME_POOL_BUFFER_BYTES) return nullptr;
  PooledFrame* pooled = take();
  if (!pooled) return nullptr;
  std::memcpy(pooled->data, frame, length);
  pooled->custom.custom_free_function = giveBack;
  pbuf* p = pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(length), PBUF_REF, &pooled->custom, pooled->data,
                                static_cast<u16_t>(FRAME_POOL_BUFFER_BYTES));
  if (!p) delete pooled;  // cannot happen for a length that fits; nothing is lost if it does
  return p;
}

std::size_t frame_pool_kept() {
  SharedList& list = shared();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.frames.size();
}

std::uint64_t frame_pool_allocated() { return shared().allocated; }
