#include "p2p/adapter/frame_pool.h"

#include <lwip/pbuf.h>

#include <atomic>
#include <new>

namespace {

struct FrameSlot {
  pbuf_custom custom;  // first: lwIP's pbuf is the slot's address
  FrameSlot* next = nullptr;
  alignas(16) unsigned char bytes[kFramePoolSlotBytes];
};

// Slots given back, newest first. Any thread pushes one; a taking thread
// takes the whole run at once, so no pop ever races another (no ABA). On a
// cache line of its own: every free writes it.
alignas(64) std::atomic<FrameSlot*> g_returned{nullptr};
std::atomic<std::size_t> g_slots{0};

// Puts the run first..last (linked by next) back.
void giveBackRun(FrameSlot* first, FrameSlot* last) {
  FrameSlot* head = g_returned.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!g_returned.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

// lwIP's free function of every slot's buffer.
void giveBack(pbuf* p) {
  auto* slot = reinterpret_cast<FrameSlot*>(p);
  giveBackRun(slot, slot);
}

// The taking thread's own run of free slots; given back when it ends.
struct LocalRun {
  FrameSlot* head = nullptr;
  ~LocalRun() {
    if (!head) return;
    FrameSlot* last = head;
    while (last->next) last = last->next;
    giveBackRun(head, last);
  }
};
thread_local LocalRun t_run;

FrameSlot* newSlot() {
  if (g_slots.fetch_add(1, std::memory_order_relaxed) >= kFramePoolSlots) {
    g_slots.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto* slot = new (std::nothrow) FrameSlot;
  if (!slot) g_slots.fetch_sub(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

pbuf* frame_pool_take(std::size_t length) {
  if (length > kFramePoolSlotBytes) return pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
  if (!t_run.head) t_run.head = g_returned.exchange(nullptr, std::memory_order_acquire);
  FrameSlot* slot = t_run.head;
  if (slot) {
    t_run.head = slot->next;
  } else if (!(slot = newSlot())) {
    return pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
  }
  slot->next = nullptr;
  slot->custom.custom_free_function = giveBack;
  return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM, &slot->custom, slot->bytes,
                             sizeof slot->bytes);
}

std::size_t frame_pool_slots() { return g_slots.load(std::memory_order_relaxed); }
