/*
 * Checks the three containers through their public functions: order and ties in the sorted list,
 * shape and content of the tree, and cursor movement in the list with a cursor. The elements carry
 * a key and a value, and since comparison looks at the key alone, the value shows which of two
 * equal elements was kept or came first. The release callback appends to one global vector, so a
 * test must clear it before the step it measures.
 */
#include "plugins/switch-command/containers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace plugins::zorv {
namespace {

struct Item {
  int key;
  int value;
};
// Compares instead of subtracting, which could overflow for keys far apart.
int CompareItem(const void* a, const void* b) {
  int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}
std::vector<Item> released;
void Release(void* e) { released.push_back(*static_cast<Item*>(e)); }

// Pops until the list reports that it is empty; the list itself stays usable afterwards.
std::vector<Item> Drain(sorted_list* list) {
  std::vector<Item> out;
  Item it{};
  while (sorted_list_pop(list, &it) == 0) out.push_back(it);
  return out;
}

TEST(ZorvSortedList, OrderWithAndWithoutCompare) {
  sorted_list* plain = sorted_list_create(sizeof(Item), nullptr, nullptr);
  sorted_list* sorted = sorted_list_create(sizeof(Item), CompareItem, nullptr);
  // The second element with key 2 has value 9, so the results show where a tie is placed: last in
  // the plain list, before the stored 2 in the sorted one.
  for (Item it : {Item{3, 0}, Item{1, 0}, Item{2, 0}, Item{2, 9}}) {
    ASSERT_EQ(sorted_list_insert(plain, &it), 0);
    ASSERT_EQ(sorted_list_insert(sorted, &it), 0);
  }
  auto a = Drain(plain);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].key, 3);
  EXPECT_EQ(a[1].key, 1);
  EXPECT_EQ(a[3].value, 9);
  auto b = Drain(sorted);
  ASSERT_EQ(b.size(), 4u);
  // An equal element goes in front of the stored one.
  std::vector<std::pair<int, int>> got;
  for (auto& i : b) got.emplace_back(i.key, i.value);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 0}, {2, 9}, {2, 0}, {3, 0}}));
  Item it{};
  EXPECT_EQ(sorted_list_pop(sorted, &it), 1);
  EXPECT_EQ(sorted_list_count(sorted), 0);
  // Emptied lists take new elements as head and tail again.
  ASSERT_EQ(sorted_list_insert(plain, &it), 0);
  EXPECT_EQ(sorted_list_count(plain), 1);
  released.clear();
  sorted_list_destroy(&plain);
  sorted_list_destroy(&sorted);
  EXPECT_EQ(plain, nullptr);
  // The first destroy set the pointer to null, so a second one must do nothing.
  sorted_list_destroy(&plain);
  EXPECT_EQ(sorted_list_insert(nullptr, &it), 1);
}

TEST(ZorvSortedList, DestroyReleasesHeadToTail) {
  sorted_list* list = sorted_list_create(sizeof(Item), nullptr, Release);
  for (int k : {5, 6, 7}) {
    Item it{k, 0};
    sorted_list_insert(list, &it);
  }
  Item out{};
  sorted_list_pop(list, &out);  // pop does not release
  released.clear();
  sorted_list_destroy(&list);
  // The popped 5 is no longer the list's to release; 6 and 7 are left.
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].key, 6);
  EXPECT_EQ(released[1].key, 7);
}

// Both vectors grow together, so the same index gives the key and depth of one visited node.
struct Walked {
  std::vector<int> keys;
  std::vector<int> depths;
};
void Visit(int depth, const void* e, void* user) {
  auto* w = static_cast<Walked*>(user);
  w->keys.push_back(static_cast<const Item*>(e)->key);
  w->depths.push_back(depth);
}

TEST(ZorvAvl, AscendingThousandStaysBalanced) {
  avl_tree* t = avl_create(sizeof(Item), CompareItem, nullptr);
  // Ascending keys would turn an unbalanced tree into a chain 1000 deep; here the bound checked
  // below comes to about 14.03, so the height may be at most 14.
  for (int k = 1; k <= 1000; ++k) {
    Item it{k, k * 2};
    ASSERT_EQ(avl_insert(t, &it), 0);
  }
  int height = avl_check(t);
  ASSERT_GT(height, 0);
  // AVL bound: h < 1.4405 log2(n + 2) - 0.3277.
  EXPECT_LT(height, 1.4405 * std::log2(1002.0) - 0.3277);
  Walked w;
  avl_walk(t, Visit, &w);
  ASSERT_EQ(w.keys.size(), 1000u);
  for (int k = 1; k <= 1000; ++k) EXPECT_EQ(w.keys[static_cast<std::size_t>(k - 1)], k);
  int roots = 0;
  // Just one node may be at depth 0, and the deepest one lies at height - 1.
  for (int d : w.depths) roots += d == 0;
  EXPECT_EQ(roots, 1);
  for (int d : w.depths) EXPECT_LT(d, height);
  avl_destroy(&t);
  EXPECT_EQ(t, nullptr);
}

TEST(ZorvAvl, ReplaceFindUpdateDelete) {
  avl_tree* t = avl_create(sizeof(Item), CompareItem, Release);
  // These keys need no rotation: 50 is the root, 20 has the children 10 and 30, and 30 has 25 and
  // 35. The deletion of 20 below relies on that shape.
  for (int k : {50, 20, 70, 10, 30, 60, 80, 25, 35}) {
    Item it{k, 1};
    avl_insert(t, &it);
  }
  Walked before;
  avl_walk(t, Visit, &before);
  released.clear();
  Item again{30, 2};
  ASSERT_EQ(avl_insert(t, &again), 0);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].value, 1);
  Walked after;
  avl_walk(t, Visit, &after);
  // Same keys at the same depths: replacing an equal element must not reshape the tree.
  EXPECT_EQ(before.keys, after.keys);
  EXPECT_EQ(before.depths, after.depths);

  Item key{30, 0};
  ASSERT_EQ(avl_find(t, &key), 0);
  EXPECT_EQ(key.value, 2);
  Item upd{30, 7};
  released.clear();
  ASSERT_EQ(avl_update(t, &upd), 0);
  // Updating overwrites silently, while the insertion above released the old element.
  EXPECT_TRUE(released.empty());
  Item absent{31, 0};
  EXPECT_EQ(avl_find(t, &absent), 1);
  EXPECT_EQ(avl_update(t, &absent), 1);
  EXPECT_EQ(avl_delete(t, &absent), 1);

  // Two children: the predecessor moves up.
  Item twenty{20, 0};
  // The predecessor 10 takes the place of 20 and leaves its left side empty. The right child 30 is
  // even, so this runs the rotation that keeps the height: 30 moves up with 10 on its left, and 25
  // goes under 10.
  ASSERT_EQ(avl_delete(t, &twenty), 0);
  Walked w;
  avl_walk(t, Visit, &w);
  EXPECT_EQ(w.keys, (std::vector<int>{10, 25, 30, 35, 50, 60, 70, 80}));
  EXPECT_GT(avl_check(t), 0);
  avl_destroy(&t);
  avl_walk(nullptr, Visit, &w);
  EXPECT_EQ(avl_create(4, nullptr, nullptr), nullptr);
}

TEST(ZorvAvl, RandomInsertsAndDeletesKeepEveryBalance) {
  avl_tree* t = avl_create(sizeof(Item), CompareItem, nullptr);
  // A plain model of the tree's content, one flag per possible key, against which results are
  // compared.
  std::vector<int> present(512, 0);
  unsigned seed = 12345;
  for (int i = 0; i < 5000; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same sequence on each run. The key
    // and the choice of operation come from different bits of the seed.
    seed = seed * 1103515245u + 12345u;
    // With 512 keys and 5000 steps, keys must repeat, so replacements and deletions of absent keys
    // can come up as well.
    int k = static_cast<int>((seed >> 8) % 512);
    Item it{k, 0};
    if ((seed >> 20) & 1) {
      avl_insert(t, &it);
      present[static_cast<std::size_t>(k)] = 1;
    } else {
      EXPECT_EQ(avl_delete(t, &it), present[static_cast<std::size_t>(k)] ? 0 : 1);
      present[static_cast<std::size_t>(k)] = 0;
    }
    // Checked after each step, so a failure names the step that broke the balance. Zero is allowed
    // because the tree may be empty.
    ASSERT_GE(avl_check(t), 0) << i;
  }
  Walked w;
  avl_walk(t, Visit, &w);
  std::vector<int> expect;
  for (int k = 0; k < 512; ++k)
    if (present[static_cast<std::size_t>(k)]) expect.push_back(k);
  EXPECT_EQ(w.keys, expect);
  avl_destroy(&t);
}

TEST(ZorvFifo, CursorWalkSeekAndSet) {
  fifo_list* f = fifo_create(sizeof(int), nullptr);
  EXPECT_EQ(fifo_rewind(f), 1);
  for (int v : {1, 2, 3}) ASSERT_EQ(fifo_append(f, &v), 0);
  EXPECT_EQ(fifo_count(f), 3);
  std::vector<int> seen;
  int v = 0;
  ASSERT_EQ(fifo_rewind(f), 0);
  // The cursor already stands on the first element after the rewind, so the body must run before
  // the first fifo_next.
  do {
    fifo_get(f, &v);
    seen.push_back(v);
    v *= 10;
    fifo_set(f, &v);
  } while (fifo_next(f) == 0);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // The cursor stays on the last node.
  EXPECT_EQ(fifo_next(f), 1);
  fifo_get(f, &v);
  EXPECT_EQ(v, 30);
  // With three elements index 3 is already out of range; index 1 then reads 20, the value written
  // back during the walk.
  EXPECT_EQ(fifo_seek(f, 3), 1);
  ASSERT_EQ(fifo_seek(f, 1), 0);
  fifo_get(f, &v);
  EXPECT_EQ(v, 20);
  EXPECT_EQ(fifo_append(f, nullptr), 1);
  fifo_destroy(&f);
  EXPECT_EQ(f, nullptr);

  fifo_list* one = fifo_create(sizeof(int), nullptr);
  fifo_append(one, &v);
  EXPECT_EQ(fifo_seek(one, fifo_count(one)), 1);
  fifo_destroy(&one);
}

}  // namespace
}  // namespace plugins::zorv
