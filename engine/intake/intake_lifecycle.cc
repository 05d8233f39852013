// Release of the intake file, the pair files, the trees and the node pool.
#include "engine/intake/intake_lifecycle.h"

#include "engine/host/services.h"
#include "engine/intake/intake_internal.h"

namespace clustfit::intake {
namespace {

using core::FitState;

// Closes the record file and releases the private pool of a holder (not the holder).
void closeRecord(RecordHolder* record) {
  if (record->file != nullptr) record->file->recordClose(&record->file);
  record->file = nullptr;
  record->handle = nullptr;
  if (record->pool != nullptr && host::hostPresent()) host::releaseObject(record->pool);
  record->pool = nullptr;
  record->rowBuffer = nullptr;
}

void closePairFiles(FitState* state) {
  IntakeState* intake = &state->intake;
  // The ordered file is the pair file itself when no tree orders the rows.
  if (intake->orderedPairFile != nullptr && intake->orderedPairFile != intake->pairFile) {
    closeRecord(intake->orderedPairFile);
    freeArray(state, intake->orderedPairFile);
  }
  intake->orderedPairFile = nullptr;
  if (intake->pairFile != nullptr) {
    closeRecord(intake->pairFile);
    freeArray(state, intake->pairFile);
  }
  // Pushed type 4 rows served as the options' design matrix.
  if (state->options != nullptr && state->options->userPairValues == intake->orderedPairRows &&
      intake->orderedPairRows != nullptr) {
    state->options->userPairValues = nullptr;
    state->options->userPairCount = 0;
  }
  freeArray(state, intake->orderedPairRows);
  intake->pairRowCount = 0;
  intake->pairRowDoubles = 0;
}

void releaseTree(IndexTree*& tree) {
  host::releaseTree(tree);
  tree = nullptr;
}

// Trees first: their nodes live in the node pool.
void releaseTreesAndNodes(FitState* state) {
  IntakeState* intake = &state->intake;
  releaseSubjectTree(state);
  releaseTree(intake->patternTree);
  releaseTree(intake->pairTree);
  if (intake->nodePool != nullptr && host::hostPresent()) host::releaseObject(intake->nodePool);
  intake->nodePool = nullptr;
  intake->candidatePattern = nullptr;
  intake->candidatePair = nullptr;
  intake->pairNodes = BlockCursor{};
  intake->pairLinks = BlockCursor{};
  intake->patternNodes = BlockCursor{};
  intake->subjectLinks = BlockCursor{};
  intake->patternCount = 0;
}

}  // namespace

void releaseSubjectTree(FitState* state) {
  IntakeState* intake = &state->intake;
  releaseTree(intake->subjectTree);
  if (intake->subjectPool != nullptr && host::hostPresent()) {
    host::releaseObject(intake->subjectPool);
  }
  intake->subjectPool = nullptr;
  intake->candidateCluster = nullptr;
  intake->lastFiledCluster = nullptr;
  intake->clusterNodes = BlockCursor{};
  intake->observationLinks = BlockCursor{};
}

void closeIntakeFile(FitState* state) {
  IntakeState* intake = &state->intake;
  if (intake->intakeFile == nullptr) return;
  closeRecord(&intake->intakeFile->record);
  freeArray(state, intake->intakeFile);
}

void resetIntake(FitState* state) {
  if (state == nullptr) return;
  IntakeState* intake = &state->intake;
  intake->totals = IntakeTotals{};
  intake->responseLevelCount = 0;
  if (state->options != nullptr) state->options->layout = CfRowLayout{};
  freeArray(state, intake->levelCounts);
  freeArray(state, intake->levelOrder);
  freeArray(state, intake->levelWeights);
  freeArray(state, intake->levelWeightCounts);
  freeArray(state, intake->rawWeightedMoments);
  freeArray(state, intake->rawPlainMoments);
  freeArray(state, intake->effectMeans);
  freeArray(state, intake->designSums);
  freeArray(state, intake->prevResponses);
  freeArray(state, intake->clusterRowCounts);
  intake->clusterRowCountSize = 0;
  closeIntakeFile(state);
  closePairFiles(state);
  releaseTreesAndNodes(state);
}

void releaseIntake(FitState* state) {
  if (state == nullptr) return;
  closeIntakeFile(state);
  closePairFiles(state);
  releaseTreesAndNodes(state);
}

}  // namespace clustfit::intake
