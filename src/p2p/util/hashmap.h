#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// A string-keyed hash table with its own recursive lock. It copies keys and
// never owns values. Open addressing with quadratic probing over table sizes
// taken from a fixed list of primes, grown when more than 65% of the slots
// are taken.
//
// A put never replaces: putting a key again adds a second entry, which lookups
// find only after the first is removed. Every function holds the table's lock
// for its duration, so a thread may nest calls on the same table.

struct p2p_hashmap_entry {
  std::uint32_t hash = 0;  // 0: never used; kept after removal so probes pass over the slot
  std::string key;         // empty: no entry (never used or removed)
  void* value = nullptr;
};

struct p2p_hashmap {
  std::recursive_mutex lock;
  std::vector<p2p_hashmap_entry> entries;
  std::uint32_t count = 0;       // entries holding a key
  std::uint32_t size_index = 0;  // index into the table of sizes
};

// The table's hash of a key: h = h * 33 + byte from 5381 (32-bit), 0 made 1.
std::uint32_t hashmap_hash(const char* key);

// A new table for about n entries: its size is the first listed prime above
// n / 0.65 (53 when none). Null when memory runs out.
p2p_hashmap* hashmap_new(std::uint32_t n);
// 0; -2 when the key is null or empty (nothing changes); -1 when the table is
// full and cannot grow.
int hashmap_put(p2p_hashmap* map, const char* key, void* value);
// The value of the first entry with that key, or null.
void* hashmap_get(p2p_hashmap* map, const char* key);
// Removes the first entry with that key and returns its value, or null.
void* hashmap_remove(p2p_hashmap* map, const char* key);
// Frees the entries, the key copies and the table (not the values).
void hashmap_free(p2p_hashmap* map);
