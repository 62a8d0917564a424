#pragma once
// Small containers of the switch plug-in's search state. Elements are stored
// by value: the element size is fixed when a container is made, insertions
// copy that many bytes in and reads copy them out. Order and identity come
// from the caller's compare callback; the release callback hears of every
// stored element just before it is dropped or overwritten. Nothing here
// locks; callers that share a container lock around it.
//
// Results: 0 success, 1 failure (null or empty container, element absent,
// no memory).
#include <cstddef>

namespace plugins::zorv {

using compare_fn = int (*)(const void* a, const void* b);
using release_fn = void (*)(void* element);

struct sorted_list;
sorted_list* sorted_list_create(int element_size, compare_fn compare, release_fn release);
int sorted_list_insert(sorted_list* list, const void* element);
int sorted_list_pop(sorted_list* list, void* out);
int sorted_list_count(const sorted_list* list);
void sorted_list_destroy(sorted_list** list);

struct avl_tree;
avl_tree* avl_create(int element_size, compare_fn compare, release_fn release);
int avl_find(avl_tree* tree, void* key);
int avl_insert(avl_tree* tree, const void* element);
int avl_update(avl_tree* tree, const void* element);
int avl_delete(avl_tree* tree, const void* key);
using avl_visitor = void (*)(int depth, const void* element, void* user);
void avl_walk(const avl_tree* tree, avl_visitor visitor, void* user);
void avl_destroy(avl_tree** tree);
// Balance of every node within -1..+1 and stored balances true to the
// subtrees' heights; the tree's height (0 when empty), or -1 when not.
int avl_check(const avl_tree* tree);

struct fifo_list;
fifo_list* fifo_create(int element_size, release_fn release);
int fifo_append(fifo_list* list, const void* element);
int fifo_rewind(fifo_list* list);
int fifo_next(fifo_list* list);
int fifo_get(const fifo_list* list, void* out);
int fifo_set(fifo_list* list, const void* element);
int fifo_seek(fifo_list* list, int index);
int fifo_count(const fifo_list* list);
void fifo_destroy(fifo_list** list);

}  // namespace plugins::zorv
