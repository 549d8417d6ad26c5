// Doubly linked list of untyped pointers. A list is the address of
// its first node, null being the empty list; the data belong to the caller.
#include <stdlib.h>

#include "qellib/cache.h"

namespace qel {
namespace {

LIST_node* new_node(void* data) {
  auto* n = static_cast<LIST_node*>(calloc(1, sizeof(LIST_node)));
  if (n != nullptr) n->data = data;
  return n;
}

LIST_node* last_of(LIST_node* list) {
  while (list->next != nullptr) list = list->next;
  return list;
}

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

// LIST_add appends data behind the last node of list and returns the new node
// (the whole list when list was empty), or null when it cannot be allocated.
QEL_API LIST_node* LIST_add(LIST_node* list, void* data) {
  LIST_node* n = new_node(data);
  if (n == nullptr || list == nullptr) return n;
  LIST_node* last = last_of(list);
  last->next = n;
  n->prv = last;
  return n;
}

// LIST_del unlinks and frees node (not its data) and returns the node that
// followed it, or null; a caller deleting its first node keeps the result.
QEL_API LIST_node* LIST_del(LIST_node* node) {
  if (node == nullptr) return nullptr;
  LIST_node* next = node->next;
  LIST_node* prv = node->prv;
  if (prv != nullptr) prv->next = next;
  if (next != nullptr) next->prv = prv;
  free(node);
  return next;
}

// LIST_next returns the node after node (borrowed), or null.
QEL_API LIST_node* LIST_next(LIST_node* node) { return node != nullptr ? node->next : nullptr; }

// LIST_prv returns the node before node (borrowed), or null.
QEL_API LIST_node* LIST_prv(LIST_node* node) { return node != nullptr ? node->prv : nullptr; }

// LIST_data returns the data pointer of node (the caller's), or null.
QEL_API void* LIST_data(LIST_node* node) { return node != nullptr ? node->data : nullptr; }

// LIST_insertAfter links a new node holding data right after node and returns
// it, or null for a null node or when it cannot be allocated.
QEL_API LIST_node* LIST_insertAfter(LIST_node* node, void* data) {
  if (node == nullptr) return nullptr;
  LIST_node* n = new_node(data);
  if (n == nullptr) return nullptr;
  n->prv = node;
  n->next = node->next;
  if (node->next != nullptr) node->next->prv = n;
  node->next = n;
  return n;
}

// LIST_insertBefore links a new node holding data right before node and
// returns it, or null; before the first node the new node becomes the first.
QEL_API LIST_node* LIST_insertBefore(LIST_node* node, void* data) {
  if (node == nullptr) return nullptr;
  LIST_node* n = new_node(data);
  if (n == nullptr) return nullptr;
  n->next = node;
  n->prv = node->prv;
  if (node->prv != nullptr) node->prv->next = n;
  node->prv = n;
  return n;
}

// LIST_merge links list b behind the last node of list a and returns a, or b
// when a is empty.
QEL_API LIST_node* LIST_merge(LIST_node* a, LIST_node* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  LIST_node* last = last_of(a);
  last->next = b;
  b->prv = last;
  return a;
}

// LIST_search returns the first node (borrowed) for which cmp(key, data) is 0,
// or null.
QEL_API LIST_node* LIST_search(LIST_node* list, const void* key, LIST_cmp_fn cmp) {
  if (key == nullptr || cmp == nullptr) return nullptr;
  for (LIST_node* n = list; n != nullptr; n = n->next) {
    if (cmp(key, n->data) == 0) return n;
  }
  return nullptr;
}

// LIST_doAll calls fn(data, arg) for every node in order.
QEL_API void LIST_doAll(LIST_node* list, HASH_do_fn fn, void* arg) {
  if (fn == nullptr) return;
  for (LIST_node* n = list; n != nullptr;) {
    LIST_node* next = n->next;  // fn may release what its data points to
    fn(n->data, arg);
    n = next;
  }
}

// LIST_freeAll calls free_fn (when given) on every node's data in order and
// frees every node from list on.
QEL_API void LIST_freeAll(LIST_node* list, HASH_free_fn free_fn) {
  while (list != nullptr) {
    LIST_node* next = list->next;
    if (free_fn != nullptr) free_fn(list->data);
    free(list);
    list = next;
  }
}

// LIST_size returns the number of nodes from list on.
QEL_API uint32_t LIST_size(LIST_node* list) {
  uint32_t n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

}  // extern "C"
