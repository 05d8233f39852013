// Host extension "qveavl": ordered, intrusive index trees. The host creates the tree object and
// its reader/writer lock; the engine's routine table does all the work on the TreeHeader. The
// structure is a threaded AVL tree whose link words carry two tag bits (see below).
#pragma once

#include <stdint.h>

#include "include/clustfit/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Node layout (nodes are owned by the caller, aligned to at least 4 bytes): word 0 is the left
// link, word 1 the right link, and the word at the header's key offset refers to the node's
// key array. A link word is a node address or'ed with two tags: CLUSTFIT_TREE_THREAD set means
// no child on that side (the address is the in-order predecessor for a left link, the
// successor for a right link, or none at the ends); CLUSTFIT_TREE_HEAVY is the balance bit of
// that side. A node's balance is (right heavy bit) - (left heavy bit), always -1, 0 or +1.
#define CLUSTFIT_TREE_HEAVY ((uintptr_t)1)
#define CLUSTFIT_TREE_THREAD ((uintptr_t)2)
#define CLUSTFIT_TREE_TAGS ((uintptr_t)3)

// The prefix every node record starts with (key offset 16 in every engine tree).
typedef struct IndexTreeNode {
  uintptr_t left;   // left link word
  uintptr_t right;  // right link word
  const void* key;  // the node's key array (key count integers)
} IndexTreeNode;

// Reader/writer lock of a tree; one writer or several readers at a time.
typedef struct TreeLock TreeLock;
struct TreeLock {
  // Takes the lock exclusively (1) or shared (0). With wait 1 it blocks until granted and
  // gives 0; with wait 0 it tries once and gives 1 when the lock is held elsewhere.
  int32_t (*acquire)(TreeLock* lock, int32_t exclusive, int32_t wait);
  // Releases a hold the caller took with a successful acquire.
  void (*release)(TreeLock* lock);
};

// The tree's state as the routines see it.
typedef struct TreeHeader {
  void* root;         // root node (untagged), none for an empty tree
  int32_t keyOffset;  // byte offset of the key reference inside a node (16)
  int32_t keyCount;   // integers per key, at least 1
  TreeLock* lock;     // taken by the locked routines; none means they do not lock
} TreeHeader;

// The engine's routines for one key type. `key` is the address of a key array of the header's
// key count integers. The unlocked four assume one caller at a time; the locked four hold the
// header's lock (exclusive for insert and remove, shared for find and findNeighbours) for the
// duration of the call and give none when it cannot be taken.
typedef struct IndexTreeRoutines {
  // Links `node` and gives it back, or gives the node already holding an equal key (then
  // `node` is left unlinked).
  void* (*insert)(TreeHeader* header, void* node);
  // The node with an equal key, or none.
  void* (*find)(TreeHeader* header, const void* key);
  // The node with an equal key, or none; the out values receive the in-order neighbours of
  // that node, or, when none is equal, the nodes between which the key would lie (none at an
  // end). Either out pointer may be none.
  void* (*findNeighbours)(TreeHeader* header,
                          const void* key,
                          void** outPredecessor,
                          void** outSuccessor);
  // Unlinks the node with an equal key, clears its two link words and gives it, or none.
  void* (*remove)(TreeHeader* header, const void* key);
  void* (*insertLocked)(TreeHeader* header, void* node);
  void* (*findLocked)(TreeHeader* header, const void* key);
  void* (*findNeighboursLocked)(TreeHeader* header,
                                const void* key,
                                void** outPredecessor,
                                void** outSuccessor);
  void* (*removeLocked)(TreeHeader* header, const void* key);
} IndexTreeRoutines;

// A tree object made by createTree. The header and the routine table are the caller's to use
// directly; first/next walk the tree in key order without locking.
typedef struct IndexTree IndexTree;
struct IndexTree {
  TreeHeader header;
  const IndexTreeRoutines* routines;  // the table given at creation
  // The first node in key order, or none for an empty tree.
  void* (*first)(IndexTree* tree);
  // The in-order successor of `node`, or none after the last node.
  void* (*next)(IndexTree* tree, void* node);
  // Frees the tree object and its lock; the nodes stay the caller's.
  void (*release)(IndexTree* tree);
};

// Options of createTree, in this order.
typedef struct TreeCreateOptions {
  int32_t keyCount;                   // integers per key, at least 1
  int32_t keyOffset;                  // 16 in every engine tree; at least 16 and a multiple of 8
  int32_t reserved;                   // 0
  int32_t mode;                       // 1
  const IndexTreeRoutines* routines;  // the key type's routine table, kept by reference
} TreeCreateOptions;

typedef struct CfTreeExtension CfTreeExtension;
struct CfTreeExtension {
  void (*release)(CfTreeExtension* extension);
  // A new empty tree, or none for invalid options or no memory. `name` is null-terminated
  // UTF-16 or none and only names the object. Trees outlive the extension record.
  IndexTree* (*createTree)(CfTreeExtension* extension,
                           const TreeCreateOptions* options,
                           const char16_t* name);
};

#ifdef __cplusplus
}  // extern "C"
#endif
