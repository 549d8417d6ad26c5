// Doubly linked list of untyped pointers.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "qellib/cache.h"

namespace {

using Strings = std::vector<std::string>;

// Data of the list from head on, after checking every link: the head has no
// previous node, each node's next points back at it, the tail has no next.
Strings contents(LIST_node* head) {
  Strings out;
  // An empty list has no head whose fields could be read, so it is answered before the checks
  // below.
  if (head == nullptr) return out;
  // The checks here are EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used
  // in functions that return void.
  EXPECT_EQ(head->prv, nullptr) << "head has a previous node";
  for (LIST_node* n = head; n != nullptr; n = n->next) {
    // Every node's data must point to null-terminated text. The text is copied, so the result
    // stays usable after the list has been freed.
    out.push_back(static_cast<const char*>(n->data));
    if (n->next != nullptr) {
      EXPECT_EQ(n->next->prv, n) << "broken prv link at " << out.back();
    }
  }
  // LIST_size does its own walk, so it must agree with the number of nodes visited here.
  EXPECT_EQ(LIST_size(head), out.size());
  return out;
}

// Data of the list walked backwards from its tail with LIST_prv.
Strings backwards(LIST_node* head) {
  Strings out;
  // For an empty list n stays null: LIST_next(nullptr) gives null and neither loop runs its body.
  LIST_node* n = head;
  while (LIST_next(n) != nullptr) n = LIST_next(n);
  // Each item goes in at the front, which undoes the backward walk: for a, b, c it visits c, b, a
  // and out grows as {c}, {b, c}, {a, b, c}. The result can therefore be compared with the same
  // expected value as contents().
  for (; n != nullptr; n = LIST_prv(n)) out.insert(out.begin(), static_cast<const char*>(LIST_data(n)));
  return out;
}

// Makes a list whose nodes point straight at the given strings. The tests pass literals, so the
// data must not be written to or freed, and the lists are released with a null free function or
// with record_free, which only takes notes. An empty vector gives null, the empty list.
LIST_node* build(const std::vector<const char*>& items) {
  LIST_node* head = nullptr;
  for (const char* s : items) {
    LIST_node* n = LIST_add(head, const_cast<char*>(s));
    EXPECT_NE(n, nullptr);
    // Only the first LIST_add returns the head; later calls return the new last node, so storing
    // each result would lose the start of the list.
    if (head == nullptr) head = n;
  }
  return head;
}

// Index 0 is head itself, and an index past the end gives null because LIST_next accepts null.
LIST_node* nth(LIST_node* head, int i) {
  while (i-- > 0) head = LIST_next(head);
  return head;
}

// The free callback receives nothing but the data pointer, so its log has to be reached through a
// global. It must point to a live vector before record_free runs.
std::vector<std::string>* g_freed;
void record_free(void* data) { g_freed->push_back(static_cast<const char*>(data)); }

int cmp_text(const void* key, const void* data) {
  return strcmp(static_cast<const char*>(key), static_cast<const char*>(data));
}

TEST(ListAdd, ReturnsTheNewNode) {
  // Separate arrays give each item its own address, so the data checks below compare pointers and
  // not text.
  char x[] = "x", y[] = "y", z[] = "z";
  LIST_node* list = LIST_add(nullptr, x);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->data, x);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->prv, nullptr);
  EXPECT_EQ(LIST_size(list), 1u);

  LIST_node* ny = LIST_add(list, y);
  ASSERT_NE(ny, nullptr);
  EXPECT_NE(ny, list);  // the new last node, not the list
  EXPECT_EQ(ny->data, y);
  EXPECT_EQ(ny->prv, list);
  EXPECT_EQ(ny->next, nullptr);
  EXPECT_EQ(list->data, x);  // the list still begins with x
  EXPECT_EQ(list->next, ny);

  // The list now has two nodes, so the append has to walk past the head to reach ny.
  LIST_node* nz = LIST_add(list, z);
  EXPECT_EQ(nz->prv, ny);
  EXPECT_EQ(contents(list), (Strings{"x", "y", "z"}));
  EXPECT_EQ(backwards(list), (Strings{"x", "y", "z"}));
  LIST_freeAll(list, nullptr);
}

TEST(ListAdd, AddingToAMiddleNodeStillAppendsAtTheEnd) {
  LIST_node* list = build({"a", "b", "c"});
  // Node 1 is b. The search for the last node starts there and moves on to c, so d lands behind c
  // and not between b and c.
  LIST_node* n = LIST_add(nth(list, 1), const_cast<char*>("d"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(contents(list), (Strings{"a", "b", "c", "d"}));
  LIST_freeAll(list, nullptr);
}

TEST(ListDel, UnlinksAndReturnsTheFollower) {
  struct Case {
    const char* name;
    std::vector<const char*> items;
    int del;            // index of the node deleted
    const char* ret;    // data of the returned node, null for none
    Strings want;
  } kCases[] = {
      {"only node", {"a"}, 0, nullptr, {}},             // the empty list
      {"head", {"a", "b", "c"}, 0, "b", {"b", "c"}},    // caller takes the result as the list
      {"middle", {"a", "b", "c"}, 1, "c", {"a", "c"}},
      {"tail", {"a", "b", "c"}, 2, nullptr, {"a", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LIST_node* list = build(c.items);
    // The node is freed by this call, so when index 0 is deleted, list is left pointing at
    // released memory until it is replaced below.
    LIST_node* r = LIST_del(nth(list, c.del));
    if (c.ret == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      // ASSERT stops the test here, since the next check reads through r.
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(static_cast<const char*>(r->data), c.ret);
    }
    // After a head deletion the follower is the new list. For the only node r is null, which
    // contents() and backwards() turn into the empty result the case expects.
    if (c.del == 0) list = r;
    EXPECT_EQ(contents(list), c.want);
    EXPECT_EQ(backwards(list), c.want);
    LIST_freeAll(list, nullptr);
  }
}

TEST(ListInsert, AfterAndBeforeKeepAllLinks) {
  struct Case {
    const char* name;
    std::vector<const char*> items;
    int at;
    bool after;         // LIST_insertAfter, else LIST_insertBefore
    bool new_head;      // the new node becomes the first
    Strings want;
  } kCases[] = {
      {"after only node", {"a"}, 0, true, false, {"a", "N"}},
      {"after head", {"a", "b", "c"}, 0, true, false, {"a", "N", "b", "c"}},
      {"after middle", {"a", "b", "c"}, 1, true, false, {"a", "b", "N", "c"}},
      {"after tail", {"a", "b", "c"}, 2, true, false, {"a", "b", "c", "N"}},
      {"before only node", {"a"}, 0, false, true, {"N", "a"}},
      {"before head", {"a", "b", "c"}, 0, false, true, {"N", "a", "b", "c"}},
      {"before middle", {"a", "b", "c"}, 1, false, false, {"a", "N", "b", "c"}},
      {"before tail", {"a", "b", "c"}, 2, false, false, {"a", "b", "N", "c"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LIST_node* list = build(c.items);
    LIST_node* at = nth(list, c.at);
    // The node stores this array's address, so the array has to outlive the checks below. It is
    // not heap memory, hence the null free function at the end.
    char data[] = "N";
    LIST_node* n = c.after ? LIST_insertAfter(at, data) : LIST_insertBefore(at, data);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->data, data);
    if (c.after) {
      EXPECT_EQ(n->prv, at);
      EXPECT_EQ(at->next, n);
    } else {
      EXPECT_EQ(n->next, at);
      EXPECT_EQ(at->prv, n);
    }
    // Inserting before the first node leaves list pointing at the old head, which now has a
    // previous node. Without this step contents() would report that link and miss N.
    if (c.new_head) {
      EXPECT_EQ(n->prv, nullptr);
      list = n;
    }
    EXPECT_EQ(contents(list), c.want);
    EXPECT_EQ(backwards(list), c.want);
    LIST_freeAll(list, nullptr);
  }
}

TEST(ListMerge, AppendsBAndLinksBothWays) {
  struct Case {
    const char* name;
    std::vector<const char*> a, b;
    Strings want;
  } kCases[] = {
      {"both empty", {}, {}, {}},
      {"a empty gives b", {}, {"x", "y"}, {"x", "y"}},
      {"b empty gives a", {"a"}, {}, {"a"}},
      {"one and one", {"a"}, {"x"}, {"a", "x"}},
      {"many and many", {"a", "b", "c"}, {"x", "y"}, {"a", "b", "c", "x", "y"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LIST_node* a = build(c.a);
    LIST_node* b = build(c.b);
    LIST_node* m = LIST_merge(a, b);
    // Two empty lists also fit this check: a is null, so b, itself null, is expected.
    EXPECT_EQ(m, a != nullptr ? a : b);
    if (a != nullptr && b != nullptr) {
      // Counting from the head of a still finds its old last node after the merge: with three
      // items the index is 2, which is c, and b's nodes only start at index 3.
      LIST_node* last_a = nth(a, static_cast<int>(c.a.size()) - 1);
      EXPECT_EQ(last_a->next, b);
      EXPECT_EQ(b->prv, last_a);
    }
    EXPECT_EQ(contents(m), c.want);
    EXPECT_EQ(backwards(m), c.want);
    // One call releases both lists, as b's nodes now hang behind a's. Freeing b separately would
    // free them twice.
    LIST_freeAll(m, nullptr);
  }
}

TEST(ListSearch, FirstNodeWhoseComparisonIsZero) {
  LIST_node* list = build({"sh", "bash", "sh", "zsh"});
  EXPECT_EQ(LIST_search(list, "sh", cmp_text), list);  // the first of two
  EXPECT_EQ(LIST_search(list, "bash", cmp_text), nth(list, 1));
  EXPECT_EQ(LIST_search(list, "zsh", cmp_text), nth(list, 3));
  EXPECT_EQ(LIST_search(list, "dash", cmp_text), nullptr);
  EXPECT_EQ(LIST_search(nullptr, "sh", cmp_text), nullptr);
  EXPECT_EQ(LIST_search(list, nullptr, cmp_text), nullptr);
  EXPECT_EQ(LIST_search(list, "sh", nullptr), nullptr);
  // The key is the comparison's first argument, the node data its second.
  static const char* seen_key;
  static const char* seen_data;
  char key[] = "k";
  // A lambda without captures converts to a plain function pointer, so it reports through the
  // static variables. Returning 0 ends the search at the first node, which is why seen_data must
  // be that node's data.
  LIST_search(list, key, [](const void* k, const void* d) {
    seen_key = static_cast<const char*>(k);
    seen_data = static_cast<const char*>(d);
    return 0;
  });
  EXPECT_EQ(seen_key, key);
  EXPECT_EQ(seen_data, list->data);
  LIST_freeAll(list, nullptr);
}

TEST(ListDoAll, VisitsEveryNodeInOrder) {
  LIST_node* list = build({"a", "b", "c"});
  Strings seen;
  LIST_doAll(
      list,
      [](void* data, void* arg) {
        // The vector comes in through arg, the pointer that LIST_doAll hands unchanged to each
        // call.
        static_cast<Strings*>(arg)->push_back(static_cast<const char*>(data));
      },
      &seen);
  EXPECT_EQ(seen, (Strings{"a", "b", "c"}));
  LIST_doAll(nullptr, [](void*, void*) { FAIL() << "called on the empty list"; }, nullptr);
  // A null callback must return before any node is visited, as there would be nothing to call.
  LIST_doAll(list, nullptr, nullptr);
  LIST_freeAll(list, nullptr);
}

TEST(ListFreeAll, FreesDataInOrderWhenGiven) {
  Strings freed;
  g_freed = &freed;
  LIST_freeAll(build({"a", "b", "c"}), record_free);
  EXPECT_EQ(freed, (Strings{"a", "b", "c"}));
  // The log is emptied so that the final check covers only the two calls that follow.
  freed.clear();
  LIST_freeAll(build({"a", "b"}), nullptr);  // nodes only
  LIST_freeAll(nullptr, record_free);
  EXPECT_TRUE(freed.empty());
  // The vector is local to this test, so the global must not keep its address after the test
  // returns.
  g_freed = nullptr;
}

TEST(ListSize, CountsFromTheGivenNode) {
  LIST_node* list = build({"a", "b", "c"});
  EXPECT_EQ(LIST_size(nullptr), 0u);
  EXPECT_EQ(LIST_size(list), 3u);
  // Counting starts at the node passed in, so from c, the last of three, the size is 1.
  EXPECT_EQ(LIST_size(nth(list, 2)), 1u);
  LIST_freeAll(list, nullptr);
}

TEST(ListAccessors, NullNodes) {
  EXPECT_EQ(LIST_next(nullptr), nullptr);
  EXPECT_EQ(LIST_prv(nullptr), nullptr);
  EXPECT_EQ(LIST_data(nullptr), nullptr);
  EXPECT_EQ(LIST_del(nullptr), nullptr);
  // A null node is refused before a new one is allocated, so these calls leave nothing to free.
  EXPECT_EQ(LIST_insertAfter(nullptr, nullptr), nullptr);
  EXPECT_EQ(LIST_insertBefore(nullptr, nullptr), nullptr);
  EXPECT_EQ(LIST_merge(nullptr, nullptr), nullptr);
}

TEST(ListNode, LayoutIsDataNextPrevious) {
  // 24 bytes: data, next node, previous node.
  EXPECT_EQ(sizeof(LIST_node), 24u);
  // These offsets assume 8-byte pointers, three of which make up the 24 bytes.
  EXPECT_EQ(offsetof(LIST_node, data), 0u);
  EXPECT_EQ(offsetof(LIST_node, next), 8u);
  EXPECT_EQ(offsetof(LIST_node, prv), 16u);
}

}  // namespace
