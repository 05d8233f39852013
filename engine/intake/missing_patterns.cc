// The pattern tree and the missingness rules of the subject walk.
#include "engine/intake/missing_patterns.h"

#include <algorithm>

#include "engine/host/services.h"
#include "engine/intake/intake_internal.h"
#include "engine/intake/node_blocks.h"
#include "engine/intake/tree_factory.h"

namespace clustfit::intake {
namespace {

using core::FitState;

bool takeCandidatePattern(IntakeState* intake) {
  auto* node = static_cast<PatternNode*>(takeBlockItem(intake->nodePool, &intake->patternNodes));
  if (node == nullptr) return false;
  node->key = patternNodeKeys(node);
  intake->candidatePattern = node;
  return true;
}

bool isMissedVisit(const FitState* state, const double* row) {
  return loadInt32Cell(row + state->options->layout.colMissFlag) != 0;
}

}  // namespace

int32_t prepareMissingness(FitState* state, MissingnessWalk* walk) {
  const FitOptions* options = state->options;
  IntakeState* intake = &state->intake;
  *walk = MissingnessWalk{};
  walk->subject.firstMissedPosition = options->layout.maxClusterSize;
  if (options->missModel && options->missPrevY) {
    intake->prevResponses = allocateArray<double>(state, options->layout.maxClusterSize);
    if (intake->prevResponses == nullptr) return reportNoMemory(state, kDataError);
  }
  if (intake->patternTree != nullptr) return 0;
  intake->patternTree = createIndexTree(state->treeExtension,
                                        options->corrDim,
                                        TreeKeyType::kInt32Descending,
                                        u"GEE QVEAVL Missing Pattern Tree");
  if (intake->patternTree == nullptr) {
    writeTreeFailure(state);
    return reportNoMemory(state, kResourceFailure);
  }
  if (ensureNodePool(intake) == nullptr) return reportNoMemory(state, kResourceFailure);
  initBlockCursor(&intake->patternNodes,
                  sizeof(PatternNode) + static_cast<int64_t>(options->corrDim) * sizeof(int32_t));
  initBlockCursor(&intake->subjectLinks, sizeof(SubjectLink));
  intake->patternCount = 0;
  if (!takeCandidatePattern(intake)) return reportNoMemory(state, kResourceFailure);
  return 0;
}

void setPatternEntry(FitState* state, int32_t position, uint32_t responseStatus) {
  PatternNode* candidate = state->intake.candidatePattern;
  if (candidate == nullptr || position < 0 || position >= state->options->corrDim) return;
  patternNodeKeys(candidate)[position] =
      (responseStatus & CLUSTFIT_STATUS_RESPONSE_MISSING) == 0 ? 1 : 0;
}

int32_t filePattern(FitState* state, int64_t subjectKey) {
  IntakeState* intake = &state->intake;
  IndexTree* tree = intake->patternTree;
  PatternNode* candidate = intake->candidatePattern;
  auto* node = static_cast<PatternNode*>(host::treeInsert(tree, candidate));
  if (node == candidate) {
    if (!takeCandidatePattern(intake)) return reportNoMemory(state, kResourceFailure);
    ++intake->patternCount;
  }
  SubjectLink* link = &node->firstSubject;
  if (node->subjectCount > 0) {
    link = static_cast<SubjectLink*>(takeBlockItem(intake->nodePool, &intake->subjectLinks));
    if (link == nullptr) return reportNoMemory(state, kResourceFailure);
    node->lastSubject->next = link;
  }
  link->subjectKey = subjectKey;
  node->lastSubject = link;
  ++node->subjectCount;
  // Positions the next subject has no row for must read 0, not this subject's entries.
  std::fill_n(patternNodeKeys(intake->candidatePattern), state->options->corrDim, 0);
  return 0;
}

void startSubject(const FitState* state, MissingnessWalk* walk, int32_t firstPosition) {
  walk->subject = SubjectTally{};
  walk->subject.firstMissedPosition = state->options->layout.maxClusterSize;
  if (state->options->missModel && firstPosition != 0) walk->noted.nonMonotone = true;
}

void riskRowStep(const FitState* state, MissingnessWalk* walk, double* row, int32_t position) {
  const FitOptions* options = state->options;
  double* riskFlag = row + options->layout.colRiskFlag;
  if (position < options->missPrevYCount) {
    storeInt32Cell(riskFlag, 1);
    if (isMissedVisit(state, row)) walk->noted.nonMonotone = true;
  } else {
    storeInt32Cell(riskFlag, 0);
  }
}

void monotoneRowStep(const FitState* state,
                     MissingnessWalk* walk,
                     double* row,
                     int32_t position,
                     const ObservationLink& link) {
  const FitOptions* options = state->options;
  SubjectTally& subject = walk->subject;
  const bool missed = isMissedVisit(state, row);
  if (subject.missedVisits > 0 && !missed) {
    walk->noted.nonMonotone = true;
  } else if (missed) {
    if (++subject.missedVisits == 1) {
      subject.firstMissedPosition = position;
    } else {
      storeInt32Cell(row + options->layout.colRiskFlag, 1);
    }
  }
  if (options->missPrevYCount <= position && position <= subject.firstMissedPosition &&
      link.missStatus != 0) {
    walk->noted.missCovariate = true;
  }
  if ((options->missWeighting == 1 || position < subject.firstMissedPosition) &&
      (link.responseStatus & CLUSTFIT_STATUS_COVARIATE_MISSING) != 0) {
    walk->noted.responseCovariate = true;
  }
}

void previousResponseStep(FitState* state, double* row, int32_t position) {
  const FitOptions* options = state->options;
  const CfRowLayout& layout = options->layout;
  double* responses = state->intake.prevResponses;
  const int32_t size = layout.maxClusterSize;
  // Responses are stored backwards, so the latest missPrevYCount of them are contiguous and
  // read out in the order p - 1, p - 2, ...
  const int32_t slot = size - 1 - position;
  if (responses == nullptr || slot < 0 || slot >= size) return;
  responses[slot] = row[layout.colResponse];
  const int32_t count = options->missPrevYCount;
  if (position >= count && slot + 1 + count <= size) {
    std::copy_n(responses + slot + 1, count, row + layout.colPrevY);
  }
}

void checkClosedSubject(const FitState* state, MissingnessWalk* walk) {
  const FitOptions* options = state->options;
  if (!options->missModel) return;
  const SubjectTally& subject = walk->subject;
  const int32_t size = options->layout.maxClusterSize;
  if (subject.countedRows < size && subject.missedVisits == 0) walk->noted.nonMonotone = true;
  if (options->missWeighting == 1 && subject.completeCovariateRows != size) {
    walk->noted.badData = true;
  }
}

int32_t reportViolations(FitState* state, const MissingViolations& noted) {
  const struct {
    bool noted;
    int32_t code;
  } kinds[] = {{noted.nonMonotone, CLUSTMSG_ERROR_NONMONOTONE_MISSING},
               {noted.badData, CLUSTMSG_BADDATA},
               {noted.missCovariate, CLUSTMSG_ERROR_MISSING_XMISS_MISSMODEL},
               {noted.responseCovariate, CLUSTMSG_ERROR_MISSING_XMISS_MAINMODEL}};
  int32_t status = 0;
  for (const auto& kind : kinds) {
    if (!kind.noted) continue;
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, kind.code);
    status = kDataError;
  }
  return status;
}

}  // namespace clustfit::intake
