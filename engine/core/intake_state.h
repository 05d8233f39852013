// Intake's part of the FitState: counters and sums of the observations read, the intake
// file, the subject tree with its node and link blocks, the missing-pattern tree, and the
// holders of the pair-row files. Everything is zero-filled with the FitState; arrays come
// from the instance pool, nodes and links from nodePool (the subject tree's from subjectPool),
// and resetIntake/releaseIntake give them back. Only the thread running an entry point touches
// these fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/clustfit/ext_record.h"
#include "include/clustfit/ext_tree.h"
#include "include/clustfit/kernel.h"

namespace clustfit::intake {

// Nodes and links are taken from blocks of this many items at first (larger trees take larger
// blocks).
inline constexpr int32_t kBlockItems = 100;

// One observation filed under its cluster node, in read order (40 bytes).
struct ObservationLink {
  int64_t observationNumber;  // observationsRead when the observation was read
  int64_t rowIndex;           // row of the intake file (or of the pair file)
  uint32_t responseStatus;    // StatusWord of the response model
  uint32_t missStatus;        // StatusWord of the missingness model
  uint8_t responseMissing;    // the modeled response value is missing
  ObservationLink* next;
};
static_assert(sizeof(ObservationLink) == 40);

// A node of the subject tree: one distinct key (subject level, then within-subject level).
// The key array of key-count int64 follows the record in the same block item.
struct ClusterNode {
  uintptr_t left;
  uintptr_t right;
  const int64_t* key;  // the node's own key array
  int32_t observationCount;
  ObservationLink* lastLink;
  ObservationLink firstLink;
};

static_assert(offsetof(ClusterNode, key) == 16, "tree nodes keep their key reference at 16");

// A subject showing a missing-data pattern.
struct SubjectLink {
  int64_t subjectKey;
  SubjectLink* next;
};

// A node of the missing-pattern tree; the pattern array of corrDim int32 (1 where the
// subject's row at that position has its response, else 0) follows the record and is the key.
struct PatternNode {
  uintptr_t left;
  uintptr_t right;
  const int32_t* key;  // the node's own pattern array
  int32_t subjectCount;
  SubjectLink* lastSubject;
  SubjectLink firstSubject;  // the first subject lives in the node
};

static_assert(offsetof(PatternNode, key) == 16, "tree nodes keep their key reference at 16");

// The item address behind a node record: its key array.
inline int64_t* clusterNodeKeys(ClusterNode* node) { return reinterpret_cast<int64_t*>(node + 1); }
inline int32_t* patternNodeKeys(PatternNode* node) { return reinterpret_cast<int32_t*>(node + 1); }

// Hands out zero-filled items of `itemBytes` from blocks of `blockItems` items (the current
// block's size).
struct BlockCursor {
  uint8_t* block;  // current block, none before the first item
  int32_t used;    // items taken from it
  int32_t blockItems;
  int64_t itemBytes;
};

// A record file with its handle, private pool and one-row buffer (intake and pair files).
struct RecordHolder {
  CfRecordFile* file;
  CfRecordHandle* handle;
  CfPool* pool;       // private pool of the holder (row buffer)
  double* rowBuffer;  // one row
  int64_t rowBytes;
  int64_t rowsPerBlock;
  int64_t rowCount;  // rows written
  uint8_t inMemory;  // every row is in one in-memory block
};

// The intake file: rows of rowWidth doubles (plus the position cell when there is no
// within-subject effect) with pointers to the cells of the row buffer; none for absent cells.
struct IntakeFile {
  RecordHolder record;
  double* response;
  double* weight;
  double* frequency;
  double* trials;
  double* design;
  double* offset;
  double* subject;
  double* within;
  double* pairA;
  double* pairB;
  double* missDesign;
  double* missResponse;
  double* missFlag;
};

// Counters and sums of one run, cleared together by resetIntake.
struct IntakeTotals {
  int64_t observationsRead;  // every observation, usable or not
  int64_t observationsUsed;
  int64_t missingCount;  // observations with a nonzero StatusWord or a missing response
  int64_t frequencyRead;
  int64_t frequencyUsed;
  int64_t missedVisits;  // rows marked as missed visits (missingness model)
  // Without a within-subject effect: 1 + the largest position (running row count of the
  // subject, unused rows included) of a row that goes to the workers. A subject whose unused
  // rows sit between its used ones needs this many positions.
  int32_t positionSpan;
  // Sums over the usable observations.
  double sumF;
  double sumFW;
  double sumFY;
  double sumFWY;
  double sumFWY2;
  double weightSum;
  double eventsSum;
  double trialsSum;
  double weightedEventsSum;
  double weightedTrialsSum;
  int32_t classEffectCount;       // response-model effects with class variables
  int32_t continuousEffectCount;  // effects with other variables and no class variable
};

struct IntakeState {
  IntakeTotals totals;
  int32_t responseLevelCount;      // levels of a binary or multinomial response, else 0
  int32_t responseReferenceLevel;  // the response variable's reference level (ordered index)

  // Per response level (from the instance pool; none when not used).
  int32_t* levelCounts;       // multinomial: seeded from the level information
  int32_t* levelOrder;        // multinomial: seeded from the level information
  double* levelWeights;       // sum of f*w per level
  double* levelWeightCounts;  // sum of w per level, with a weight variable and > 1 level

  int32_t* clusterRowCounts;    // rows sent to the workers per subject level
  int64_t clusterRowCountSize;  // entries of clusterRowCounts

  // Design moments (instance pool): rawWeighted / rawPlain are means of the raw row weighted
  // by f*w and by f; effectMeans has one entry per effect (parameter-count entries); designSums
  // sums the design row over the usable observations.
  double* rawWeightedMoments;
  double* rawPlainMoments;
  double* effectMeans;
  double* designSums;

  ClusterNode* lastFiledCluster;  // the node the last observation was filed under
  IntakeFile* intakeFile;         // from the instance pool; none once cluster construction is done

  // Trees and their nodes. Nodes and links of the subject tree come from subjectPool, which
  // goes with the tree once cluster construction has walked it; those of the other trees
  // from nodePool.
  CfPool* nodePool;     // "clustfit pool for qveavl nodes"
  CfPool* subjectPool;  // "clustfit pool for subject nodes"
  IndexTree* subjectTree;
  ClusterNode* candidateCluster;  // next node to insert into the subject tree
  BlockCursor clusterNodes;
  BlockCursor observationLinks;

  IndexTree* patternTree;         // "GEE QVEAVL Missing Pattern Tree", corrDim int32 keys
  PatternNode* candidatePattern;  // the pattern being filled
  BlockCursor patternNodes;
  BlockCursor subjectLinks;
  int32_t patternCount;   // distinct patterns
  double* prevResponses;  // maxClusterSize responses of the current subject

  // Pair rows of alternating logistic regressions: the rows as pushed (pairFile), the tree
  // that orders them by key with its own node and link blocks, and the ordered rows
  // (orderedPairRows, pairRowCount rows of pairRowDoubles, from the instance pool) that the
  // workers read while a task runs.
  IndexTree* pairTree;
  RecordHolder* pairFile;
  RecordHolder* orderedPairFile;  // pairFile itself when no tree orders the rows
  ClusterNode* candidatePair;     // next node to insert into the pair tree
  BlockCursor pairNodes;
  BlockCursor pairLinks;
  double* orderedPairRows;
  int64_t pairRowCount;
  int32_t pairRowDoubles;
};

}  // namespace clustfit::intake
