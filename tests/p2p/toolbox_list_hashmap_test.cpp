// The core's locked list and string-keyed hash table.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "p2p/util/hashmap.h"
#include "p2p/util/list.h"

namespace {

// Collects the data pointers from head to tail. It does not take list->lock, so call it only while
// no other thread changes the list.
std::vector<void*> walk(p2p_list* list) {
  std::vector<void*> out;
  for (p2p_list_node* n = list->head; n != nullptr; n = n->next) out.push_back(n->data);
  return out;
}

// Follows prev from the tail, so a removal that mended only the next pointers would show up as a
// difference from walk.
std::vector<void*> walkBack(p2p_list* list) {
  std::vector<void*> out;
  for (p2p_list_node* n = list->tail; n != nullptr; n = n->prev) out.push_back(n->data);
  return out;
}

TEST(LockedList, AppendFindRemoveKeepBothDirectionsLinked) {
  int a = 1, b = 2, c = 3;
  p2p_list* list = list_new();
  EXPECT_EQ(list->head, nullptr);
  list_append(list, &a);
  p2p_list_node* middle = list_append(list, &b);
  list_append(list, &c);
  EXPECT_EQ(walk(list), (std::vector<void*>{&a, &b, &c}));
  EXPECT_EQ(list_find(list, &b), middle);
  // The address of the local pointer itself was never appended, so it serves as data the list
  // cannot hold.
  EXPECT_EQ(list_find(list, &list), nullptr);

  list_remove(list, middle);
  EXPECT_EQ(walk(list), (std::vector<void*>{&a, &c}));
  EXPECT_EQ(walkBack(list), (std::vector<void*>{&c, &a}));
  list_remove_data(list, &a);  // the head
  list_remove_data(list, &b);  // not there: nothing
  EXPECT_EQ(walk(list), (std::vector<void*>{&c}));
  list_remove_data(list, &c);  // the last one
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);

  list_append(list, &a);
  list_append(list, &a);  // the same data twice: the first node goes first
  list_remove_data(list, &a);
  EXPECT_EQ(walk(list), (std::vector<void*>{&a}));
  list_clear(list);
  EXPECT_EQ(list->head, nullptr);
  list_free(list);  // data are not the list's: a, b, c stay untouched
  EXPECT_EQ(a + b + c, 6);
}

TEST(LockedList, SameThreadMayNestCallsWhileHoldingTheLock) {
  p2p_list* list = list_new();
  int x = 0;
  {
    // The inner block ends this guard before list_free, so the lock is released while the list
    // still exists.
    std::lock_guard<std::recursive_mutex> walking(list->lock);
    list_append(list, &x);  // would deadlock with a plain mutex
    EXPECT_NE(list_find(list, &x), nullptr);
  }
  list_free(list);
}

TEST(LockedList, ConcurrentAppendsAndRemovalsLoseNothing) {
  p2p_list* list = list_new();
  // Sized once up front: the elements never move, so their addresses stay valid as list data while
  // the threads run.
  std::vector<int> values(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are already running;
    // the list and values are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = t * 1000; i < (t + 1) * 1000; ++i) list_append(list, &values[i]);
      // Each thread removes only nodes it appended itself, so the data are there whatever the
      // other threads do. Even indexes go, 500 of 1000 per thread, which leaves 4 x 500 = 2000.
      for (int i = t * 1000; i < (t + 1) * 1000; i += 2) list_remove_data(list, &values[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(walk(list).size(), 2000u);
  EXPECT_EQ(walkBack(list).size(), 2000u);
  list_free(list);
}

// Counts the slots of the table, used or not; the number of stored keys is map->count.
std::size_t slots(p2p_hashmap* map) { return map->entries.size(); }

TEST(HashTable, SizeComesFromThePrimeTable) {
  struct Case {
    std::uint32_t expected;
    std::size_t slots;
  };
  // 34 and 35 sit on either side of the load limit: 0.65 * 53 = 34.45, so 34 keys still fit 53
  // slots and 35 need the next size, 97.
  for (const Case& c : {Case{5, 53}, Case{10, 53}, Case{34, 53}, Case{35, 97}, Case{100, 193}, Case{1000, 1543}}) {
    p2p_hashmap* map = hashmap_new(c.expected);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(slots(map), c.slots) << c.expected;
    hashmap_free(map);
  }
}

TEST(HashTable, The36thPutGrowsTo97AndEveryKeyStaysFound) {
  p2p_hashmap* map = hashmap_new(10);
  std::vector<int> values(40);
  // The key text is a temporary that dies with this statement; the lookups below build the same
  // text anew, so keys have to match by content and not by address.
  for (int i = 0; i < 35; ++i) ASSERT_EQ(hashmap_put(map, ("key" + std::to_string(i)).c_str(), &values[i]), 0);
  EXPECT_EQ(slots(map), 53u);
  EXPECT_EQ(map->count, 35u);
  // The 35 keys already stored are above 34.45, so this put grows the table. The put before it
  // found 34 and did not.
  ASSERT_EQ(hashmap_put(map, "key35", &values[35]), 0);
  EXPECT_EQ(slots(map), 97u);
  // A home slot is the hash modulo the table size, so growing from 53 to 97 moves keys; each one
  // is looked up again to show that none was left behind.
  for (int i = 0; i < 36; ++i) EXPECT_EQ(hashmap_get(map, ("key" + std::to_string(i)).c_str()), &values[i]) << i;
  hashmap_free(map);
}

TEST(HashTable, EmptyOrNullKeyIsRefused) {
  p2p_hashmap* map = hashmap_new(1);
  int v = 0;
  EXPECT_EQ(hashmap_put(map, "", &v), -2);
  EXPECT_EQ(hashmap_put(map, nullptr, &v), -2);
  EXPECT_EQ(map->count, 0u);
  EXPECT_EQ(hashmap_get(map, ""), nullptr);
  hashmap_free(map);
}

TEST(HashTable, PutNeverReplacesAndRemovalUncoversTheSecond) {
  p2p_hashmap* map = hashmap_new(1);
  int first = 1, second = 2;
  EXPECT_EQ(hashmap_put(map, "peer", &first), 0);
  // A repeated key is stored as a second entry and still returns 0, so a caller who wants to
  // replace a value has to remove the old one first.
  EXPECT_EQ(hashmap_put(map, "peer", &second), 0);
  EXPECT_EQ(hashmap_get(map, "peer"), &first);
  EXPECT_EQ(hashmap_remove(map, "peer"), &first);
  EXPECT_EQ(hashmap_get(map, "peer"), &second);
  EXPECT_EQ(hashmap_remove(map, "peer"), &second);
  EXPECT_EQ(hashmap_remove(map, "peer"), nullptr);
  hashmap_free(map);
}

// Keys whose hashes share a home slot in a table of 53, found by search.
std::vector<std::string> collidingKeys(std::size_t n) {
  std::vector<std::string> keys;
  // The modulus must equal the slot count of the table under test, 53 for hashmap_new(1); with
  // another size these keys would no longer collide.
  const std::uint32_t home = hashmap_hash("anchor") % 53;
  keys.push_back("anchor");
  for (int i = 0; keys.size() < n; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (hashmap_hash(key.c_str()) % 53 == home) keys.push_back(key);
  }
  return keys;
}

TEST(HashTable, RemovingFromTheMiddleOfAProbeChainKeepsTheRestFound) {
  p2p_hashmap* map = hashmap_new(1);
  // All four keys want the same slot, so the later ones are placed further along the probe chain,
  // and keys[1] lies between keys[0] and the other two.
  const auto keys = collidingKeys(4);
  std::vector<int> values(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(hashmap_put(map, keys[i].c_str(), &values[i]), 0);
  EXPECT_EQ(hashmap_remove(map, keys[1].c_str()), &values[1]);
  EXPECT_EQ(hashmap_get(map, keys[0].c_str()), &values[0]);
  // A lookup of keys[2] has to pass the slot just freed; if a removed entry ended the probe like a
  // never used one, this key would be lost.
  EXPECT_EQ(hashmap_get(map, keys[2].c_str()), &values[2]);
  EXPECT_EQ(hashmap_get(map, keys[3].c_str()), &values[3]);
  EXPECT_EQ(hashmap_get(map, keys[1].c_str()), nullptr);
  // The freed slot is taken again by the next put on that chain.
  int again = 9;
  ASSERT_EQ(hashmap_put(map, keys[1].c_str(), &again), 0);
  EXPECT_EQ(hashmap_get(map, keys[1].c_str()), &again);
  hashmap_free(map);
}

TEST(HashTable, ChurnOfPutsAndRemovalsNeverLoopsOrLosesKeys) {
  // Every slot ends up marked as used once; lookups of missing keys must
  // still end, and puts must still find room.
  p2p_hashmap* map = hashmap_new(1);
  int value = 0;
  // At most one key is stored at a time, so the 2000 different keys wear out the slots without the
  // live count ever nearing the load limit.
  for (int round = 0; round < 2000; ++round) {
    const std::string key = "churn" + std::to_string(round);
    ASSERT_EQ(hashmap_put(map, key.c_str(), &value), 0) << round;
    ASSERT_EQ(hashmap_remove(map, key.c_str()), &value);
  }
  EXPECT_EQ(map->count, 0u);
  EXPECT_EQ(hashmap_get(map, "never-put"), nullptr);
  ASSERT_EQ(hashmap_put(map, "last", &value), 0);
  EXPECT_EQ(hashmap_get(map, "last"), &value);
  hashmap_free(map);
}

TEST(HashTable, ThousandsOfKeysAcrossSeveralGrowths) {
  // An expected count of 0 is valid and still gives a table that can take puts.
  p2p_hashmap* map = hashmap_new(0);
  std::vector<int> values(5000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(hashmap_put(map, ("n" + std::to_string(i)).c_str(), &values[i]), 0);
  // Growth stops here because 0.65 * 12289 is about 7987, above the 5000 keys stored.
  EXPECT_EQ(slots(map), 12289u);  // 5000 > 0.65 * 6151
  // Removes indexes 0, 3, up to 4998, which is 1667 keys, and leaves 3333 for the lookups below to
  // find among the freed slots.
  for (int i = 0; i < 5000; i += 3) EXPECT_EQ(hashmap_remove(map, ("n" + std::to_string(i)).c_str()), &values[i]);
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(hashmap_get(map, ("n" + std::to_string(i)).c_str()), i % 3 == 0 ? nullptr : &values[i]) << i;
  hashmap_free(map);
}

}  // namespace
