/*
 * Implements three containers over untyped elements of a fixed size: a list ordered on insertion,
 * an AVL tree and a list with a cursor. Their nodes come from MakeNode and go through FreeNode,
 * and each container's destroy function hands the remaining elements to the release callback
 * before freeing them. The tree's recursive functions take a reference to the link that leads to a
 * node, so a rotation or removal updates the parent by itself, and a flag passed back up says
 * whether the height changed. The cursor list keeps its position between calls, and appending
 * moves it.
 */
#include "plugins/switch-command/containers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plugins::zorv {
namespace {

// Every node is one allocation: its links, then the element's bytes.
template <typename Node>
Node* MakeNode(int size, const void* element) {
  // The element shares the node's allocation, so one free drops both and an element pointer dies
  // with its node. The size was checked to be positive when the container was made.
  void* raw = std::malloc(sizeof(Node) + static_cast<std::size_t>(size));
  if (!raw) return nullptr;
  auto* node = new (raw) Node{};
  node->element = reinterpret_cast<unsigned char*>(raw) + sizeof(Node);
  std::memcpy(node->element, element, static_cast<std::size_t>(size));
  return node;
}
template <typename Node>
void FreeNode(Node* node) {
  // The counterpart of placement new on malloc memory: destructor first, then free; delete would
  // not match the allocation.
  node->~Node();
  std::free(node);
}

}  // namespace

// ---- sorted_list ----

struct SortedNode {
  SortedNode* next = nullptr;
  unsigned char* element = nullptr;
};
struct sorted_list {
  SortedNode* head = nullptr;
  SortedNode* tail = nullptr;
  int element_size = 0;
  compare_fn compare = nullptr;
  release_fn release = nullptr;
  int count = 0;
};

sorted_list* sorted_list_create(int element_size, compare_fn compare, release_fn release) {
  if (element_size <= 0) return nullptr;
  auto* list = new (std::nothrow) sorted_list;
  if (!list) return nullptr;
  list->element_size = element_size;
  list->compare = compare;
  list->release = release;
  return list;
}

// Without a compare callback, elements keep their order of arrival. With one, the new element goes
// before its equals: adding 2 to 1, 2, 3 passes 1, stops at the stored 2 and lands in front of it.
int sorted_list_insert(sorted_list* list, const void* element) {
  if (!list || !element) return 1;
  auto* node = MakeNode<SortedNode>(list->element_size, element);
  if (!node) return 1;
  // Counted only once the node exists, so a failed allocation leaves the list as it was.
  ++list->count;
  if (!list->head) {
    list->head = list->tail = node;
    return 0;
  }
  if (list->compare) {
    // In front of the first element that is not smaller.
    SortedNode* before = nullptr;
    for (SortedNode* e = list->head; e; before = e, e = e->next) {
      if (list->compare(node->element, e->element) <= 0) {
        node->next = e;
        (before ? before->next : list->head) = node;
        return 0;
      }
    }
  }
  // Reached without a compare callback or when the element is larger than all stored ones. The
  // insertion above needs no tail update, since a node always follows the new one.
  list->tail->next = node;
  list->tail = node;
  return 0;
}

// Removes the head and hands its bytes over without calling release, so whatever the element
// refers to now belongs to the caller. With a null out the element is dropped, still without
// release.
int sorted_list_pop(sorted_list* list, void* out) {
  if (!list || !list->head) return 1;
  SortedNode* node = list->head;
  if (out) std::memcpy(out, node->element, static_cast<std::size_t>(list->element_size));
  list->head = node->next;
  if (!list->head) list->tail = nullptr;
  --list->count;
  FreeNode(node);
  return 0;
}

int sorted_list_count(const sorted_list* list) { return list ? list->count : 0; }

void sorted_list_destroy(sorted_list** list) {
  if (!list || !*list) return;
  for (SortedNode* e = (*list)->head; e;) {
    // Read before FreeNode, because the link lies in the memory being freed.
    SortedNode* next = e->next;
    if ((*list)->release) (*list)->release(e->element);
    FreeNode(e);
    e = next;
  }
  delete *list;
  *list = nullptr;
}

// ---- avl_tree ----

struct AvlNode {
  unsigned char* element = nullptr;
  AvlNode* left = nullptr;
  AvlNode* right = nullptr;
  int balance = 0;  // height(right) - height(left)
};
// Between calls each node's balance is -1, 0 or 1. The fix functions run when a side would become
// two higher; that value 2 is never stored.
struct avl_tree {
  AvlNode* root = nullptr;
  int element_size = 0;
  compare_fn compare = nullptr;
  release_fn release = nullptr;
};

namespace {

// p is the parent's link itself, so the last assignment hooks the risen child into the tree. The
// right child must exist, and the balances are left for the caller to set.
void RotateLeft(AvlNode*& p) {
  AvlNode* r = p->right;
  p->right = r->left;
  r->left = p;
  p = r;
}
void RotateRight(AvlNode*& p) {
  AvlNode* l = p->left;
  p->left = l->right;
  l->right = p;
  p = l;
}

// The double rotation's balances: the new root 0, its children from the old
// root's balance.
void FixDouble(AvlNode* p) {
  // Reads p's old balance before it is cleared. With 1, p's left subtree was the lower one; it has
  // moved under the new left child, on that child's right, which leaves the child leaning left at
  // -1. The other two cases follow in the same way.
  p->left->balance = p->balance == 1 ? -1 : 0;
  p->right->balance = p->balance == -1 ? 1 : 0;
  p->balance = 0;
}

// Rebalances p whose right side is two higher; true when the height is
// unchanged by the rotation compared to before the growth/shrink.
bool FixRightHeavy(AvlNode*& p) {
  AvlNode* r = p->right;
  if (r->balance == 1) {
    RotateLeft(p);
    p->balance = 0;
    p->left->balance = 0;
    return false;
  }
  if (r->balance == -1) {
    RotateRight(p->right);
    RotateLeft(p);
    FixDouble(p);
    return false;
  }
  // Only after a deletion: the height stays.
  RotateLeft(p);
  // Example: p has no left child and r has two leaves. After the rotation r carries p on its left,
  // and p carries one of the leaves on its right, so the height is 3 as before, with balances -1
  // and 1.
  p->balance = -1;
  p->left->balance = 1;
  return true;
}
bool FixLeftHeavy(AvlNode*& p) {
  AvlNode* l = p->left;
  if (l->balance == -1) {
    RotateRight(p);
    p->balance = 0;
    p->right->balance = 0;
    return false;
  }
  if (l->balance == 1) {
    RotateLeft(p->left);
    RotateRight(p);
    FixDouble(p);
    return false;
  }
  RotateRight(p);
  p->balance = 1;
  p->right->balance = -1;
  return true;
}

// Returns 0 / 1 as the API does; *grew tells the caller the height rose.
int Insert(avl_tree* t, AvlNode*& p, const void* element, bool* grew) {
  // The empty link found by the descent is where the new node is attached.
  if (!p) {
    p = MakeNode<AvlNode>(t->element_size, element);
    if (!p) return 1;
    *grew = true;
    return 0;
  }
  int c = t->compare(element, p->element);
  if (c == 0) {
    // An equal element is replaced in place: the old one is released, the new bytes are copied
    // over it, and neither shape nor balances change.
    if (t->release) t->release(p->element);
    std::memcpy(p->element, element, static_cast<std::size_t>(t->element_size));
    *grew = false;
    return 0;
  }
  int r = Insert(t, c < 0 ? p->left : p->right, element, grew);
  if (r != 0 || !*grew) return r;
  if (c > 0) {
    // Growth on the lower side evens the node out and stops there; growth on an even node raises
    // its height and travels on up.
    if (p->balance == -1) {
      p->balance = 0;
      *grew = false;
    } else if (p->balance == 0) {
      p->balance = 1;
    } else {
      // After an insertion the rotation always restores the earlier height, so its result is not
      // needed. Inserting 1, 2, 3 ends here at node 1: 2 moves up and all balances become 0.
      FixRightHeavy(p);
      *grew = false;
    }
  } else {
    if (p->balance == 1) {
      p->balance = 0;
      *grew = false;
    } else if (p->balance == 0) {
      p->balance = -1;
    } else {
      FixLeftHeavy(p);
      *grew = false;
    }
  }
  return 0;
}

// After the left side of p shrank; true while the height still shrank.
bool LeftShrank(AvlNode*& p) {
  // The node loses height only if its left side was the higher one. An even node just leans right,
  // and a node already leaning right needs a rotation, which may or may not lower it.
  if (p->balance == -1) {
    p->balance = 0;
    return true;
  }
  if (p->balance == 0) {
    p->balance = 1;
    return false;
  }
  return !FixRightHeavy(p);
}
bool RightShrank(AvlNode*& p) {
  if (p->balance == 1) {
    p->balance = 0;
    return true;
  }
  if (p->balance == 0) {
    p->balance = -1;
    return false;
  }
  return !FixLeftHeavy(p);
}

// Unlinks the rightmost node of the subtree p into *out.
bool UnlinkRightmost(AvlNode*& p, AvlNode** out) {
  // The rightmost node has no right child, so its left subtree can take its place. The node itself
  // is not freed; the caller must do that. p must not be null.
  if (!p->right) {
    *out = p;
    p = p->left;
    return true;
  }
  if (UnlinkRightmost(p->right, out)) return RightShrank(p);
  return false;
}

int Delete(avl_tree* t, AvlNode*& p, const void* key, bool* shrank) {
  // The key is absent. *shrank is not set here, which is fine because callers read it only after a
  // result of 0.
  if (!p) return 1;
  int c = t->compare(key, p->element);
  if (c < 0) {
    if (Delete(t, p->left, key, shrank) != 0) return 1;
    if (*shrank) *shrank = LeftShrank(p);
    return 0;
  }
  if (c > 0) {
    if (Delete(t, p->right, key, shrank) != 0) return 1;
    if (*shrank) *shrank = RightShrank(p);
    return 0;
  }
  AvlNode* gone = p;
  // With at most one child, that child or null moves into the link. Release must come before
  // FreeNode, as the element lies inside the node.
  if (!p->left || !p->right) {
    p = p->left ? p->left : p->right;
    if (t->release) t->release(gone->element);
    FreeNode(gone);
    *shrank = true;
    return 0;
  }
  AvlNode* pred = nullptr;
  bool left_shrank = UnlinkRightmost(p->left, &pred);
  if (t->release) t->release(p->element);
  // The predecessor's bytes move into p, which keeps its place, children and balance. Only p's old
  // element is released; the predecessor's lives on here, and just its emptied node is freed.
  std::memcpy(p->element, pred->element, static_cast<std::size_t>(t->element_size));
  FreeNode(pred);
  *shrank = left_shrank ? LeftShrank(p) : false;
  return 0;
}

// Visits in ascending order, with the root at depth 0.
void Walk(const AvlNode* p, int depth, avl_visitor visitor, void* user) {
  if (!p) return;
  Walk(p->left, depth + 1, visitor, user);
  visitor(depth, p->element, user);
  Walk(p->right, depth + 1, visitor, user);
}

// Children go first, since their links are in the node that is freed last.
void Destroy(AvlNode* p, release_fn release) {
  if (!p) return;
  Destroy(p->left, release);
  Destroy(p->right, release);
  if (release) release(p->element);
  FreeNode(p);
}

// Works bottom-up and returns the height, so each node is tested against measured heights. A -1
// from either side is passed straight up.
int Check(const AvlNode* p) {
  if (!p) return 0;
  int l = Check(p->left), r = Check(p->right);
  if (l < 0 || r < 0 || r - l != p->balance || p->balance < -1 || p->balance > 1) return -1;
  return 1 + std::max(l, r);
}

}  // namespace

// Unlike the sorted list, the tree cannot work without a compare callback and refuses a null one.
avl_tree* avl_create(int element_size, compare_fn compare, release_fn release) {
  if (!compare || element_size <= 0) return nullptr;
  auto* tree = new (std::nothrow) avl_tree;
  if (!tree) return nullptr;
  tree->element_size = element_size;
  tree->compare = compare;
  tree->release = release;
  return tree;
}

// The key is both input and output: on a match the whole stored element is copied over it, so it
// must have room for a full element even if compare reads only part of it.
int avl_find(avl_tree* tree, void* key) {
  if (!tree || !key) return 1;
  for (AvlNode* p = tree->root; p;) {
    int c = tree->compare(key, p->element);
    if (c == 0) {
      std::memcpy(key, p->element, static_cast<std::size_t>(tree->element_size));
      return 0;
    }
    p = c < 0 ? p->left : p->right;
  }
  return 1;
}

int avl_insert(avl_tree* tree, const void* element) {
  if (!tree || !element) return 1;
  bool grew = false;
  return Insert(tree, tree->root, element, &grew);
}

// Overwrites a match without calling release, unlike avl_insert, and never adds an element.
int avl_update(avl_tree* tree, const void* element) {
  if (!tree || !element) return 1;
  for (AvlNode* p = tree->root; p;) {
    int c = tree->compare(element, p->element);
    if (c == 0) {
      std::memcpy(p->element, element, static_cast<std::size_t>(tree->element_size));
      return 0;
    }
    p = c < 0 ? p->left : p->right;
  }
  return 1;
}

int avl_delete(avl_tree* tree, const void* key) {
  if (!tree || !key) return 1;
  bool shrank = false;
  return Delete(tree, tree->root, key, &shrank);
}

void avl_walk(const avl_tree* tree, avl_visitor visitor, void* user) {
  if (!tree || !visitor) return;
  Walk(tree->root, 0, visitor, user);
}

void avl_destroy(avl_tree** tree) {
  if (!tree || !*tree) return;
  Destroy((*tree)->root, (*tree)->release);
  delete *tree;
  *tree = nullptr;
}

int avl_check(const avl_tree* tree) { return tree ? Check(tree->root) : -1; }

// ---- fifo_list ----

struct FifoNode {
  unsigned char* element = nullptr;
  FifoNode* next = nullptr;
};
struct fifo_list {
  FifoNode* head = nullptr;
  FifoNode* cursor = nullptr;
  int count = 0;
  int element_size = 0;
  release_fn release = nullptr;
};

fifo_list* fifo_create(int element_size, release_fn release) {
  if (element_size <= 0) return nullptr;
  auto* list = new (std::nothrow) fifo_list;
  if (!list) return nullptr;
  list->element_size = element_size;
  list->release = release;
  return list;
}

// Inserts behind the cursor, not at the end, and moves the cursor to the new node. Plain appends
// therefore keep their order, but after 1, 2, 3 and a rewind, appending 4 gives 1, 4, 2, 3.
int fifo_append(fifo_list* list, const void* element) {
  if (!list || !element) return 1;
  auto* node = MakeNode<FifoNode>(list->element_size, element);
  if (!node) return 1;
  if (!list->head) {
    list->head = node;
  } else {
    FifoNode* at = list->cursor ? list->cursor : list->head;
    node->next = at->next;
    at->next = node;
  }
  list->cursor = node;
  ++list->count;
  return 0;
}

int fifo_rewind(fifo_list* list) {
  if (!list || !list->head) return 1;
  list->cursor = list->head;
  return 0;
}

int fifo_next(fifo_list* list) {
  // On the last node this fails and leaves the cursor there, so the element can still be read.
  if (!list || !list->cursor || !list->cursor->next) return 1;
  list->cursor = list->cursor->next;
  return 0;
}

int fifo_get(const fifo_list* list, void* out) {
  if (!list || !out || !list->cursor) return 1;
  std::memcpy(out, list->cursor->element, static_cast<std::size_t>(list->element_size));
  return 0;
}

// Replaces the bytes at the cursor without calling release on the old ones.
int fifo_set(fifo_list* list, const void* element) {
  if (!list || !element || !list->cursor) return 1;
  std::memcpy(list->cursor->element, element, static_cast<std::size_t>(list->element_size));
  return 0;
}

// Valid indexes run from 0 to count - 1; any other leaves the cursor where it was. Each call walks
// from the head, so the cost grows with the index.
int fifo_seek(fifo_list* list, int index) {
  if (!list || index < 0 || index >= list->count) return 1;
  list->cursor = list->head;
  for (int i = 0; i < index; ++i) list->cursor = list->cursor->next;
  return 0;
}

int fifo_count(const fifo_list* list) { return list ? list->count : 0; }

void fifo_destroy(fifo_list** list) {
  if (!list || !*list) return;
  for (FifoNode* e = (*list)->head; e;) {
    FifoNode* next = e->next;
    if ((*list)->release) (*list)->release(e->element);
    FreeNode(e);
    e = next;
  }
  delete *list;
  *list = nullptr;
}

}  // namespace plugins::zorv
