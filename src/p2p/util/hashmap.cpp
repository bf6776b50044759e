#include "p2p/util/hashmap.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr std::uint32_t kSizes[] = {
    53,        97,        193,       389,       769,        1543,       3079,       6151,      12289,
    24593,     49157,     98317,     196613,    393241,     786433,     1572869,    3145739,   6291469,
    12582917,  25165843,  50331653,  100663319, 201326611,  402653189,  805306457,  1610612741};
constexpr std::uint32_t kSizeCount = sizeof kSizes / sizeof kSizes[0];
constexpr double kLoadLimit = 0.65;

using Lock = std::lock_guard<std::recursive_mutex>;

// Slot of the k-th probe (k = 0 is the home slot).
std::size_t probeSlot(std::uint32_t hash, std::uint64_t k, std::size_t size) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) + k * k) % size);
}

// Probes for the first slot without a key. Quadratic probing reaches only
// part of the slots, so the walk is bounded by the table size; npos when it
// finds none.
std::size_t freeSlot(const std::vector<p2p_hashmap_entry>& entries, std::uint32_t hash) {
  const std::size_t size = entries.size();
  for (std::uint64_t k = 0; k < size; ++k) {
    const std::size_t slot = probeSlot(hash, k, size);
    if (entries[slot].key.empty()) return slot;
  }
  return std::string::npos;
}

// The slot of the first entry with that key, or npos. Stops at a never-used
// slot, and after one walk over as many probes as the table has slots, so a
// table full of removed entries cannot make it loop for ever.
std::size_t findSlot(const p2p_hashmap* map, const char* key, std::uint32_t hash) {
  const std::size_t size = map->entries.size();
  for (std::uint64_t k = 0; k < size; ++k) {
    const p2p_hashmap_entry& entry = map->entries[probeSlot(hash, k, size)];
    if (entry.hash == 0) break;
    if (entry.hash == hash && !entry.key.empty() && entry.key == key) return probeSlot(hash, k, size);
  }
  return std::string::npos;
}

// Moves every entry that holds a key into a fresh array of size kSizes[index]
// (removed entries are left behind). False, with the table unchanged, when
// memory runs out or an entry finds no slot.
bool rebuild(p2p_hashmap* map, std::uint32_t index) {
  if (index >= kSizeCount) return false;
  std::vector<p2p_hashmap_entry> fresh;
  std::vector<std::pair<std::size_t, std::size_t>> moves;  // old slot -> new slot
  try {
    fresh.resize(kSizes[index]);
    moves.reserve(map->count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::size_t size = fresh.size();
  for (std::size_t old = 0; old < map->entries.size(); ++old) {
    const p2p_hashmap_entry& entry = map->entries[old];
    if (entry.hash == 0 || entry.key.empty()) continue;
    std::size_t slot = std::string::npos;
    for (std::uint64_t k = 0; k < size && slot == std::string::npos; ++k) {
      if (fresh[probeSlot(entry.hash, k, size)].hash == 0) slot = probeSlot(entry.hash, k, size);
    }
    if (slot == std::string::npos) return false;
    fresh[slot].hash = entry.hash;
    fresh[slot].value = entry.value;
    moves.emplace_back(old, slot);  // within the reserved room: cannot throw
  }
  // Moving the keys cannot fail, so the old table stays whole until here.
  for (const auto& [old, slot] : moves) fresh[slot].key = std::move(map->entries[old].key);
  map->entries.swap(fresh);
  map->count = static_cast<std::uint32_t>(moves.size());
  map->size_index = index;
  return true;
}

}  // namespace

std::uint32_t hashmap_hash(const char* key) {
  std::uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) h = h * 33 + *p;
  return h == 0 ? 1 : h;
}

p2p_hashmap* hashmap_new(std::uint32_t n) {
  std::uint32_t index = 0;
  const double wanted = n / kLoadLimit;
  while (index < kSizeCount && !(kSizes[index] > wanted)) ++index;
  if (index == kSizeCount) index = 0;
  try {
    auto* map = new p2p_hashmap();
    map->entries.resize(kSizes[index]);
    map->size_index = index;
    return map;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int hashmap_put(p2p_hashmap* map, const char* key, void* value) {
  if (key == nullptr || *key == '\0') return -2;
  Lock guard(map->lock);
  if (map->count > map->entries.size() * kLoadLimit && !rebuild(map, map->size_index + 1)) return -1;
  const std::uint32_t hash = hashmap_hash(key);
  std::size_t slot = freeSlot(map->entries, hash);
  if (slot == std::string::npos) {
    // Every slot on this key's probe path holds an entry or a removed one:
    // drop the removed ones at the same size, else grow.
    if (!rebuild(map, map->size_index) || (slot = freeSlot(map->entries, hash)) == std::string::npos) {
      if (!rebuild(map, map->size_index + 1)) return -1;
      slot = freeSlot(map->entries, hash);
      if (slot == std::string::npos) return -1;
    }
  }
  try {
    map->entries[slot].key = key;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  map->entries[slot].hash = hash;
  map->entries[slot].value = value;
  ++map->count;
  return 0;
}

void* hashmap_get(p2p_hashmap* map, const char* key) {
  if (key == nullptr || *key == '\0') return nullptr;
  Lock guard(map->lock);
  const std::size_t slot = findSlot(map, key, hashmap_hash(key));
  return slot == std::string::npos ? nullptr : map->entries[slot].value;
}

void* hashmap_remove(p2p_hashmap* map, const char* key) {
  if (key == nullptr || *key == '\0') return nullptr;
  Lock guard(map->lock);
  const std::size_t slot = findSlot(map, key, hashmap_hash(key));
  if (slot == std::string::npos) return nullptr;
  p2p_hashmap_entry& entry = map->entries[slot];
  void* value = entry.value;
  std::string().swap(entry.key);
  entry.value = nullptr;
  --map->count;
  return value;
}

void hashmap_free(p2p_hashmap* map) { delete map; }
