// Pair rows: intake, ordering by the pair tree, and the sort of the user design matrix. A row is
// listed in its tree node by its index in the pair file, so the in-order walk reads every row
// of a key in push order.
#include "engine/intake/pair_rows.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/intake/intake_internal.h"
#include "engine/intake/node_blocks.h"
#include "engine/intake/tree_factory.h"
#include "include/clustfit/status.h"

namespace clustfit::intake {
namespace {

using core::FitState;

// Passed to reportNoMemory at each failed allocation, record call or tree step in this file, so
// callers see -1 once the message is out.
constexpr int32_t kNoMemory = -1;

bool clusterKeyed(const FitOptions& options) { return options.logorType == 5; }

// Decides whether openPairFile builds a tree and whether addPairRow files rows in it. Both must
// get the same answer for a whole run: fileKeyedRow uses the tree and its candidate node without
// testing them.
bool treeOrdered(const FitOptions& options) {
  return clusterKeyed(options) || options.pairKeyedByCluster != 0;
}

// Counts the leading stored cells that fileKeyedRow turns into keys. In a type 5 row the first of
// them is the subject level written by takeSubjectLevel. The 2 is also the answer for rows without
// a key, for which no tree is made.
int32_t pairKeyCount(const FitOptions& options) {
  if (clusterKeyed(options)) return options.pairKeyedByCluster != 0 ? 3 : 1;
  return 2;
}

// The number of unordered position pairs: corrDim 4 gives 4 * 3 / 2 = 6, and corrDim 0 or 1 gives
// 0. The product is formed in 64 bits, so a large corrDim does not overflow an int32.
int64_t positionPairs(const FitOptions& options) {
  const int64_t d = options.corrDim;
  return d * (d - 1) / 2;
}

// The subject values that lead a type 5 row: the class variables of the subject effect.
const CfEffectInfo* subjectEffect(const FitState* state) {
  const CfModelObject* repeated = state->repeatedModel;
  if (repeated == nullptr || repeated->effectCount < 1 || repeated->effects == nullptr) {
    return nullptr;
  }
  return &repeated->effects[0];
}

// A stored value as a key: truncated toward zero; values no int64 holds (and NaN) go to the
// ends so that a stray value cannot make the conversion undefined.
int64_t keyValue(double value) {
  // The limit lies a little under 2^63 (about 9.223e18), so whatever passes both tests fits the
  // cast. 2.7 becomes 2 and -2.7 becomes -2, so values that differ only in their fraction share a
  // key.
  constexpr double kLimit = 9.2e18;
  if (std::isnan(value) || value <= -kLimit) return std::numeric_limits<int64_t>::min();
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// Keeps one spare node ready, with its key pointer set to the node's own key cells. fileKeyedRow
// fills the spare for each lookup, and a new one is taken only when the tree has kept the old one,
// so repeated keys cost no node.
bool takeCandidatePair(IntakeState* intake) {
  auto* node = static_cast<ClusterNode*>(takeBlockItem(intake->nodePool, &intake->pairNodes));
  if (node == nullptr) return false;
  node->key = clusterNodeKeys(node);
  intake->candidatePair = node;
  return true;
}

// The pair file (record file, private pool, one-row buffer) and, for keyed rows, the tree.
int32_t openPairFile(FitState* state, int64_t storedDoubles) {
  IntakeState* intake = &state->intake;
  const FitOptions& options = *state->options;
  CfRecordExtension* extension = state->recordExtension;
  if (extension == nullptr) return reportNoMemory(state, kNoMemory);
  // The holder is linked to the intake state before its file, pool and buffer exist, so whatever
  // was made before a failure can still be reached from there.
  intake->pairFile = allocateArray<RecordHolder>(state, 1);
  RecordHolder* holder = intake->pairFile;
  if (holder == nullptr) return reportNoMemory(state, kNoMemory);
  holder->file = extension->createRecordFile(extension, 0);
  holder->pool = host::createPool(host::PoolKind::kInstance, nullptr, nullptr);
  if (holder->file == nullptr || holder->pool == nullptr) return reportNoMemory(state, kNoMemory);
  // The first row fixes the row width for the whole file; addPairRow rejects a later row that
  // would need a different one.
  holder->rowBytes = storedDoubles * 8;
  holder->rowBuffer = host::allocateArray<double>(holder->pool, storedDoubles);
  if (holder->rowBuffer == nullptr) return reportNoMemory(state, kNoMemory);
  // A block is sized for one full set of pair rows: corrDim 4 gives 6 rows, and type 5 with 10
  // clusters gives 60. With no pairs the product is 0 and the block falls back to one row.
  int64_t perBlock = positionPairs(options);
  if (clusterKeyed(options)) perBlock *= options.clusterTotal;
  holder->rowsPerBlock = perBlock > 0 ? perBlock : 1;
  const CfRecordParams params{holder->rowBytes, holder->rowsPerBlock, 1, {0, 0, 0}};
  holder->handle = holder->file->recordOpen(holder->file, &params);
  if (holder->handle == nullptr) return reportNoMemory(state, kNoMemory);
  if (!treeOrdered(options)) return 0;
  if (intake->pairTree == nullptr) {
    const int32_t keyCount = pairKeyCount(options);
    intake->pairTree = createIndexTree(state->treeExtension,
                                       keyCount,
                                       TreeKeyType::kInt64Ascending,
                                       u"QVEAVL Sorting Tree for Z data in ALR");
    if (intake->pairTree == nullptr) {
      if (host::hostPresent() && state->journal != nullptr) {
        host::writeJournal(state->journal, u"Unable to create QVEAVL tree for Z data", 0);
      }
      return reportNoMemory(state, kNoMemory);
    }
    if (ensureNodePool(intake) == nullptr) return reportNoMemory(state, kNoMemory);
    // Each node carries its keys in the same block item, right behind the ClusterNode, so the item
    // size grows by 8 bytes per key. The key count here must be the one the tree was created with.
    initBlockCursor(&intake->pairNodes, sizeof(ClusterNode) + keyCount * sizeof(int64_t));
    initBlockCursor(&intake->pairLinks, sizeof(ObservationLink));
    if (!takeCandidatePair(intake)) return reportNoMemory(state, kNoMemory);
  }
  return 0;
}

// Type 5: the subject's values go to the provider's variables and the row starts with the
// subject level they make.
int32_t takeSubjectLevel(FitState* state, const double* values, int32_t subjectValues) {
  CfDataProvider* provider = state->options->dataProvider;
  const CfEffectInfo* subject = subjectEffect(state);
  // The operations and the subject's variable list are checked before the first value is set, so a
  // provider that lacks one of them is left untouched.
  if (provider == nullptr || provider->setVariableValue == nullptr ||
      provider->evaluateModel == nullptr || provider->classVariableObject == nullptr ||
      subject == nullptr || subject->classVariables == nullptr) {
    return kPairProviderMissing;
  }
  for (int32_t v = 0; v < subjectValues; ++v) {
    CfVariableObject* variable = provider->classVariableObject(
        provider, state->repeatedModel, 0, 0, subject->classVariables[v]);
    if (variable == nullptr) return kPairProviderMissing;
    if (const int32_t status = provider->setVariableValue(provider, variable, &values[v]);
        status != 0) {
      return status;
    }
  }
  // The model is evaluated only after all subject values are in place, because the level read
  // below depends on the whole combination. A nonzero status from the provider goes back
  // unchanged.
  if (const int32_t status = provider->evaluateModel(provider, state->repeatedModel); status != 0) {
    return status;
  }
  state->intake.pairFile->rowBuffer[0] = static_cast<double>(subject->currentLevel);
  return 0;
}

// Lists row `rowIndex` (stored in the row buffer) under its key's node.
int32_t fileKeyedRow(FitState* state, int64_t rowIndex) {
  IntakeState* intake = &state->intake;
  IndexTree* tree = intake->pairTree;
  ClusterNode* candidate = intake->candidatePair;
  const double* row = intake->pairFile->rowBuffer;
  int64_t* key = clusterNodeKeys(candidate);
  // The keys are read from the row buffer, so addPairRow must have filled it, subject level
  // included, before this call.
  for (int32_t i = 0; i < tree->header.keyCount; ++i) key[i] = keyValue(row[i]);
  auto* node = static_cast<ClusterNode*>(host::treeInsert(tree, candidate));
  if (node == nullptr) return reportNoMemory(state, kNoMemory);
  // Getting the candidate back means its key was new and the node now belongs to the tree. It has
  // to be replaced at once, or the next row would overwrite the keys of a node in the tree.
  if (node == candidate && !takeCandidatePair(intake)) return reportNoMemory(state, kNoMemory);
  // The first row of a key uses the link inside the node; later ones take a link from the pool and
  // are chained behind lastLink. Rows 0, 3 and 7 with one key are thus listed as 0, 3, 7, which
  // keeps push order.
  ObservationLink* link = &node->firstLink;
  if (node->observationCount > 0) {
    link = static_cast<ObservationLink*>(takeBlockItem(intake->nodePool, &intake->pairLinks));
    if (link == nullptr) return reportNoMemory(state, kNoMemory);
    node->lastLink->next = link;
  }
  link->observationNumber = rowIndex;
  link->rowIndex = rowIndex;
  node->lastLink = link;
  ++node->observationCount;
  return 0;
}

// The stored row at `index` of the pair file, or none when it cannot be read.
const double* storedRow(RecordHolder* file, int64_t index) {
  uint8_t* block = nullptr;
  // An in-memory file is one block addressed by offset: with 24-byte rows, index 5 starts at byte
  // 120. For a spilled file the row is fetched first and the block address is then taken as the
  // row itself. endPairRows must have set the flag before this is used.
  if (file->inMemory) {
    file->file->recordQuery(file->file, file->handle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &block, 0);
    return block != nullptr ? reinterpret_cast<const double*>(block + index * file->rowBytes)
                            : nullptr;
  }
  if (file->file->recordFetch(file->file, file->handle, index) < 1) return nullptr;
  file->file->recordQuery(file->file, file->handle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &block, 0);
  return reinterpret_cast<const double*>(block);
}

}  // namespace

int32_t addPairRow(FitState* state, const double* values, int32_t count) {
  IntakeState* intake = &state->intake;
  const FitOptions& options = *state->options;
  int32_t subjectValues = 0;
  if (clusterKeyed(options)) {
    const CfEffectInfo* subject = subjectEffect(state);
    if (subject == nullptr) return kPairProviderMissing;
    subjectValues = subject->classVariableCount;
  }
  // A type 5 row keeps one cell for the subject level in place of its subject values.
  const int64_t storedDoubles = clusterKeyed(options) ? count - subjectValues + 1 : count;
  if (values == nullptr || count < 1 || storedDoubles <= (treeOrdered(options) ? 1 : 0)) {
    return CLUSTFIT_HOST_INVALID;
  }
  if (intake->pairFile == nullptr) {
    if (const int32_t status = openPairFile(state, storedDoubles); status != 0) return status;
  } else if (intake->pairFile->rowBytes != storedDoubles * 8) {
    return CLUSTFIT_HOST_INVALID;
  }
  RecordHolder* file = intake->pairFile;
  double* row = file->rowBuffer;
  if (clusterKeyed(options)) {
    if (const int32_t status = takeSubjectLevel(state, values, subjectValues); status != 0) {
      return status;
    }
    std::memcpy(row + 1, values + subjectValues, sizeof(double) * (storedDoubles - 1));
  } else {
    std::memcpy(row, values, sizeof(double) * static_cast<size_t>(count));
  }
  if (treeOrdered(options)) {
    // The row is filed before it is written, under the index it is about to get. That index is
    // right because rowCount goes up only after a successful write.
    if (const int32_t status = fileKeyedRow(state, file->rowCount); status != 0) return status;
  }
  if (file->file->recordWrite(file->file, file->handle, row) != 0) {
    return reportNoMemory(state, kNoMemory);
  }
  ++file->rowCount;
  return 0;
}

int32_t endPairRows(FitState* state) {
  RecordHolder* file = state->intake.pairFile;
  if (file == nullptr) return 0;
  int64_t written = 0;
  int64_t held = 0;
  file->file->recordQuery(file->file, file->handle, CLUSTFIT_RECORD_ROWS_WRITTEN, &written, 0);
  file->file->recordQuery(file->file, file->handle, CLUSTFIT_RECORD_ROWS_IN_MEMORY, &held, 0);
  // Fewer rows held than written means some have left memory, so the file is finished and
  // storedRow will fetch rows singly.
  if (held < written) {
    file->file->recordFinish(file->file, file->handle);
    file->inMemory = 0;
  } else {
    file->inMemory = 1;
  }
  return 0;
}

int32_t orderPairRows(FitState* state) {
  IntakeState* intake = &state->intake;
  RecordHolder* file = intake->pairFile;
  if (file == nullptr) return 0;
  const int64_t doubles = file->rowBytes / 8;
  freeArray(state, intake->orderedPairRows);
  intake->orderedPairRows = allocateArray<double>(state, file->rowCount * doubles);
  if (intake->orderedPairRows == nullptr) return reportNoMemory(state, kNoMemory);
  double* out = intake->orderedPairRows;
  int64_t copied = 0;
  auto copyRow = [&](int64_t index) {
    const double* row = storedRow(file, index);
    // The array has room for rowCount rows, and a row is listed in the tree before its write is
    // counted. The second test keeps the copy inside the array should the tree list more rows than
    // were counted.
    if (row == nullptr || copied >= file->rowCount) return false;
    std::memcpy(out + copied * doubles, row, static_cast<size_t>(file->rowBytes));
    ++copied;
    return true;
  };
  if (intake->pairTree != nullptr) {
    for (void* at = host::treeFirst(intake->pairTree); at != nullptr;
         at = host::treeNext(intake->pairTree, at)) {
      const auto* node = static_cast<const ClusterNode*>(at);
      for (const ObservationLink* link = &node->firstLink; link != nullptr; link = link->next) {
        if (!copyRow(link->rowIndex)) return reportNoMemory(state, kNoMemory);
        // The walk stops at lastLink, so it does not depend on what the last link's next pointer
        // holds.
        if (link == node->lastLink) break;
      }
    }
  } else {
    for (int64_t index = 0; index < file->rowCount; ++index) {
      if (!copyRow(index)) return reportNoMemory(state, kNoMemory);
    }
  }
  intake->orderedPairFile = file;
  intake->pairRowCount = copied;
  intake->pairRowDoubles = static_cast<int32_t>(doubles);
  // The options now point into orderedPairRows, so that array must live as long as they are used.
  // The count is in doubles, not rows: 6 rows of 4 doubles give 24.
  if (state->options->logorType == 4) {
    state->options->userPairValues = intake->orderedPairRows;
    state->options->userPairCount = static_cast<int32_t>(copied * doubles);
  }
  return 0;
}

int32_t sortUserPairMatrix(FitState* state) {
  FitOptions* options = state->options;
  const int64_t rows = positionPairs(*options);
  const int64_t width = static_cast<int64_t>(options->corrParam) + 2;
  if (rows < 1) return 0;
  // With 6 pairs and corrParam 3 a row is 5 wide and at least 30 values are needed; the sort below
  // then stays within the array.
  if (options->userPairValues == nullptr || options->corrParam < 0 ||
      options->userPairCount < rows * width) {
    return CLUSTFIT_HOST_INVALID;
  }
  auto* scratch = allocateArray<double>(state, width);
  if (scratch == nullptr) return CLUSTFIT_HOST_NO_MEMORY;
  // The options copy owns its values: userPairValues points into the instance pool.
  auto* values = const_cast<double*>(options->userPairValues);
  const size_t bytes = sizeof(double) * static_cast<size_t>(width);
  auto outOfOrder = [&](int64_t j, int64_t k) {
    const double* a = values + j * width;
    const double* b = values + k * width;
    return a[0] > b[0] || (a[0] == b[0] && a[1] > b[1]);
  };
  for (int64_t gap = rows / 2; gap > 0; gap /= 2) {
    for (int64_t i = 0; i + gap < rows; ++i) {
      // Moves a row back in steps of the gap until the pair before it is in order. Testing j first
      // keeps the comparison off negative rows, and equal position pairs count as in order, so the
      // loop ends on duplicates.
      for (int64_t j = i; j >= 0 && outOfOrder(j, j + gap); j -= gap) {
        std::memcpy(scratch, values + j * width, bytes);
        std::memcpy(values + j * width, values + (j + gap) * width, bytes);
        std::memcpy(values + (j + gap) * width, scratch, bytes);
      }
    }
  }
  freeArray(state, scratch);
  return 0;
}

}  // namespace clustfit::intake
