// readObservations: levels and layout first, then one pass over the provider that writes every
// observation to the intake file, files it in the subject tree and accumulates the totals;
// cluster construction ends the run. Every observation is written, usable or not, so the
// intake row index of an observation equals its observation number.
#include "engine/intake/read_observations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "engine/core/response_value.h"
#include "engine/host/services.h"
#include "engine/intake/cluster_construction.h"
#include "engine/intake/intake_internal.h"
#include "engine/intake/intake_lifecycle.h"
#include "engine/intake/node_blocks.h"
#include "engine/intake/row_layout.h"
#include "engine/intake/tree_factory.h"

namespace clustfit::intake {
namespace {

using core::FitState;

// A null pointer means the request has no such variable. The rest of the pass relies on that: a
// missing weight or frequency counts as 1, and the layout is told which optional cells are wanted.
struct IntakeVariables {
  CfVariableObject* response;
  CfVariableObject* trials;
  CfVariableObject* offset;
  CfVariableObject* weight;
  CfVariableObject* frequency;
};

// Rows of the current observation; the provider keeps their addresses for the whole pass.
struct PassRows {
  // These may be null when the provider hands out no row, so the code that copies or sums them
  // tests each pointer first.
  const double* design;
  const double* raw;
  const double* missDesign;
};

// Positions of the repeated-measures effects in model order.
struct RepeatedEffects {
  int32_t within = -1;
  int32_t pairA = -1;
  int32_t pairB = -1;
};

// The subject is effect 0, so counting starts at 1 and each option that is on takes the next
// place. With both pair groups they are effects 1 and 2, or 2 and 3 when there is a within-subject
// effect. An option that is off keeps -1, for which effectAt gives null.
RepeatedEffects repeatedEffects(const FitOptions& options) {
  RepeatedEffects effects;
  int32_t next = 1;
  if (options.withinEffect) effects.within = next++;
  if (options.pairGroupA) effects.pairA = next++;
  if (options.pairGroupB) effects.pairB = next++;
  return effects;
}

const CfEffectInfo* effectAt(const CfModelObject* model, int32_t index) {
  if (model == nullptr || index < 0 || index >= model->effectCount) return nullptr;
  return &model->effects[index];
}

// Takes the spare node whose key cells takeRepeatedLevels fills for each observation. It stays the
// spare while rows fall under known keys and is replaced by fileObservation once the tree has kept
// it.
bool takeCandidateCluster(IntakeState* intake) {
  auto* node = static_cast<ClusterNode*>(takeBlockItem(intake->subjectPool, &intake->clusterNodes));
  if (node == nullptr) return false;
  node->key = clusterNodeKeys(node);
  intake->candidateCluster = node;
  return true;
}

// The subject tree, the node pool and the first candidate node.
int32_t createSubjectTree(FitState* state) {
  IntakeState* intake = &state->intake;
  // With a within-subject effect the key is the subject and the within level, so a subject has one
  // node per level. Without it all rows of a subject share a node and are told apart by their
  // order in its list.
  const int32_t keyCount = state->options->withinEffect ? 2 : 1;
  intake->subjectTree = createIndexTree(
      state->treeExtension, keyCount, TreeKeyType::kInt64Ascending, u"GEE QVEAVL Subject Tree");
  if (intake->subjectTree == nullptr) {
    writeTreeFailure(state);
    return reportNoMemory(state, kResourceFailure);
  }
  if (ensureSubjectPool(intake) == nullptr) return reportNoMemory(state, kResourceFailure);
  // The shortcut in fileObservation compares against this node, so it must not point at a node
  // from before this tree.
  intake->lastFiledCluster = nullptr;
  initBlockCursor(&intake->clusterNodes, sizeof(ClusterNode) + keyCount * sizeof(int64_t));
  initBlockCursor(&intake->observationLinks, sizeof(ObservationLink));
  if (!takeCandidateCluster(intake)) return reportNoMemory(state, kResourceFailure);
  return 0;
}

// The design-moment buffers and the effect counts.
int32_t prepareMoments(FitState* state) {
  IntakeState* intake = &state->intake;
  const CfModelObject* model = state->responseModel;
  intake->rawWeightedMoments = allocateArray<double>(state, model->rawColumns);
  intake->rawPlainMoments = allocateArray<double>(state, model->rawColumns);
  intake->effectMeans = allocateArray<double>(state, model->parameterCount);
  intake->designSums = allocateArray<double>(state, model->designColumns);
  if (intake->rawWeightedMoments == nullptr || intake->rawPlainMoments == nullptr ||
      intake->effectMeans == nullptr || intake->designSums == nullptr) {
    return reportNoMemory(state, kResourceFailure);
  }
  // An effect with a class variable counts as a class effect even if it has other variables too;
  // one with neither kind is counted in neither total.
  for (int32_t k = 0; k < model->effectCount; ++k) {
    const CfEffectInfo& effect = model->effects[k];
    if (effect.classVariableCount > 0) {
      ++intake->totals.classEffectCount;
    } else if (effect.otherVariableCount > 0) {
      ++intake->totals.continuousEffectCount;
    }
  }
  return 0;
}

// The variable objects of the request's roles.
IntakeVariables fetchVariables(FitState* state) {
  CfDataProvider* provider = state->options->dataProvider;
  auto get = [&](int32_t role) -> CfVariableObject* {
    if (provider->getVariable == nullptr) return nullptr;
    return provider->getVariable(provider, state->responseModel, role, 0, 0);
  };
  IntakeVariables variables{};
  variables.weight = get(CLUSTFIT_ROLE_WEIGHT);
  variables.frequency = get(CLUSTFIT_ROLE_FREQUENCY);
  variables.offset = get(CLUSTFIT_ROLE_OFFSET);
  variables.trials = get(CLUSTFIT_ROLE_TRIALS);
  variables.response = get(CLUSTFIT_ROLE_RESPONSE);
  return variables;
}

// The response's level count must suit the distribution.
int32_t checkResponseLevels(FitState* state, const IntakeVariables& variables) {
  IntakeState* intake = &state->intake;
  const int32_t distribution = state->options->distribution;
  const CfVariableObject* response = variables.response;
  intake->responseLevelCount = 0;
  // No levels and reference -1 stand unless a binary or multinomial response is a class variable.
  // A response that is not one therefore fails below as having no levels, except in a binary model
  // with a trials variable, which needs none.
  intake->responseReferenceLevel = -1;
  if ((distribution == CLUSTFIT_DIST_BINARY || distribution == CLUSTFIT_DIST_MULTINOMIAL) &&
      response != nullptr && response->isClass) {
    intake->responseLevelCount = std::max(response->levelCount, 0);
    intake->responseReferenceLevel = response->referenceLevel;
  }
  const int32_t levels = intake->responseLevelCount;
  const std::string_view name =
      response != nullptr && response->name != nullptr
          ? std::string_view(response->name, static_cast<size_t>(response->nameLength))
          : std::string_view();
  auto fail = [&](int32_t code) {
    // This message alone carries the level count as a second argument; the others take just the
    // response name, which is empty when the variable has none.
    if (code == CLUSTMSG_BINARYERROR) {
      core::reportMessage(
          state, CLUSTFIT_SEVERITY_ERROR, code, core::textArg(name), core::intArg(levels));
    } else {
      core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, code, core::textArg(name));
    }
    return kDataError;
  };
  if (distribution == CLUSTFIT_DIST_MULTINOMIAL) {
    if (levels == 0) return fail(CLUSTMSG_NOLEVEL);
    if (levels == 1) return fail(CLUSTMSG_MULTIONELEVEL);
    intake->levelCounts = allocateArray<int32_t>(state, levels);
    intake->levelOrder = allocateArray<int32_t>(state, levels);
    if (intake->levelCounts == nullptr || intake->levelOrder == nullptr) {
      return reportNoMemory(state, kResourceFailure);
    }
    if (response->levelFrequencies != nullptr) {
      std::copy_n(response->levelFrequencies, levels, intake->levelCounts);
    }
    if (response->levelOrder != nullptr) {
      std::copy_n(response->levelOrder, levels, intake->levelOrder);
    }
  } else if (distribution == CLUSTFIT_DIST_BINARY && variables.trials == nullptr) {
    if (levels == 0) return fail(CLUSTMSG_NOLEVEL);
    if (levels == 1) return fail(CLUSTMSG_BINARYONELEVEL);
    if (levels > 2) return fail(CLUSTMSG_BINARYERROR);
  }
  if (levels > 0) {
    intake->levelWeights = allocateArray<double>(state, levels);
    if (intake->levelWeights == nullptr) return reportNoMemory(state, kResourceFailure);
  }
  // Allocated only when there is a weight variable and more than one level. accumulate takes a
  // non-null array as the sign that these sums are wanted, and more than one level also implies
  // that the response variable exists.
  if (levels > 1 && variables.weight != nullptr) {
    intake->levelWeightCounts = allocateArray<double>(state, levels);
    if (intake->levelWeightCounts == nullptr) return reportNoMemory(state, kResourceFailure);
  }
  return 0;
}

// The row layout, and the pair-grouping counts of the log odds ratio structures.
void deriveLayout(FitState* state, const IntakeVariables& variables) {
  FitOptions* options = state->options;
  const CfModelObject* repeated = state->repeatedModel;
  // The inputs come from steps that must already have run: the level count from
  // checkResponseLevels and the optional variables from fetchVariables. The layout has to be
  // settled before openIntakeFile sizes the row and sets its cell pointers.
  RowLayoutInputs inputs{};
  inputs.designColumns = state->responseModel->designColumns;
  inputs.responseLevels = state->intake.responseLevelCount;
  inputs.missModelColumns = state->missModel != nullptr ? state->missModel->designColumns : 0;
  inputs.hasOffset = variables.offset != nullptr;
  inputs.hasWeight = variables.weight != nullptr;
  inputs.hasFrequency = variables.frequency != nullptr;
  if (options->repeated) {
    const CfEffectInfo* subject = effectAt(repeated, 0);
    inputs.subjectLevels = subject != nullptr ? std::max(subject->levelCount, 0) : 0;
  }
  options->layout = computeRowLayout(*options, inputs);
  if (!options->repeated) return;

  const RepeatedEffects effects = repeatedEffects(*options);
  if (const CfEffectInfo* pairA = effectAt(repeated, effects.pairA)) {
    const int32_t n = pairA->levelCount;
    options->pairLevels = n;
    if (options->logorType == 2) options->corrParam = 2;
    // One parameter for each level and one for each pair of different levels: n = 3 gives 3 + 3 =
    // 6.
    if (options->logorType == 3) options->corrParam = n + n * (n - 1) / 2;
  }
  if (const CfEffectInfo* pairB = effectAt(repeated, effects.pairB)) {
    // This comes after the first pair group, so when both effects exist the level count of the
    // second one decides corrParam.
    options->corrParam = pairB->levelCount;
  }
}

void pointIntakeCells(IntakeFile* holder, const CfRowLayout& layout) {
  double* row = holder->record.rowBuffer;
  // The design starts at column 0, so no optional cell can lie there, and a column of 0 or less
  // gives a null pointer. The pointers lead into the one row buffer, which each observation
  // overwrites, so they hold only while that buffer does.
  auto cell = [row](int32_t column) { return column > 0 ? row + column : nullptr; };
  holder->design = row;
  holder->response = row + layout.colResponse;
  holder->weight = cell(layout.colWeight);
  holder->frequency = cell(layout.colFreq);
  holder->trials = cell(layout.colTrials);
  holder->offset = cell(layout.colOffset);
  holder->subject = cell(layout.colSubject);
  holder->within = cell(layout.colWithin);
  holder->pairA = cell(layout.colPairA);
  holder->pairB = cell(layout.colPairB);
  holder->missDesign = cell(layout.colMissDesign);
  holder->missResponse = cell(layout.colMissResponse);
  holder->missFlag = cell(layout.colMissFlag);
}

// The intake file (rows per block 50) and the per-subject row counts.
int32_t openIntakeFile(FitState* state) {
  IntakeState* intake = &state->intake;
  CfRecordExtension* extension = state->recordExtension;
  // Without a record extension no holder is made, and the check after this block reports the
  // failure.
  if (extension != nullptr && intake->intakeFile == nullptr) {
    // The holder is linked first so that a partial failure is released by the reset.
    intake->intakeFile = allocateArray<IntakeFile>(state, 1);
    IntakeFile* holder = intake->intakeFile;
    if (holder == nullptr) return reportNoMemory(state, kResourceFailure);
    RecordHolder* record = &holder->record;
    record->file = extension->createRecordFile(extension, 0);
    record->pool = host::createPool(host::PoolKind::kInstance, nullptr, nullptr);
    if (record->file == nullptr || record->pool == nullptr) {
      return reportNoMemory(state, kResourceFailure);
    }
    record->rowBytes = static_cast<int64_t>(rowDoubles(*state->options)) * 8;
    record->rowsPerBlock = 50;
    // The buffer starts as zeros, so a cell that intake does not fill is written as 0 and not as
    // leftover memory.
    record->rowBuffer = static_cast<double*>(
        host::allocateZeroed(record->pool, static_cast<uint64_t>(record->rowBytes)));
    if (record->rowBuffer == nullptr) return reportNoMemory(state, kResourceFailure);
    pointIntakeCells(holder, state->options->layout);
    const CfRecordParams params{record->rowBytes, record->rowsPerBlock, 1, {0, 0, 0}};
    record->handle = record->file->recordOpen(record->file, &params);
    if (record->handle == nullptr) return reportNoMemory(state, kResourceFailure);
  }
  // Also covers a holder that was already linked when this was called: the pass may go on only if
  // its record handle was opened.
  if (intake->intakeFile == nullptr || intake->intakeFile->record.handle == nullptr) {
    return reportNoMemory(state, kResourceFailure);
  }
  // One count for each subject level, indexed by the level itself. readObservation checks the
  // subject against this size before it counts.
  intake->clusterRowCountSize = state->options->layout.subjectLevels;
  intake->clusterRowCounts = allocateArray<int32_t>(state, intake->clusterRowCountSize);
  if (intake->clusterRowCounts == nullptr) return reportNoMemory(state, kResourceFailure);
  return 0;
}

// The provider's design, raw and missingness-design rows the pass reads.
PassRows fetchRows(FitState* state) {
  CfDataProvider* provider = state->options->dataProvider;
  PassRows rows{};
  // A provider without this operation leaves all three pointers null; the pass then runs without
  // copying design cells or adding design sums.
  if (provider->getModelRow == nullptr) return rows;
  provider->getModelRow(provider, state->responseModel, CLUSTFIT_ROW_DESIGN, &rows.design, 0);
  provider->getModelRow(provider, state->responseModel, CLUSTFIT_ROW_RAW, &rows.raw, 0);
  if (state->missModel != nullptr) {
    provider->getModelRow(provider, state->missModel, CLUSTFIT_ROW_DESIGN, &rows.missDesign, 0);
  }
  return rows;
}

// The values of one observation as intake keeps them.
struct Observation {
  // May hold a missing value. It is stored in the intake row and marked in the observation's link,
  // but makes the observation unusable and keeps it out of the totals.
  double y;
  // The frequency rounded down to a whole number, or 1 without a frequency variable.
  double f;
  double w;
  uint32_t status;      // response model
  uint32_t missStatus;  // missingness model
  bool usable;          // zero StatusWord and a response
  // The subject's level, used as a tree key and as an index into clusterRowCounts. It stays 0 when
  // there is no repeated model.
  int64_t subject;
};

// True when the candidate's key is that of the node the last observation was filed under.
bool sameClusterAsLast(const IntakeState& intake, int32_t keyCount) {
  // Compares the key that takeRepeatedLevels has just put in the candidate, so it must run after
  // that call. The first observation has no earlier node and always goes to the tree.
  const ClusterNode* last = intake.lastFiledCluster;
  if (last == nullptr) return false;
  const int64_t* key = intake.candidateCluster->key;
  for (int32_t i = 0; i < keyCount; ++i) {
    if (last->key[i] != key[i]) return false;
  }
  return true;
}

// Files the observation under its cluster node. Rows usually come grouped by
// subject: an observation of the last observation's subject goes to that node without a tree
// search, which would find the same node.
int32_t fileObservation(FitState* state, const Observation& obs) {
  IntakeState* intake = &state->intake;
  IndexTree* tree = intake->subjectTree;
  ClusterNode* candidate = intake->candidateCluster;
  ClusterNode* node = intake->lastFiledCluster;
  if (!sameClusterAsLast(*intake, tree->header.keyCount)) {
    node = static_cast<ClusterNode*>(host::treeInsert(tree, candidate));
  }
  // After the shortcut, or when the tree already had the key, the node is not the candidate and
  // the spare can be used again. When the tree has kept the candidate, a fresh one is needed
  // before the next observation writes its key.
  if (node == candidate && !takeCandidateCluster(intake)) {
    return reportNoMemory(state, kResourceFailure);
  }
  ObservationLink* link = &node->firstLink;
  // A node's first observation uses the link built into it; each later one gets a link from the
  // pool, appended at the end. A node's list is therefore in reading order.
  if (node->observationCount > 0) {
    link = static_cast<ObservationLink*>(
        takeBlockItem(intake->subjectPool, &intake->observationLinks));
    if (link == nullptr) return reportNoMemory(state, kResourceFailure);
    node->lastLink->next = link;
  }
  link->observationNumber = intake->totals.observationsRead;
  // The row has not been written yet, so the current count is the index it will get. Filing after
  // writeIntakeRow would store an index one too high.
  link->rowIndex = intake->intakeFile->record.rowCount;
  link->responseStatus = obs.status;
  link->missStatus = obs.missStatus;
  link->responseMissing = isMissing(obs.y) ? 1 : 0;
  node->lastLink = link;
  ++node->observationCount;
  intake->lastFiledCluster = node;
  return 0;
}

// The repeated-measures levels into the candidate key and the row.
int32_t takeRepeatedLevels(FitState* state, Observation* obs) {
  FitOptions* options = state->options;
  CfDataProvider* provider = options->dataProvider;
  CfModelObject* repeated = state->repeatedModel;
  IntakeFile* file = state->intake.intakeFile;
  if (repeated == nullptr) return 0;
  if (provider->evaluateModel != nullptr) provider->evaluateModel(provider, repeated);
  // An observation without valid subject or within levels cannot be assigned to a cluster, so it
  // ends the run. A missing response, by contrast, only makes the observation unusable.
  if (repeated->statusWord != 0) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_ERROR_MISSING_REPEATEDSTMT);
    return kDataError;
  }
  const RepeatedEffects effects = repeatedEffects(*options);
  // The key goes straight into the candidate's cells, so this has to run before fileObservation
  // for the same observation.
  int64_t* key = clusterNodeKeys(state->intake.candidateCluster);
  if (const CfEffectInfo* subject = effectAt(repeated, 0)) {
    obs->subject = subject->currentLevel;
    key[0] = obs->subject;
    storeInt64Cell(file->subject, obs->subject);
  }
  if (const CfEffectInfo* within = effectAt(repeated, effects.within)) {
    // The second key cell exists because the same withinEffect option that gives this effect its
    // index made createSubjectTree choose two keys.
    key[1] = within->currentLevel;
    storeInt64Cell(file->within, within->currentLevel);
  }
  if (const CfEffectInfo* pairA = effectAt(repeated, effects.pairA)) {
    storeInt32Cell(file->pairA, pairA->currentLevel);
  }
  if (const CfEffectInfo* pairB = effectAt(repeated, effects.pairB)) {
    storeInt32Cell(file->pairB, pairB->currentLevel);
  }
  return 0;
}

// The missingness model's design row, response and missed-visit flag.
void takeMissingnessCells(FitState* state, const PassRows& rows, Observation* obs) {
  CfDataProvider* provider = state->options->dataProvider;
  CfModelObject* miss = state->missModel;
  IntakeFile* file = state->intake.intakeFile;
  if (miss != nullptr) {
    if (provider->evaluateModel != nullptr) provider->evaluateModel(provider, miss);
    if (provider->completeModelRow != nullptr) provider->completeModelRow(provider, miss, 1, 0);
    // Kept in the observation because fileObservation copies it into the link; this function
    // therefore runs before the filing.
    obs->missStatus = miss->statusWord;
    // The previous-response cells that close the block are filled by cluster construction.
    if (rows.missDesign != nullptr)
      std::copy_n(rows.missDesign, miss->designColumns, file->missDesign);
  }
  *file->missResponse = obs->usable ? 1.0 : 0.0;
  // The flag is the reverse of the response cell above: a usable observation stores response 1 and
  // flag 0, a missed visit 0 and 1.
  storeInt32Cell(file->missFlag, obs->usable ? 0 : 1);
  // readObservations reads this total at the end: a missingness model with no missed visit ends in
  // an error message.
  if (!obs->usable) ++state->intake.totals.missedVisits;
}

// The response model's cells; then the row is appended.
int32_t writeIntakeRow(FitState* state,
                       const PassRows& rows,
                       const IntakeVariables& variables,
                       const Observation& obs) {
  IntakeFile* file = state->intake.intakeFile;
  RecordHolder* record = &file->record;
  const int32_t designColumns = state->options->layout.designColumns;
  // The response cells are filled last, after the repeated and missingness cells, and the write
  // below sends the whole buffer. All cells of an observation must be set by then.
  if (rows.design != nullptr) std::copy_n(rows.design, designColumns, file->design);
  *file->response = obs.y;
  if (file->frequency != nullptr) *file->frequency = obs.f;
  if (file->weight != nullptr) *file->weight = obs.w;
  if (file->trials != nullptr && variables.trials != nullptr)
    *file->trials = variables.trials->value;
  if (file->offset != nullptr) *file->offset = variables.offset->value;
  if (record->file->recordWrite(record->file, record->handle, record->rowBuffer) != 0) {
    return reportNoMemory(state, kResourceFailure);
  }
  // Raised only after a successful write, so it equals the index of the next row, which
  // fileObservation relies on.
  ++record->rowCount;
  return 0;
}

void addToLevel(double* levels, int32_t count, double index, double amount) {
  // Written as a negated test so that NaN is rejected too, since any comparison with NaN is false.
  // With 2 levels, an index of 1 adds to the second cell, while -1, 2 and NaN add nothing.
  if (levels == nullptr || !(index >= 0.0) || index >= count) return;
  levels[static_cast<int32_t>(index)] += amount;
}

// Totals over the usable observations.
void accumulate(FitState* state,
                const PassRows& rows,
                const IntakeVariables& variables,
                const Observation& obs) {
  IntakeState* intake = &state->intake;
  IntakeTotals& totals = intake->totals;
  const CfModelObject* model = state->responseModel;
  const double f = obs.f;
  const double w = obs.w;
  const double y = obs.y;
  // For f = 2, w = 0.5 and y = 3 these grow by 2, 1, 6, 3 and 9. sumF and sumFW later serve as the
  // divisors of the raw moments in finishMoments.
  totals.sumF += f;
  totals.sumFW += f * w;
  totals.sumFY += f * y;
  totals.sumFWY += f * w * y;
  totals.sumFWY2 += f * w * y * y;
  if (state->options->designMoments) {
    for (int32_t j = 0; rows.raw != nullptr && j < model->rawColumns; ++j) {
      intake->rawWeightedMoments[j] += f * w * rows.raw[j];
      intake->rawPlainMoments[j] += f * rows.raw[j];
    }
    for (int32_t j = 0; rows.design != nullptr && j < model->designColumns; ++j) {
      // Unlike the raw moments, these sums take neither frequency nor weight, which is why
      // finishMoments divides them by the number of observations used.
      intake->designSums[j] += rows.design[j];
    }
  }
  const int32_t levels = intake->responseLevelCount;
  if (state->options->layout.responseLevels > 2 && intake->levelCounts != nullptr && y >= 0.0 &&
      y < levels) {
    ++intake->levelCounts[static_cast<int32_t>(y)];
  }
  // The two level sums differ in index and amount: this one uses the response value and adds f *
  // w, the one below uses the variable's own level index and adds the weight alone.
  if (levels != 0) addToLevel(intake->levelWeights, levels, y, f * w);
  if (intake->levelWeightCounts != nullptr) {
    addToLevel(intake->levelWeightCounts, levels, variables.response->levelIndex, w);
  }
  ++totals.observationsUsed;
  // The frequency has been rounded down already, so the cast drops no fraction.
  totals.frequencyUsed += static_cast<int64_t>(f);
  totals.weightSum += w;
  if (variables.trials == nullptr) {
    if (state->options->distribution == CLUSTFIT_DIST_BINARY) {
      // Without a trials variable an observation stands for f trials, and all f are events when y
      // is above zero.
      if (y > 0.0) totals.eventsSum += f;
      totals.trialsSum += f;
    }
  } else {
    // With n = 10, y = 4, f = 2 and w = 0.5 the events grow by 8, the weighted events by 4, the
    // trials by 20 and the weighted trials by 10.
    const double n = variables.trials->value;
    if (y > 0.0) {
      totals.eventsSum += y * f;
      totals.weightedEventsSum += y * f * w;
    }
    totals.trialsSum += f * n;
    totals.weightedTrialsSum += n * f * w;
  }
}

// Reads, checks and files the current observation.
int32_t readObservation(FitState* state, const PassRows& rows, const IntakeVariables& variables) {
  FitOptions* options = state->options;
  CfDataProvider* provider = options->dataProvider;
  IntakeState* intake = &state->intake;
  CfModelObject* model = state->responseModel;
  // The model is evaluated and its row completed first, because the status word and the design and
  // raw rows read below are to be those of the current observation.
  if (provider->evaluateModel != nullptr) provider->evaluateModel(provider, model);
  if (provider->completeModelRow != nullptr) provider->completeModelRow(provider, model, 1, 0);
  Observation obs{};
  obs.y = core::responseValue(state, variables.response, variables.trials);
  obs.status = model->statusWord;
  // Decides most of what follows: unusable observations are still filed and written, but they add
  // to missingCount and not to the totals of accumulate.
  obs.usable = obs.status == 0 && !isMissing(obs.y);
  // A frequency of 2.7 counts as 2 and one of 0.4 as 0. Rounding here lets the later sums and
  // integer counts work with the same whole number.
  obs.f = variables.frequency != nullptr ? std::floor(variables.frequency->value) : 1.0;
  // A frequency that is not counted (bit 0x100) may be missing; only counted ones are added.
  if ((obs.status & CLUSTFIT_STATUS_FREQ_NOT_COUNTED) == 0 && std::isfinite(obs.f)) {
    intake->totals.frequencyRead += static_cast<int64_t>(obs.f);
  }
  obs.w = variables.weight != nullptr ? variables.weight->value : 1.0;

  if (options->repeated) {
    if (const int32_t status = takeRepeatedLevels(state, &obs); status != 0) return status;
  }
  // Uses the usable flag and must come before the filing and the write, since it sets a status
  // that goes into the link and cells that go into the row.
  if (options->missModel) takeMissingnessCells(state, rows, &obs);
  if (!obs.usable) ++intake->totals.missingCount;
  if (options->repeated) {
    if (const int32_t status = fileObservation(state, obs); status != 0) return status;
    // With a missingness model missed visits count towards the subject's rows as well; without one
    // only usable observations do. The range test keeps the subject within the count array.
    if ((options->missModel || obs.usable) && obs.subject >= 0 &&
        obs.subject < intake->clusterRowCountSize) {
      ++intake->clusterRowCounts[obs.subject];
      if (!options->withinEffect) {
        // The row just filed is the node's last; its position is the count before it.
        const int32_t position = intake->lastFiledCluster->observationCount - 1;
        // Ends up as the largest number of rows reached by a node at a counted observation: a
        // third row has position 2 and gives a span of 3. Unusable rows filed earlier take up
        // positions too.
        intake->totals.positionSpan = std::max(intake->totals.positionSpan, position + 1);
      }
    }
  }
  if (const int32_t status = writeIntakeRow(state, rows, variables, obs); status != 0) {
    return status;
  }
  // With a missingness model a missed visit is exactly an unusable observation.
  if (obs.usable) accumulate(state, rows, variables, obs);
  // Raised after the filing, so the first observation gets number 0, the same as its row index.
  ++intake->totals.observationsRead;
  return 0;
}

// Whether the intake rows stayed in one in-memory block.
int32_t finishIntakeFile(FitState* state) {
  RecordHolder* record = &state->intake.intakeFile->record;
  int64_t written = 0;
  int64_t held = 0;
  record->file->recordQuery(
      record->file, record->handle, CLUSTFIT_RECORD_ROWS_WRITTEN, &written, 0);
  record->file->recordQuery(record->file, record->handle, CLUSTFIT_RECORD_ROWS_IN_MEMORY, &held, 0);
  // Fewer rows in memory than written means that part of the file has spilled. Only then is the
  // file finished, and a failure to do so ends the run.
  if (held < written) {
    if (record->file->recordFinish(record->file, record->handle) != 0) {
      return reportNoMemory(state, kResourceFailure);
    }
    record->inMemory = 0;
  } else {
    record->inMemory = 1;
  }
  // The file's own count replaces the running one, so what follows works with the rows that were
  // really written.
  record->rowCount = written;
  state->firstView.frequencyUsed = static_cast<double>(state->intake.totals.frequencyUsed);
  return 0;
}

// Raw-row means and per-effect design means.
void finishMoments(FitState* state) {
  IntakeState* intake = &state->intake;
  const CfModelObject* model = state->responseModel;
  const IntakeTotals& totals = intake->totals;
  for (int32_t j = 0; j < model->rawColumns; ++j) {
    // With a zero divisor the sum stays as it is, so all-zero weights or frequencies do not turn
    // the moments into NaN or infinity.
    if (totals.sumFW != 0.0) intake->rawWeightedMoments[j] /= totals.sumFW;
    if (totals.sumF != 0.0) intake->rawPlainMoments[j] /= totals.sumF;
  }
  // At least 1 here, because readObservations has already turned back a run without usable
  // observations; the division below relies on it.
  const double used = static_cast<double>(totals.observationsUsed);
  // Bounded by parameterCount as well, since effectMeans was allocated with that many cells.
  for (int32_t k = 0; k < model->effectCount && k < model->parameterCount; ++k) {
    const CfEffectInfo& effect = model->effects[k];
    double sum = 0.0;
    for (int32_t j = 0; j < effect.columnCount; ++j) {
      const int32_t column = effect.firstColumn + j;
      if (column >= 0 && column < model->designColumns) sum += intake->designSums[column];
    }
    // The result is the sum of the means of the effect's columns: column sums 4, 6 and 10 over 20
    // observations give 1.0. Columns outside the design are left out.
    intake->effectMeans[k] = sum / used;
  }
}

// Serves two cases: prepareIntake finds nothing that can be read, or the pass ends without a
// usable observation.
int32_t noUsableObservations(FitState* state) {
  core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOUSABLEOBS);
  return kDataError;
}

// Everything the observation pass needs before its first row.
int32_t prepareIntake(FitState* state, IntakeVariables* variables, PassRows* rows) {
  FitOptions* options = state->options;
  // An existing subject tree is kept, so its candidate node and block cursors are not set up a
  // second time.
  if (options->repeated && state->intake.subjectTree == nullptr) {
    if (const int32_t status = createSubjectTree(state); status != 0) return status;
  }
  CfDataProvider* provider = options->dataProvider;
  // Without a response model there is nothing to read either.
  if (provider == nullptr || provider->checkData == nullptr || provider->checkData(provider) != 0 ||
      state->responseModel == nullptr) {
    return noUsableObservations(state);
  }
  // The order from here on matters. The moments need the response model checked above, the level
  // check needs the variables, the layout needs the level count, and the intake file needs the
  // layout.
  if (const int32_t status = prepareMoments(state); status != 0) return status;
  *variables = fetchVariables(state);
  if (const int32_t status = checkResponseLevels(state, *variables); status != 0) return status;
  deriveLayout(state, *variables);
  if (const int32_t status = openIntakeFile(state); status != 0) return status;
  *rows = fetchRows(state);
  return 0;
}

}  // namespace

int32_t readObservations(core::FitState* state) {
  if (state == nullptr || state->options == nullptr) return CLUSTFIT_HOST_INVALID;
  IntakeVariables variables{};
  PassRows rows{};
  if (const int32_t status = prepareIntake(state, &variables, &rows); status != 0) return status;

  CfDataProvider* provider = state->options->dataProvider;
  if (provider->rewindData != nullptr) provider->rewindData(provider);
  // A provider without this operation gives an empty pass, which the count of used observations
  // below reports.
  while (provider->nextObservation != nullptr && provider->nextObservation(provider) != 0) {
    if (const int32_t status = readObservation(state, rows, variables); status != 0) {
      return status;
    }
  }
  // Must come before cluster construction, as it settles the row count and whether the rows are in
  // memory.
  if (const int32_t status = finishIntakeFile(state); status != 0) return status;
  if (state->intake.totals.observationsUsed < 1) return noUsableObservations(state);
  if (state->options->designMoments) finishMoments(state);

  if (const int32_t status = constructClusters(state); status != 0) return status;
  // Closed only now because constructClusters works from the intake rows; on an earlier error
  // return this call is not reached.
  closeIntakeFile(state);
  if (state->options->missModel && state->intake.totals.missedVisits == 0) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_ERR0R_MISSMOD_NOMISS);
    return 1;
  }
  return 0;
}

}  // namespace clustfit::intake
