// Tests of the threaded AVL index tree: a structural validator (threads, balance bits,
// heights, key order) run over hand-made edge cases, long seeded random sequences checked
// against std::map, the host extension's tree object and lock, and concurrent locked use.
#include "engine/intake/index_tree.h"

#include <gtest/gtest.h>
#include <stddef.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/kernel_access.h"
#include "engine/intake/tree_factory.h"
#include "hostkernel/tree_extension.h"

namespace clustfit::intake {
namespace {

// The link words have to come first, left then right, because linkWord reads the node as an array
// of two words. The key field holds an address, normally that of the node's own keys array, so a
// copied node would still refer to the keys of the node it was copied from.
struct Node64 {
  uintptr_t left = 0;
  uintptr_t right = 0;
  const void* key = nullptr;
  std::array<int64_t, 3> keys{};
};

struct Node32 {
  uintptr_t left = 0;
  uintptr_t right = 0;
  const void* key = nullptr;
  std::array<int32_t, 3> keys{};
};

// Two 8-byte link words put the key reference at offset 16. emptyHeader and the TreeCreateOptions
// in these tests repeat that number as a literal, so a change to the node layout has to be made
// there as well.
static_assert(offsetof(Node64, key) == 16 && offsetof(Node32, key) == 16);

using Key64 = std::vector<int64_t>;
using Key32 = std::vector<int32_t>;

// The orders the trees must produce, written independently of the tree code.
struct Less64 {
  bool operator()(const Key64& a, const Key64& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};
// With std::greater the element comparison is reversed while the position rule stays: {1, 9}
// orders before {1, 4}, and the first element still outranks the second.
struct Less32 {  // descending: the larger first differing element orders first
  bool operator()(const Key32& a, const Key32& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), std::greater<>());
  }
};

// Copies keyCount elements from wherever the node's key reference points. Int has to match the
// element type the tree was filled with, since the header records a count but no type.
template <class Int>
std::vector<Int> keyOf(const TreeHeader& header, const void* node) {
  const auto* key = static_cast<const Int*>(treeNodeKey(&header, node));
  return std::vector<Int>(key, key + header.keyCount);
}

// Side 0 is the left link and side 1 the right one. The word comes back with its tag bits still
// set, so it has to pass through linkTarget before it can be used as an address.
uintptr_t linkWord(const void* node, int side) { return static_cast<const uintptr_t*>(node)[side]; }
// The tags share the word with the address, which works because nodes are aligned to at least 8
// bytes and leave the low address bits zero. A thread to none becomes a null pointer here.
const void* linkTarget(uintptr_t word) {
  return reinterpret_cast<const void*>(word & ~CLUSTFIT_TREE_TAGS);
}
bool threadBit(uintptr_t word) { return (word & CLUSTFIT_TREE_THREAD) != 0; }
// walkSubtree subtracts these values and compares the result with a height difference, so the flag
// has to yield exactly 0 or 1.
int heavyBit(uintptr_t word) { return static_cast<int>(word & CLUSTFIT_TREE_HEAVY); }

// Walks the child links of a subtree, appending nodes in order; gives the subtree height or
// -1 after recording a violation in `error`.
int walkSubtree(const void* node, std::vector<const void*>& order, std::string& error) {
  const uintptr_t left = linkWord(node, 0);
  const uintptr_t right = linkWord(node, 1);
  if (heavyBit(left) && heavyBit(right)) {
    error = "both balance bits set";
    return -1;
  }
  int leftHeight = 0;
  if (!threadBit(left)) {
    // A link word of zero has no thread bit and so reads as a child link to nothing. That is the
    // state of a node that was never linked or has been removed, so reaching one through a stale
    // link is reported here instead of being dereferenced.
    if (linkTarget(left) == nullptr) {
      error = "child link without a node";
      return -1;
    }
    leftHeight = walkSubtree(linkTarget(left), order, error);
    if (leftHeight < 0) return -1;
  }
  order.push_back(node);
  int rightHeight = 0;
  if (!threadBit(right)) {
    if (linkTarget(right) == nullptr) {
      error = "child link without a node";
      return -1;
    }
    rightHeight = walkSubtree(linkTarget(right), order, error);
    if (rightHeight < 0) return -1;
  }
  // Each side's balance bit sits in that side's own link word, so the difference is -1, 0 or 1.
  // For a root 2 with only a right child 3, the bits must give 1 - 0 = 1, matching heights 1 and
  // 0. A height difference of 2 can never match.
  const int recorded = heavyBit(right) - heavyBit(left);
  if (recorded != rightHeight - leftHeight) {
    error = "balance bits " + std::to_string(recorded) + " but heights differ by " +
            std::to_string(rightHeight - leftHeight);
    return -1;
  }
  return 1 + std::max(leftHeight, rightHeight);
}

// Checks every structural invariant of the tree and that its in-order keys are exactly
// `expected` (already in the tree's order).
template <class Int>
::testing::AssertionResult validTree(const TreeHeader& header,
                                     const std::vector<std::vector<Int>>& expected) {
  std::vector<const void*> order;
  std::string error;
  int height = 0;
  if (header.root != nullptr) {
    // The root is a plain pointer, unlike the link words, so a tag left on it after a rotation or
    // a removal would make every later node access use a wrong address.
    if (reinterpret_cast<uintptr_t>(header.root) & CLUSTFIT_TREE_TAGS) {
      return ::testing::AssertionFailure() << "tagged root";
    }
    height = walkSubtree(header.root, order, error);
    if (height < 0) return ::testing::AssertionFailure() << error;
  }
  // The loops below index expected with positions from order, so the sizes have to agree before
  // they run.
  if (order.size() != expected.size()) {
    return ::testing::AssertionFailure() << order.size() << " nodes, expected " << expected.size();
  }
  const size_t n = order.size();
  for (size_t i = 0; i < n; ++i) {
    if (keyOf<Int>(header, order[i]) != expected[i]) {
      return ::testing::AssertionFailure() << "key at in-order position " << i << " differs";
    }
    const uintptr_t left = linkWord(order[i], 0);
    const uintptr_t right = linkWord(order[i], 1);
    // A left thread has to lead to the in-order predecessor, and the first node's left thread to
    // none. With keys 1, 2, 3 and root 2, the left thread of 3 leads to 2 and that of 1 is null.
    // Links without the thread bit were already followed by walkSubtree.
    if (threadBit(left) && linkTarget(left) != (i == 0 ? nullptr : order[i - 1])) {
      return ::testing::AssertionFailure() << "left thread of position " << i << " is wrong";
    }
    if (threadBit(right) && linkTarget(right) != (i + 1 == n ? nullptr : order[i + 1])) {
      return ::testing::AssertionFailure() << "right thread of position " << i << " is wrong";
    }
  }
  // The traversal in both directions must agree with the child-link walk.
  const void* node = treeFirst(&header);
  // The comparison with order[i] comes first, so treePrevious is never called with null when the
  // forward traversal ends early.
  for (size_t i = 0; i < n; ++i, node = treeNext(node)) {
    if (node != order[i]) return ::testing::AssertionFailure() << "treeNext differs at " << i;
    if (treePrevious(node) != (i == 0 ? nullptr : order[i - 1])) {
      return ::testing::AssertionFailure() << "treePrevious differs at " << i;
    }
  }
  if (node != nullptr) return ::testing::AssertionFailure() << "treeNext runs past the end";
  // An AVL tree of n nodes has height below 1.4405 log2(n + 2) - 0.3277.
  if (height > 1.4405 * std::log2(static_cast<double>(n) + 2.0) - 0.3277) {
    return ::testing::AssertionFailure() << "height " << height << " for " << n << " nodes";
  }
  return ::testing::AssertionSuccess();
}

// Keys of the whole tree in first/next order.
template <class Int>
std::vector<std::vector<Int>> walkKeys(const TreeHeader& header) {
  std::vector<std::vector<Int>> keys;
  for (const void* node = treeFirst(&header); node != nullptr; node = treeNext(node)) {
    keys.push_back(keyOf<Int>(header, node));
  }
  return keys;
}

// The lock stays null, so trees built on this header are used only with the routines that have no
// Locked suffix.
TreeHeader emptyHeader(int32_t keyCount) { return TreeHeader{nullptr, 16, keyCount, nullptr}; }

template <class NodeT, class Int>
NodeT& makeNode(std::deque<NodeT>& storage, std::initializer_list<Int> key) {
  NodeT& node = storage.emplace_back();
  std::copy(key.begin(), key.end(), node.keys.begin());
  node.key = node.keys.data();
  return node;
}

TEST(IndexTree, SmallInsertsComeOutInEachKeyOrder) {
  TreeHeader header64 = emptyHeader(1);
  TreeHeader header32 = emptyHeader(1);
  std::deque<Node64> nodes64;
  std::deque<Node32> nodes32;
  for (int v : {2, 1, 3}) {
    Node64& a = makeNode<Node64, int64_t>(nodes64, {v});
    EXPECT_EQ(kTreeRoutines64.insert(&header64, &a), &a);
    Node32& b = makeNode<Node32, int32_t>(nodes32, {v});
    EXPECT_EQ(kTreeRoutines32.insert(&header32, &b), &b);
  }
  EXPECT_EQ(walkKeys<int64_t>(header64), (std::vector<Key64>{{1}, {2}, {3}}));
  EXPECT_EQ(walkKeys<int32_t>(header32), (std::vector<Key32>{{3}, {2}, {1}}));
  EXPECT_TRUE(validTree<int64_t>(header64, {{1}, {2}, {3}}));
  EXPECT_TRUE(validTree<int32_t>(header32, {{3}, {2}, {1}}));
}

TEST(IndexTree, FirstNodeHasThreadsToNone) {
  TreeHeader header = emptyHeader(1);
  std::deque<Node64> nodes;
  Node64& only = makeNode<Node64, int64_t>(nodes, {5});
  only.left = 0x1234;  // whatever the caller's node held before is overwritten
  ASSERT_EQ(kTreeRoutines64.insert(&header, &only), &only);
  EXPECT_EQ(header.root, &only);
  // The whole word is compared, so this also shows that the target is null and that the balance
  // bit is clear.
  EXPECT_EQ(only.left, CLUSTFIT_TREE_THREAD);
  EXPECT_EQ(only.right, CLUSTFIT_TREE_THREAD);
}

// An unsigned comparison would place -1 after INT64_MAX, and one based on subtraction would
// overflow between the extremes. Both would disturb the order expected here.
TEST(IndexTree, SignedKeysCompareAsSigned) {
  TreeHeader header64 = emptyHeader(1);
  TreeHeader header32 = emptyHeader(1);
  std::deque<Node64> nodes64;
  std::deque<Node32> nodes32;
  for (int64_t v : {int64_t{0}, INT64_MIN, int64_t{-1}, INT64_MAX, int64_t{1}}) {
    kTreeRoutines64.insert(&header64, &makeNode<Node64, int64_t>(nodes64, {v}));
  }
  for (int32_t v : {0, INT32_MIN, -1, INT32_MAX, 1}) {
    kTreeRoutines32.insert(&header32, &makeNode<Node32, int32_t>(nodes32, {v}));
  }
  EXPECT_TRUE(validTree<int64_t>(header64, {{INT64_MIN}, {-1}, {0}, {1}, {INT64_MAX}}));
  EXPECT_TRUE(validTree<int32_t>(header32, {{INT32_MAX}, {1}, {0}, {-1}, {INT32_MIN}}));
}

TEST(IndexTree, DuplicateInsertGivesExistingNodeAndChangesNothing) {
  TreeHeader header = emptyHeader(2);
  std::deque<Node64> nodes;
  // The third insert forces a double rotation: {1, 4} lies left of {1, 5} but right of {0, 9}, so
  // it becomes the root with those two as children. {2, 0} then goes to the right of {1, 5}, so
  // the duplicate search below has to descend past the root to find its match.
  for (auto [a, b] : std::vector<std::pair<int64_t, int64_t>>{{1, 5}, {0, 9}, {1, 4}, {2, 0}}) {
    kTreeRoutines64.insert(&header, &makeNode<Node64, int64_t>(nodes, {a, b}));
  }
  Node64& original = nodes[0];
  std::vector<std::pair<uintptr_t, uintptr_t>> before;
  for (const Node64& n : nodes) before.emplace_back(n.left, n.right);
  void* rootBefore = header.root;

  Node64& second = makeNode<Node64, int64_t>(nodes, {1, 5});
  EXPECT_EQ(kTreeRoutines64.insert(&header, &second), &original);
  // The rejected node keeps its zero links, so the caller can reuse it at once.
  EXPECT_EQ(second.left, 0u);
  EXPECT_EQ(second.right, 0u);
  EXPECT_EQ(header.root, rootBefore);
  // The limit is before.size(), not nodes.size(), because the rejected fifth node is also in the
  // deque and has no recorded links.
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(nodes[i].left, before[i].first) << i;
    EXPECT_EQ(nodes[i].right, before[i].second) << i;
  }
  EXPECT_TRUE(validTree<int64_t>(header, {{0, 9}, {1, 4}, {1, 5}, {2, 0}}));
}

TEST(IndexTree, FindNeighboursGivesEqualNodeOrTheGapAroundTheKey) {
  TreeHeader header = emptyHeader(1);
  std::deque<Node64> nodes;
  std::map<int64_t, Node64*> byKey;
  for (int64_t v : {1, 3, 7}) {
    Node64& n = makeNode<Node64, int64_t>(nodes, {v});
    kTreeRoutines64.insert(&header, &n);
    byKey[v] = &n;
  }
  // Zero can stand for none because it is never inserted. It does appear as a search key, where it
  // lies below the smallest node and has only a successor.
  auto node = [&](int64_t v) -> void* { return v == 0 ? nullptr : byKey.at(v); };
  struct Case {
    int64_t key;
    int64_t found, predecessor, successor;  // 0 stands for none
  };
  // When the key is present, the neighbours are those strictly on either side of it: key 3 gives 1
  // and 7, not 3 itself. When it is absent they enclose the gap, so key 4 gives 3 and 7.
  const Case cases[] = {
      {4, 0, 3, 7},
      {0, 0, 0, 1},
      {8, 0, 7, 0},
      {2, 0, 1, 3},
      {1, 1, 0, 3},
      {3, 3, 1, 7},
      {7, 7, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key));
    void* predecessor = &header;  // sentinels: must be overwritten
    void* successor = &header;
    const int64_t key[1] = {c.key};
    EXPECT_EQ(kTreeRoutines64.findNeighbours(&header, key, &predecessor, &successor),
              node(c.found));
    EXPECT_EQ(predecessor, node(c.predecessor));
    EXPECT_EQ(successor, node(c.successor));
    EXPECT_EQ(kTreeRoutines64.find(&header, key), node(c.found));
  }
  const int64_t key[1] = {5};
  void* predecessor = &header;
  void* successor = &header;
  TreeHeader empty = emptyHeader(1);
  EXPECT_EQ(kTreeRoutines64.findNeighbours(&empty, key, &predecessor, &successor), nullptr);
  // On an empty tree both outputs still have to be written, since a caller could otherwise go on
  // with whatever its variables held before.
  EXPECT_EQ(predecessor, nullptr);
  EXPECT_EQ(successor, nullptr);
  EXPECT_EQ(kTreeRoutines64.find(&empty, key), nullptr);
  EXPECT_EQ(kTreeRoutines64.remove(&empty, key), nullptr);
}

// Every new key is the largest so far and goes to the far right. Without rebalancing the tree
// would be a chain of height 1000, far over the limit of 14 that validTree allows.
TEST(IndexTree, AscendingInsertsStayBalanced) {
  TreeHeader header = emptyHeader(1);
  std::deque<Node64> nodes;
  std::vector<Key64> expected;
  for (int64_t v = 1; v <= 1000; ++v) {
    Node64& n = makeNode<Node64, int64_t>(nodes, {v});
    ASSERT_EQ(kTreeRoutines64.insert(&header, &n), &n);
    expected.push_back({v});
  }
  EXPECT_TRUE(validTree<int64_t>(header, expected));
}

TEST(IndexTree, RemovingTheRootKeepsTheOrder) {
  struct Case {
    const char* name;
    std::vector<int64_t> inserts;
    void* (*expectedRoot)(std::deque<Node64>&);  // the neighbour that takes the root's place
  };
  // With 2, 1, 3, 4 the root 2 has the taller side on the right, so its successor 3 moves up and
  // keeps 1 and 4 as children. With 3, 2, 4, 1 the predecessor 2 moves up in the same way. The
  // lambdas index nodes by insertion position.
  const Case cases[] = {
      // A balanced root is replaced by its predecessor, a right-leaning one by its successor.
      {"three nodes", {2, 1, 3}, [](std::deque<Node64>& n) -> void* { return &n[1]; }},
      {"right leaning", {2, 1, 3, 4}, [](std::deque<Node64>& n) -> void* { return &n[2]; }},
      {"left leaning", {3, 2, 4, 1}, [](std::deque<Node64>& n) -> void* { return &n[1]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeHeader header = emptyHeader(1);
    std::deque<Node64> nodes;
    for (int64_t v : c.inserts)
      kTreeRoutines64.insert(&header, &makeNode<Node64, int64_t>(nodes, {v}));
    auto* root = static_cast<Node64*>(header.root);
    // None of the insert sequences may cause a rotation at the root. If one did, the removal would
    // hit another node and the expected replacement would no longer apply.
    ASSERT_EQ(root, &nodes[0]);
    std::vector<Key64> expected;
    for (const Key64& k : walkKeys<int64_t>(header)) {
      if (k != Key64{root->keys[0]}) expected.push_back(k);
    }
    // The node is unlinked but still belongs to the deque, so its keys stay readable and serve for
    // the second removal below, which has to find nothing.
    EXPECT_EQ(kTreeRoutines64.remove(&header, root->keys.data()), root);
    EXPECT_EQ(root->left, 0u);
    EXPECT_EQ(root->right, 0u);
    EXPECT_EQ(header.root, c.expectedRoot(nodes));
    EXPECT_TRUE(validTree<int64_t>(header, expected));
    EXPECT_EQ(kTreeRoutines64.remove(&header, root->keys.data()), nullptr);
  }
}

TEST(IndexTree, RemovingEveryNodeEmptiesTheTree) {
  TreeHeader header = emptyHeader(1);
  std::deque<Node64> nodes;
  std::vector<Key64> expected;
  for (int64_t v = 0; v < 64; ++v) {
    // Since 37 and 64 have no common factor, the products modulo 64 hit each value from 0 to 63
    // once, in the scattered order 0, 37, 10, 47 and so on. The expected list is simply filled in
    // ascending order.
    kTreeRoutines64.insert(&header, &makeNode<Node64, int64_t>(nodes, {(v * 37) % 64}));
    expected.push_back({v});
  }
  // Alternate ends so that both successor and predecessor replacements occur.
  for (int64_t i = 0; i < 64; ++i) {
    // Gives 0, 63, 1, 62, 2 and so on, with the even steps covering 0 to 31 and the odd steps 63
    // down to 32, so each key is removed exactly once.
    const int64_t v = i % 2 == 0 ? i / 2 : 63 - i / 2;
    const int64_t key[1] = {v};
    ASSERT_NE(kTreeRoutines64.remove(&header, key), nullptr) << v;
    expected.erase(std::find(expected.begin(), expected.end(), Key64{v}));
    ASSERT_TRUE(validTree<int64_t>(header, expected)) << "after removing " << v;
  }
  EXPECT_EQ(header.root, nullptr);
}

// Drives one key type through a seeded mix of inserts, removes and searches, checking every
// result against std::map and validating the structure periodically.
template <class NodeT, class Int, class Less>
void randomWorkload(const IndexTreeRoutines& routines,
                    int32_t keyCount,
                    uint64_t seed,
                    const std::function<std::vector<Int>(std::mt19937_64&)>& drawKey) {
  TreeHeader header = emptyHeader(keyCount);
  std::deque<NodeT> storage;
  std::vector<NodeT*> spare;
  std::map<std::vector<Int>, NodeT*, Less> reference;
  std::mt19937_64 random(seed);
  auto snapshot = [&] {
    std::vector<std::vector<Int>> keys;
    for (const auto& entry : reference) keys.push_back(entry.first);
    return keys;
  };
  constexpr int kSteps = 100000;
  size_t largestSize = 0;
  for (int step = 1; step <= kSteps; ++step) {
    const std::vector<Int> key = drawKey(random);
    // Looked up before the tree changes, so it tells what the tree should answer. The iterator
    // also supplies the expected node and must not be used after the erase below.
    const auto it = reference.find(key);
    const uint64_t action = random() % 100;
    if (action < 50) {
      // A spare node is only borrowed here and is popped once the insert has taken it. If the key
      // is a duplicate it stays at the back, and its keys are overwritten by the next insert.
      // Reusing removed nodes also shows that they can be linked again.
      NodeT* node = spare.empty() ? &storage.emplace_back() : spare.back();
      std::copy(key.begin(), key.end(), node->keys.begin());
      node->key = node->keys.data();
      void* result = routines.insert(&header, node);
      if (it == reference.end()) {
        ASSERT_EQ(result, node) << "step " << step;
        reference.emplace(key, node);
        if (!spare.empty()) spare.pop_back();
      } else {
        ASSERT_EQ(result, it->second) << "step " << step;
      }
    } else if (action < 90) {
      void* result = routines.remove(&header, key.data());
      if (it == reference.end()) {
        ASSERT_EQ(result, nullptr) << "step " << step;
      } else {
        ASSERT_EQ(result, it->second) << "step " << step;
        ASSERT_EQ(it->second->left, 0u);
        ASSERT_EQ(it->second->right, 0u);
        spare.push_back(it->second);
        reference.erase(it);
      }
    } else {
      void* predecessor = nullptr;
      void* successor = nullptr;
      void* found = routines.findNeighbours(&header, key.data(), &predecessor, &successor);
      ASSERT_EQ(routines.find(&header, key.data()), found);
      ASSERT_EQ(found, it == reference.end() ? nullptr : it->second) << "step " << step;
      // upper_bound gives the first key strictly after the searched one, and the entry before
      // lower_bound the last key strictly before it. With 1, 3, 7 and key 3 these are 7 and 1;
      // with key 4 both bounds are 7 and the entry before is 3. Before and after follow Less, so
      // for the descending tree after means a smaller key.
      auto after = reference.upper_bound(key);
      auto before = reference.lower_bound(key);
      ASSERT_EQ(successor, after == reference.end() ? nullptr : after->second);
      ASSERT_EQ(predecessor, before == reference.begin() ? nullptr : std::prev(before)->second);
    }
    if (step % 5000 == 0) {
      ASSERT_TRUE(validTree<Int>(header, snapshot())) << "step " << step;
    }
    largestSize = std::max(largestSize, reference.size());
  }
  // With 50 inserts to 40 removals the tree settles near five ninths of the possible keys. The
  // 32-bit test draws from 41 * 11 * 5 = 2255 keys and so levels off around 1250. Narrowing its
  // key ranges or changing the action shares can easily drop it below this limit.
  EXPECT_GT(largestSize, 1000u);  // deep enough for every kind of rotation
}

TEST(IndexTree, RandomSequenceOf64BitKeysMatchesOrderedMap) {
  randomWorkload<Node64, int64_t, Less64>(kTreeRoutines64, 2, 20240611, [](std::mt19937_64& r) {
    const int64_t high = static_cast<int64_t>(r() % 81) - 40;
    const int64_t low = static_cast<int64_t>(r() % 81) - 40;
    // The first elements are multiples of 2^52, so their low 32 bits are all zero. A comparison
    // that cut the values or their difference to 32 bits would take them for equal and order by
    // the second element.
    return Key64{high * (int64_t{1} << 52), low};
  });
}

TEST(IndexTree, RandomSequenceOf32BitKeysMatchesDescendingOrder) {
  randomWorkload<Node32, int32_t, Less32>(kTreeRoutines32, 3, 977, [](std::mt19937_64& r) {
    const int32_t extremes[] = {INT32_MIN, -7, 0, 7, INT32_MAX};
    // The braces make the draws run from left to right, so a seed gives the same keys everywhere.
    // The extremes in the last position decide the order only when the first two elements tie, and
    // their difference does not fit in 32 bits.
    return Key32{
        static_cast<int32_t>(r() % 41) - 20, static_cast<int32_t>(r() % 11) - 5, extremes[r() % 5]};
  });
}

TEST(TreeExtension, MakesTreesThatRunTheGivenRoutines) {
  auto* extension = static_cast<CfTreeExtension*>(kernel::createTreeExtension());
  ASSERT_NE(extension, nullptr);
  const TreeCreateOptions options{3, 16, 0, 1, &kTreeRoutines32};
  IndexTree* tree = extension->createTree(extension, &options, u"GEE QVEAVL Missing Pattern Tree");
  extension->release(extension);  // trees outlive the extension record
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->header.root, nullptr);
  EXPECT_EQ(tree->header.keyOffset, 16);
  EXPECT_EQ(tree->header.keyCount, 3);
  EXPECT_NE(tree->header.lock, nullptr);
  EXPECT_EQ(tree->routines, &kTreeRoutines32);
  EXPECT_EQ(tree->first(tree), nullptr);

  std::deque<Node32> nodes;
  for (int32_t v : {4, 9, 1, 6}) {
    // The first element is the same in every key, so the order has to come from the second one.
    Node32& n = makeNode<Node32, int32_t>(nodes, {1, v, 0});
    EXPECT_EQ(tree->routines->insertLocked(&tree->header, &n), &n);
  }
  std::vector<int32_t> seen;
  for (void* n = tree->first(tree); n != nullptr; n = tree->next(tree, n)) {
    seen.push_back(static_cast<Node32*>(n)->keys[1]);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{9, 6, 4, 1}));
  const int32_t key[3] = {1, 6, 0};
  EXPECT_EQ(tree->routines->removeLocked(&tree->header, key), &nodes[3]);
  EXPECT_EQ(tree->routines->findLocked(&tree->header, key), nullptr);
  EXPECT_TRUE(validTree<int32_t>(tree->header, {{1, 9, 0}, {1, 4, 0}, {1, 1, 0}}));
  tree->release(tree);
}

TEST(TreeExtension, RefusesInvalidOptions) {
  auto* extension = static_cast<CfTreeExtension*>(kernel::createTreeExtension());
  ASSERT_NE(extension, nullptr);
  // Each entry breaks one rule and is otherwise valid. The null name passed below is not the
  // reason for the refusal, since other tests create trees without a name.
  const TreeCreateOptions invalid[] = {
      {0, 16, 0, 1, &kTreeRoutines64},  // no key
      {1, 8, 0, 1, &kTreeRoutines64},   // key reference over a link word
      {1, 20, 0, 1, &kTreeRoutines64},  // misaligned key reference
      {1, 16, 0, 1, nullptr},           // no routines
  };
  for (const TreeCreateOptions& options : invalid) {
    EXPECT_EQ(extension->createTree(extension, &options, nullptr), nullptr);
  }
  EXPECT_EQ(extension->createTree(extension, nullptr, nullptr), nullptr);
  extension->release(extension);
}

TEST(TreeExtension, LockExcludesReadersWhileWriterHoldsIt) {
  auto* extension = static_cast<CfTreeExtension*>(kernel::createTreeExtension());
  const TreeCreateOptions options{1, 16, 0, 1, &kTreeRoutines64};
  IndexTree* tree = extension->createTree(extension, &options, nullptr);
  extension->release(extension);
  ASSERT_NE(tree, nullptr);
  TreeLock* lock = tree->header.lock;
  // Tries the lock from a new thread, because the test's own thread already holds it in most
  // calls. A result of 0 means the lock was obtained, and it is then released by the thread that
  // took it; 1 means it was busy. The join makes status readable afterwards, and -1 would show
  // that it was never set.
  auto tryFromOtherThread = [&](int32_t exclusive) {
    int32_t status = -1;
    std::thread([&] {
      status = lock->acquire(lock, exclusive, /*wait=*/0);
      if (status == 0) lock->release(lock);
    }).join();
    return status;
  };
  ASSERT_EQ(lock->acquire(lock, 1, 1), 0);
  EXPECT_EQ(tryFromOtherThread(0), 1);
  EXPECT_EQ(tryFromOtherThread(1), 1);
  lock->release(lock);
  // A shared hold lets another reader in but keeps a writer out.
  ASSERT_EQ(lock->acquire(lock, 0, 1), 0);
  EXPECT_EQ(tryFromOtherThread(0), 0);
  EXPECT_EQ(tryFromOtherThread(1), 1);
  lock->release(lock);
  // An exclusive acquire succeeds only when no hold is left, so this also proves that the earlier
  // holds, including the other thread's shared one, were given back.
  EXPECT_EQ(tryFromOtherThread(1), 0);
  tree->release(tree);
}

// Records the loadExtension call so the factory's request can be checked.
std::u16string gRequestedName;
// Takes the name by its length and not up to a terminator, so a wrong length shows in the recorded
// name. Nonzero flags give null, which makes the factory test fail at its check of the extension.
void* fakeLoadExtension(const char16_t* name, int64_t length, uint32_t flags) {
  gRequestedName.assign(name, static_cast<size_t>(length));
  return flags == 0 ? kernel::createTreeExtension() : nullptr;
}

TEST(TreeFactory, CreatesTreesThroughTheHostExtension) {
  const KernelObject* saved = host::hostKernel();
  host::setHostKernel(nullptr);
  EXPECT_EQ(loadTreeExtension(), nullptr);
  KernelObject fake{};
  fake.loadExtension = &fakeLoadExtension;
  host::setHostKernel(&fake);
  CfTreeExtension* extension = loadTreeExtension();
  // The saved kernel is put back before the first ASSERT. A fatal failure would otherwise leave
  // the host pointer on the local fake after the test has returned.
  host::setHostKernel(saved);
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(gRequestedName, u"qveavl");

  IndexTree* tree =
      createIndexTree(extension, 2, TreeKeyType::kInt64Ascending, u"GEE QVEAVL Subject Tree");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->routines, &kTreeRoutines64);
  EXPECT_EQ(tree->header.keyCount, 2);
  EXPECT_EQ(tree->header.keyOffset, kTreeKeyOffset);
  tree->release(tree);
  tree = createIndexTree(extension, 4, TreeKeyType::kInt32Descending, nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->routines, &kTreeRoutines32);
  tree->release(tree);
  extension->release(extension);
  EXPECT_EQ(createIndexTree(nullptr, 1, TreeKeyType::kInt64Ascending, nullptr), nullptr);
}

// One writer inserts and removes odd keys while readers look up the even keys, which stay in
// the tree throughout; every lookup must see them with odd or even neighbours adjacent in
// value, whatever the writer is doing.
TEST(TreeExtension, LockedRoutinesServeReadersBesideAWriter) {
  auto* extension = static_cast<CfTreeExtension*>(kernel::createTreeExtension());
  const TreeCreateOptions options{1, 16, 0, 1, &kTreeRoutines64};
  IndexTree* tree = extension->createTree(extension, &options, nullptr);
  extension->release(extension);
  ASSERT_NE(tree, nullptr);
  constexpr int64_t kKeys = 400;
  // The vector gets its full size at once and never grows, so the node addresses held by the tree
  // stay valid.
  std::vector<Node64> nodes(kKeys);
  for (int64_t v = 0; v < kKeys; ++v) {
    nodes[v].keys[0] = v;
    nodes[v].key = nodes[v].keys.data();
    if (v % 2 == 0) tree->routines->insertLocked(&tree->header, &nodes[v]);
  }
  std::atomic<int> failures{0};
  // Keys run from 0 to 399, so -1 cannot be mistaken for one. Reading the key after the lock is
  // gone is sound here, because keys are not changed once the threads run and removed nodes stay
  // in the vector.
  auto keyOfNode = [](void* n) {
    return n == nullptr ? int64_t{-1} : static_cast<Node64*>(n)->keys[0];
  };
  std::vector<bool> oddPresent(kKeys, false);  // the writer's own record
  std::thread writer([&] {
    std::mt19937_64 random(5);
    for (int i = 0; i < 4000; ++i) {
      // Draws an odd key from 1 to 399. Each step toggles it, so both insert and remove have to
      // return that very node.
      const int64_t v = 2 * static_cast<int64_t>(random() % (kKeys / 2)) + 1;
      void* changed = oddPresent[v]
                          ? tree->routines->removeLocked(&tree->header, nodes[v].keys.data())
                          : tree->routines->insertLocked(&tree->header, &nodes[v]);
      if (changed != &nodes[v]) failures.fetch_add(1);
      oddPresent[v] = !oddPresent[v];
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 random(100 + r);
      for (int i = 0; i < 4000; ++i) {
        const int64_t v = 2 * static_cast<int64_t>(random() % (kKeys / 2));
        void* predecessor = nullptr;
        void* successor = nullptr;
        void* found = tree->routines->findNeighboursLocked(
            &tree->header, nodes[v].keys.data(), &predecessor, &successor);
        const int64_t before = keyOfNode(predecessor);
        const int64_t after = keyOfNode(successor);
        // The nearest even key is always present and the odd one between may be. For v = 10 the
        // predecessor is 9 or 8 and the successor 11 or 12. Key 0 has no predecessor, and 398 is
        // followed by 399 or nothing.
        const bool beforeOk = v == 0 ? before == -1 : (before == v - 1 || before == v - 2);
        const bool afterOk =
            v == kKeys - 2 ? (after == -1 || after == v + 1) : (after == v + 1 || after == v + 2);
        if (found != &nodes[v] || !beforeOk || !afterOk ||
            tree->routines->findLocked(&tree->header, nodes[v].keys.data()) != &nodes[v]) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // The join has to come before oddPresent is read below, since the writer changes it without a
  // lock.
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Key64> expected;
  for (int64_t v = 0; v < kKeys; ++v) {
    if (v % 2 == 0 || oddPresent[v]) expected.push_back({v});
  }
  EXPECT_TRUE(validTree<int64_t>(tree->header, expected));
  tree->release(tree);
}

}  // namespace
}  // namespace clustfit::intake
