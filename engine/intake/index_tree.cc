// Threaded AVL tree over caller-owned nodes. Link words carry a thread tag (no child on that
// side; the address is the in-order neighbour) and that side's balance bit, so rotations must
// move link contents and balance bits separately and turn emptied child links into threads.
#include "engine/intake/index_tree.h"

namespace clustfit::intake {
namespace {

using Link = uintptr_t;

struct PathEntry {
  void* node;
  int side;  // 0 left, 1 right: the direction taken from `node`
};

// A node must begin with its two link words, left at index 0 and right at index 1.
Link* links(void* node) { return static_cast<Link*>(node); }
const Link* links(const void* node) { return static_cast<const Link*>(node); }
// Strips the tags, which works only because nodes are aligned so that those low bits are free. A
// thread at either end of the order gives null.
void* address(Link word) { return reinterpret_cast<void*>(word & ~CLUSTFIT_TREE_TAGS); }
bool isThread(Link word) { return (word & CLUSTFIT_TREE_THREAD) != 0; }
Link childLink(void* node) { return reinterpret_cast<Link>(node); }
Link threadLink(void* node) { return reinterpret_cast<Link>(node) | CLUSTFIT_TREE_THREAD; }
int sideSign(int side) { return side == 1 ? 1 : -1; }

// Gives 1 when the right side is taller, -1 for the left and 0 when level. Callers compare with
// exactly 1 and -1, so the heavy tag must have the value 1.
int balanceOf(const void* node) {
  return static_cast<int>(links(node)[1] & CLUSTFIT_TREE_HEAVY) -
         static_cast<int>(links(node)[0] & CLUSTFIT_TREE_HEAVY);
}

void setBalance(void* node, int balance) {
  // Writes both bits every time, so the two sides cannot both be marked heavy.
  Link* l = links(node);
  l[0] = (l[0] & ~CLUSTFIT_TREE_HEAVY) | (balance < 0 ? CLUSTFIT_TREE_HEAVY : 0);
  l[1] = (l[1] & ~CLUSTFIT_TREE_HEAVY) | (balance > 0 ? CLUSTFIT_TREE_HEAVY : 0);
}

// Replaces the address and thread tag of one link word; the node's balance bit stays.
void setLink(void* node, int side, Link value) {
  Link* l = links(node);
  l[side] = (value & ~CLUSTFIT_TREE_HEAVY) | (l[side] & CLUSTFIT_TREE_HEAVY);
}

void* extreme(void* node, int side) {
  while (!isThread(links(node)[side])) node = address(links(node)[side]);
  return node;
}

// Hangs `top` where path[depth].node hung: under path[depth - 1], or as the root.
void replaceChild(TreeHeader* header, const PathEntry* path, int depth, void* top) {
  if (depth == 0) {
    header->root = top;
  } else {
    // setLink keeps the parent's own balance bit, which still has to be judged by the caller's
    // loop.
    setLink(path[depth - 1].node, path[depth - 1].side, childLink(top));
  }
}

// Lifts the child on side `heavy` above `top`; balances are the caller's to set.
void* rotateSingle(void* top, int heavy) {
  void* child = address(links(top)[heavy]);
  const Link inner = links(child)[1 - heavy];
  // A thread here means the child has no inner subtree, and it points back at `top`. Copying it
  // would make `top` its own neighbour, so `top` threads to the child instead. With keys 1, 2, 3
  // in a right-leaning chain, 2 rises and the right link of 1 becomes a thread to 2.
  setLink(top, heavy, isThread(inner) ? threadLink(child) : inner);
  setLink(child, 1 - heavy, childLink(top));
  return child;
}

// Lifts the inner grandchild on side `heavy` above `top`, with the usual AVL balance updates.
void* rotateDouble(void* top, int heavy) {
  void* child = address(links(top)[heavy]);
  void* grand = address(links(child)[1 - heavy]);
  const int grandBalance = balanceOf(grand);
  const int sign = sideSign(heavy);
  // Both links are read before the grandchild's words are overwritten, since its two subtrees are
  // shared out between `child` and `top`.
  const Link outer = links(grand)[heavy];
  const Link inner = links(grand)[1 - heavy];
  setLink(child, 1 - heavy, isThread(outer) ? threadLink(grand) : outer);
  setLink(top, heavy, isThread(inner) ? threadLink(grand) : inner);
  setLink(grand, heavy, childLink(child));
  setLink(grand, 1 - heavy, childLink(top));
  // The node that receives the grandchild's shorter subtree ends up leaning away from it. With
  // `heavy` right and a grandchild balance of 1, the inner subtree is the short one, so `top` gets
  // -1 and `child` gets 0.
  setBalance(top, grandBalance == sign ? -sign : 0);
  setBalance(child, grandBalance == -sign ? sign : 0);
  setBalance(grand, 0);
  return grand;
}

struct Ascending64 {
  // Compares part by part, and the first difference decides. Comparing instead of subtracting
  // avoids overflow, and a count of 0 makes all keys equal.
  static int compare(const void* a, const void* b, int32_t count) {
    const auto* x = static_cast<const int64_t*>(a);
    const auto* y = static_cast<const int64_t*>(b);
    for (int32_t i = 0; i < count; ++i) {
      if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
  }
};

// Reversed order: key 5 sorts before key 3, so treeFirst gives the largest key and treeNext moves
// to smaller ones.
struct Descending32 {
  static int compare(const void* a, const void* b, int32_t count) {
    const auto* x = static_cast<const int32_t*>(a);
    const auto* y = static_cast<const int32_t*>(b);
    for (int32_t i = 0; i < count; ++i) {
      if (x[i] != y[i]) return x[i] > y[i] ? -1 : 1;
    }
    return 0;
  }
};

template <class Order>
int compareTo(const TreeHeader* header, const void* key, const void* node) {
  return Order::compare(key, treeNodeKey(header, node), header->keyCount);
}

// Returns `node` when it was linked in, the node already there when the key is a duplicate, and
// null when the path is full. The caller must compare pointers to tell the first two apart. The
// tree does not copy or own nodes.
template <class Order>
void* insertNode(TreeHeader* header, void* node) {
  Link* fresh = links(node);
  if (header->root == nullptr) {
    // A lone node has no neighbours: both words are threads with a null address and no balance
    // bit.
    fresh[0] = CLUSTFIT_TREE_THREAD;
    fresh[1] = CLUSTFIT_TREE_THREAD;
    header->root = node;
    return node;
  }
  const void* key = treeNodeKey(header, node);
  PathEntry path[kTreePathCapacity];
  int depth = 0;
  void* parent = header->root;
  int side = 0;
  for (;;) {
    const int order = compareTo<Order>(header, key, parent);
    if (order == 0) return parent;
    side = order > 0 ? 1 : 0;
    // Checked before any link is written, so giving up leaves the tree as it was.
    if (depth == kTreePathCapacity) return nullptr;
    path[depth++] = {parent, side};
    const Link word = links(parent)[side];
    if (isThread(word)) break;
    parent = address(word);
  }
  // The new node inherits the parent's thread on this side and threads back to the parent on the
  // other. Placing 4 to the right of 3, whose thread led to 5, gives 4 the threads 3 and 5. This
  // must come before the parent's link is overwritten.
  fresh[side] = links(parent)[side] & ~CLUSTFIT_TREE_HEAVY;
  fresh[1 - side] = threadLink(parent);
  setLink(parent, side, childLink(node));

  // Walks up while subtrees grow. A level node starts to lean and its height rises, so the loop
  // goes on; a node leaning the other way becomes level and ends it. A node already leaning this
  // way is rotated, which restores its old height.
  for (int k = depth - 1; k >= 0; --k) {
    void* q = path[k].node;
    const int grown = path[k].side;
    const int sign = sideSign(grown);
    const int balance = balanceOf(q);
    if (balance == 0) {
      setBalance(q, sign);
      continue;
    }
    if (balance == -sign) {
      setBalance(q, 0);
      break;
    }
    void* child = address(links(q)[grown]);
    void* top;
    // A child leaning the same way needs one rotation, as for 1, 2, 3. A child leaning inward, as
    // for 1, 3, 2, needs the double one.
    if (balanceOf(child) == sign) {
      top = rotateSingle(q, grown);
      setBalance(q, 0);
      setBalance(child, 0);
    } else {
      top = rotateDouble(q, grown);
    }
    replaceChild(header, path, k, top);
    break;
  }
  return node;
}

// Rebalances upward after the subtree on path[k].side of path[k].node lost one level, for
// k = depth - 1 down to 0, stopping as soon as a subtree keeps its height.
void rebalanceAfterRemoval(TreeHeader* header, const PathEntry* path, int depth) {
  for (int k = depth - 1; k >= 0; --k) {
    void* y = path[k].node;
    const int shrunk = path[k].side;
    const int sign = sideSign(shrunk);
    const int balance = balanceOf(y);
    // A level node now leans to the other side but is as tall as before, so nothing above it
    // changes.
    if (balance == 0) {
      setBalance(y, -sign);
      return;
    }
    // The taller side shrank, so the node is level but one lower, and its parent must be looked at
    // too.
    if (balance == sign) {
      setBalance(y, 0);
      continue;
    }
    const int heavy = 1 - shrunk;
    void* x = address(links(y)[heavy]);
    const int childBalance = balanceOf(x);
    void* top;
    bool heightKept = false;
    if (childBalance == -sign) {
      top = rotateSingle(y, heavy);
      setBalance(y, 0);
      setBalance(x, 0);
    } else if (childBalance == 0) {
      // With a level sibling the rotated subtree keeps its height, so the walk ends. Take 4 with
      // children 2 and 5, where 2 has children 1 and 3: removing 5 lifts 2, leaving 4 with balance
      // -1 and 2 with balance 1.
      top = rotateSingle(y, heavy);
      setBalance(y, -sign);
      setBalance(x, sign);
      heightKept = true;
    } else {
      top = rotateDouble(y, heavy);
    }
    replaceChild(header, path, k, top);
    if (heightKept) return;
  }
}

// Unlinks `node` (found at path[depth]) that has children on both sides. The replacement is
// the in-order neighbour on side `from` (successor for a right-leaning node, else the
// predecessor). Gives the new path depth, or -1 when the path would overflow.
int unlinkWithTwoChildren(TreeHeader* header, PathEntry* path, int depth, void* node) {
  // Each overflow check comes before the first link is changed, so -1 means the tree is untouched.
  if (depth == kTreePathCapacity) return -1;
  Link* l = links(node);
  // Taking the replacement from the taller side tends to even the node out; a level node uses its
  // predecessor.
  const int from = balanceOf(node) == 1 ? 1 : 0;
  const int pos = depth;
  // The node's neighbour on the far side threads to it and must thread to the replacement.
  void* farNeighbour = extreme(address(l[1 - from]), from);
  void* near = address(l[from]);
  void* replacement;
  // The near child is itself the neighbour, so it moves up with its own outer subtree and takes
  // over the other one. Its `from` side is now one level lower, which the path entry records.
  // Removing 2 from 1, 2, 3 puts 1 on top with 3 on its right.
  if (isThread(links(near)[1 - from])) {
    replacement = near;
    setLink(near, 1 - from, l[1 - from]);
    setBalance(near, balanceOf(node));
    path[depth++] = {near, from};
  } else {
    if (depth + 2 > kTreePathCapacity) return -1;
    // A placeholder for the position of `node`. The replacement is known only after the walk, and
    // rebalancing must meet it there instead of the removed node.
    path[depth++] = {nullptr, from};
    path[depth++] = {near, 1 - from};
    void* parent = near;
    void* candidate = address(links(near)[1 - from]);
    while (!isThread(links(candidate)[1 - from])) {
      if (depth == kTreePathCapacity) return -1;
      path[depth++] = {candidate, 1 - from};
      parent = candidate;
      candidate = address(links(candidate)[1 - from]);
    }
    // The candidate leaves its place to its outer subtree. If that link is a thread, the parent
    // has nothing left on this side and threads to the candidate, now its in-order neighbour. Read
    // it before the candidate's links are overwritten.
    const Link outer = links(candidate)[from];
    setLink(parent, 1 - from, isThread(outer) ? threadLink(candidate) : outer);
    setLink(candidate, 1 - from, l[1 - from]);
    setLink(candidate, from, l[from]);
    setBalance(candidate, balanceOf(node));
    path[pos].node = candidate;
    replacement = candidate;
  }
  setLink(farNeighbour, from, threadLink(replacement));
  replaceChild(header, path, pos, replacement);
  return depth;
}

// Returns the unlinked node, which the caller still owns. Null covers an empty tree, an absent key
// and a full path alike.
template <class Order>
void* removeNode(TreeHeader* header, const void* key) {
  PathEntry path[kTreePathCapacity];
  int depth = 0;
  void* node = header->root;
  if (node == nullptr) return nullptr;
  for (;;) {
    const int order = compareTo<Order>(header, key, node);
    if (order == 0) break;
    const int side = order > 0 ? 1 : 0;
    const Link word = links(node)[side];
    if (isThread(word)) return nullptr;
    if (depth == kTreePathCapacity) return nullptr;
    path[depth++] = {node, side};
    node = address(word);
  }
  Link* l = links(node);
  const bool leftThread = isThread(l[0]);
  const bool rightThread = isThread(l[1]);
  if (leftThread && rightThread) {
    // The thread on the parent's side leads past the node, as the parent's new thread must.
    if (depth == 0) {
      header->root = nullptr;
    } else {
      setLink(path[depth - 1].node, path[depth - 1].side, l[path[depth - 1].side]);
    }
  } else if (leftThread || rightThread) {
    const int childSide = leftThread ? 1 : 0;
    void* child = address(l[childSide]);
    // The child's nearest node threaded to the removed one and takes over its thread. If 3 has
    // only the right child 4 and threads left to 2, then 4 now threads left to 2.
    setLink(extreme(child, 1 - childSide), 1 - childSide, l[1 - childSide]);
    replaceChild(header, path, depth, child);
  } else {
    depth = unlinkWithTwoChildren(header, path, depth, node);
    if (depth < 0) return nullptr;
  }
  rebalanceAfterRemoval(header, path, depth);
  // Clears the old neighbours, so the node can't be used to walk the tree any more. insertNode
  // writes both words afresh when it links the node again.
  l[0] = 0;
  l[1] = 0;
  return node;
}

template <class Order>
void* findNode(TreeHeader* header, const void* key) {
  void* node = header->root;
  while (node != nullptr) {
    const int order = compareTo<Order>(header, key, node);
    if (order == 0) return node;
    const Link word = links(node)[order > 0 ? 1 : 0];
    // A thread on the side where the key would lie means it is absent; following it would lead
    // back up the tree.
    if (isThread(word)) return nullptr;
    node = address(word);
  }
  return nullptr;
}

// Returns the match or null, and sets both neighbours in either case. They follow the tree's
// order, so in a descending tree the predecessor has the larger key. Either output pointer may be
// null.
template <class Order>
void* findNodeNeighbours(TreeHeader* header,
                         const void* key,
                         void** outPredecessor,
                         void** outSuccessor) {
  void* predecessor = nullptr;
  void* successor = nullptr;
  void* found = nullptr;
  void* node = header->root;
  while (node != nullptr) {
    const int order = compareTo<Order>(header, key, node);
    if (order == 0) {
      found = node;
      predecessor = treePrevious(node);
      successor = treeNext(node);
      break;
    }
    const int side = order > 0 ? 1 : 0;
    const Link word = links(node)[side];
    if (isThread(word)) {
      // On a miss the last node is one neighbour and its thread names the other. Looking for 25
      // among 10, 20, 30 goes from 20 to 30, whose left thread gives 20, so the pair is 20 and 30.
      // Past either end the thread gives null.
      predecessor = side == 0 ? address(word) : node;
      successor = side == 0 ? node : address(word);
      break;
    }
    node = address(word);
  }
  if (outPredecessor != nullptr) *outPredecessor = predecessor;
  if (outSuccessor != nullptr) *outSuccessor = successor;
  return found;
}

// Holds the header's lock for one call; a tree without a lock is used unlocked.
class TreeHold {
 public:
  TreeHold(TreeLock* lock, int32_t exclusive) : lock_(lock) {
    if (lock_ != nullptr && lock_->acquire(lock_, exclusive, /*wait=*/1) != 0) {
      // Forgetting the lock keeps the destructor from releasing one that was not acquired.
      lock_ = nullptr;
      held_ = false;
    }
  }
  ~TreeHold() {
    if (lock_ != nullptr) lock_->release(lock_);
  }
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  bool held() const { return held_; }

 private:
  TreeLock* lock_;
  bool held_ = true;
};

// Null also stands for a lock that could not be taken. Exclusive mode is needed because rotations
// rewrite links of nodes already in the tree.
template <class Order>
void* insertLocked(TreeHeader* header, void* node) {
  TreeHold hold(header->lock, 1);
  return hold.held() ? insertNode<Order>(header, node) : nullptr;
}

// Shared mode is enough, as a lookup writes no links. The lock is let go on return, so it does not
// protect the node handed back.
template <class Order>
void* findLocked(TreeHeader* header, const void* key) {
  TreeHold hold(header->lock, 0);
  return hold.held() ? findNode<Order>(header, key) : nullptr;
}

template <class Order>
void* findNeighboursLocked(TreeHeader* header,
                           const void* key,
                           void** outPredecessor,
                           void** outSuccessor) {
  TreeHold hold(header->lock, 0);
  if (!hold.held()) {
    // Clears the outputs, so a caller does not read old pointers when the lock fails.
    if (outPredecessor != nullptr) *outPredecessor = nullptr;
    if (outSuccessor != nullptr) *outSuccessor = nullptr;
    return nullptr;
  }
  return findNodeNeighbours<Order>(header, key, outPredecessor, outSuccessor);
}

template <class Order>
void* removeLocked(TreeHeader* header, const void* key) {
  TreeHold hold(header->lock, 1);
  return hold.held() ? removeNode<Order>(header, key) : nullptr;
}

template <class Order>
constexpr IndexTreeRoutines makeRoutines() {
  // Filled by position, so this order must match the fields of IndexTreeRoutines: four unlocked
  // routines, then their locked forms.
  return IndexTreeRoutines{&insertNode<Order>,
                           &findNode<Order>,
                           &findNodeNeighbours<Order>,
                           &removeNode<Order>,
                           &insertLocked<Order>,
                           &findLocked<Order>,
                           &findNeighboursLocked<Order>,
                           &removeLocked<Order>};
}

}  // namespace

// The table fixes key width and order. Use the same one for a tree's whole life, since another
// order would search the wrong side.
const IndexTreeRoutines kTreeRoutines64 = makeRoutines<Ascending64>();
const IndexTreeRoutines kTreeRoutines32 = makeRoutines<Descending32>();

void* treeFirst(const TreeHeader* header) {
  return header->root == nullptr ? nullptr : extreme(header->root, 0);
}

// Moves one step without a key, lock or header. A thread names the neighbour directly; otherwise
// it is the leftmost node of the right subtree. The last node gives null, which ends a walk begun
// with treeFirst.
void* treeNext(const void* node) {
  const Link word = links(node)[1];
  return isThread(word) ? address(word) : extreme(address(word), 0);
}

void* treePrevious(const void* node) {
  const Link word = links(node)[0];
  return isThread(word) ? address(word) : extreme(address(word), 1);
}

}  // namespace clustfit::intake
