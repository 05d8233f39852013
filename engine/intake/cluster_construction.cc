// constructClusters: partition, then either a straight copy of the intake rows (no subject
// effect) or the walk of the subject tree in key order, which positions every row in its
// cluster, runs the pattern and missingness bookkeeping, sends the rows to the workers and
// measures the clusters; the clustering rules are checked after the walk.
#include "engine/intake/cluster_construction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/host/record_cursor.h"
#include "engine/host/services.h"
#include "engine/intake/intake_internal.h"
#include "engine/intake/intake_lifecycle.h"
#include "engine/intake/missing_patterns.h"
#include "engine/intake/noted_rows.h"
#include "engine/intake/passed_rows.h"
#include "engine/intake/worker_partition.h"

namespace clustfit::intake {
namespace {

using core::FitState;

// Where the intake rows are read from.
struct IntakeSource {
  RecordHolder* record;
  host::RecordCursor* cursor;  // over the intake file, for rows read one at a time
  const uint8_t* block;        // the whole stream when inMemory, else none
  int64_t rowBytes;
};

// The walk's state beyond the missingness bookkeeping.
struct ClusterWalk {
  MissingnessWalk missing;
  bool anyRow;  // a row was walked (so there is a subject to close)
  int64_t previousKey;
  bool hasPosition;  // the subject has a remembered position
  int32_t previousPosition;
  double referenceFrequency;
  bool unequalFrequency;
};

IntakeSource intakeSource(FitState* state, host::RecordCursor* cursor) {
  RecordHolder* record = &state->intake.intakeFile->record;
  static_cast<void>(
      cursor->open(record->file, record->handle, record->inMemory != 0, record->rowCount));
  const uint8_t* block = record->inMemory ? cursor->rowAt(0) : nullptr;
  return IntakeSource{record, cursor, block, cursor->rowBytes()};
}

// Without a subject effect the rows go to the workers in intake order.
int32_t copyRowsInOrder(FitState* state, const IntakeSource& source, WorkerSink* sink) {
  RecordHolder* record = source.record;
  host::RecordCursor cursor;
  if (!cursor.open(record->file, record->handle, record->inMemory != 0, record->rowCount)) {
    return 0;
  }
  PassedRows passed(record, 0);
  int64_t read = 0;
  for (int64_t readable = cursor.nextBlock(); readable > 0; readable = cursor.nextBlock()) {
    const uint8_t* block = cursor.block();
    for (int64_t r = 0; r < readable; ++r) {
      const auto* row = reinterpret_cast<const double*>(block + r * source.rowBytes);
      if (const int32_t status = sendRow(state, sink, row); status != 0) return status;
      passed.passed(read + r);
    }
    read += readable;
  }
  return 0;
}

// Copies the intake row of `rowIndex` into the intake row buffer, where the walk completes it;
// false when a spilled file makes no row readable there.
bool loadRow(const IntakeSource& source, int64_t rowIndex) {
  const uint8_t* row = source.cursor->rowAt(rowIndex);
  if (row == nullptr) return false;
  std::memcpy(source.record->rowBuffer, row, static_cast<size_t>(source.rowBytes));
  return true;
}

// Cluster statistics of a subject with `countedRows` rows, then its checks.
void closeSubject(FitState* state, ClusterWalk* walk) {
  FitOptions* options = state->options;
  const int32_t counted = walk->missing.subject.countedRows;
  options->largestCluster = std::max(options->largestCluster, counted);
  options->smallestCluster = std::min(options->smallestCluster, counted);
  ++options->clusterTotal;
  if (counted < options->layout.maxClusterSize) ++options->incompleteClusters;
  checkClosedSubject(state, &walk->missing);
}

// The subject handling of a row at `position` with subject `key`.
int32_t handleSubject(FitState* state,
                      ClusterWalk* walk,
                      const ObservationLink& link,
                      int64_t key,
                      int32_t position,
                      double frequency) {
  if (walk->anyRow && key == walk->previousKey) {
    setPatternEntry(state, position, link.responseStatus);
    // A missing frequency belongs to a row that cannot be used; it takes no part.
    if (std::isnan(walk->referenceFrequency)) {
      walk->referenceFrequency = frequency;
    } else if (!std::isnan(frequency) && frequency != walk->referenceFrequency) {
      walk->unequalFrequency = true;
    }
    return 0;
  }
  // Before the first row there is no subject to close or file.
  if (walk->anyRow) {
    closeSubject(state, walk);
    if (const int32_t status = filePattern(state, walk->previousKey); status != 0) return status;
  }
  walk->anyRow = true;
  walk->previousKey = key;
  setPatternEntry(state, position, link.responseStatus);
  startSubject(state, &walk->missing, position);
  walk->hasPosition = false;
  walk->referenceFrequency = frequency;
  return 0;
}

// One row from the intake file to its worker. Its cells are read at `cells`: the intake row buffer,
// which the walk completes and sends, or, when rows are only noted, the row where it lies in the
// intake file (the worker's copy gets the position then).
int32_t walkRow(FitState* state,
                ClusterWalk* walk,
                WorkerSink* sink,
                NotedRows* noted,
                const double* cells,
                const ObservationLink& link,
                int32_t position) {
  const FitOptions* options = state->options;
  const CfRowLayout& layout = options->layout;
  double* row = state->intake.intakeFile->record.rowBuffer;
  if (options->missModel) riskRowStep(state, &walk->missing, row, position);
  const int64_t key = loadInt64Cell(cells + layout.colSubject);
  const double frequency = layout.colFreq > 0 ? cells[layout.colFreq] : 1.0;
  if (const int32_t status = handleSubject(state, walk, link, key, position, frequency);
      status != 0) {
    return status;
  }
  if (options->missModel) monotoneRowStep(state, &walk->missing, row, position, link);
  if (!options->withinEffect && noted == nullptr)
    storeInt64Cell(row + layout.colPosition, position);
  if (options->missModel && options->missPrevY) previousResponseStep(state, row, position);

  const bool usable = link.responseStatus == 0 && !link.responseMissing;
  if (noted != nullptr && usable) {
    noteRow(noted, link.rowIndex, position);
  } else if (options->missModel || usable) {
    if (const int32_t status = sendRow(state, sink, row); status != 0) return status;
  }
  SubjectTally& subject = walk->missing.subject;
  if (subject.countedRows > 0 && walk->hasPosition && position == walk->previousPosition) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_NOUNIQUE_WITHINEFFECT);
    return kDataError;
  }
  const bool counts = options->missModel ? loadInt32Cell(cells + layout.colMissFlag) == 0 : usable;
  if (counts) ++subject.countedRows;
  if ((link.responseStatus & CLUSTFIT_STATUS_COVARIATE_MISSING) == 0) {
    ++subject.completeCovariateRows;
  }
  walk->previousPosition = position;
  walk->hasPosition = true;
  return 0;
}

// Every cluster node in key order, its rows in read order.
int32_t walkSubjects(FitState* state,
                     const IntakeSource& source,
                     WorkerSink* sink,
                     NotedRows* noted,
                     ClusterWalk* walk) {
  const FitOptions* options = state->options;
  IndexTree* tree = state->intake.subjectTree;
  // Noted rows are read again when the workers' files are written, and released there.
  PassedRows passed(noted == nullptr ? source.record : nullptr, 0);
  for (void* item = host::treeFirst(tree); item != nullptr; item = host::treeNext(tree, item)) {
    const auto* node = static_cast<const ClusterNode*>(item);
    int32_t position = -1;
    const ObservationLink* link = &node->firstLink;
    for (int32_t i = 0; i < node->observationCount; ++i, link = link->next) {
      // Noted rows are read where they lie; the others are copied to be completed and sent.
      const double* cells = source.record->rowBuffer;
      if (noted != nullptr) {
        cells = reinterpret_cast<const double*>(source.block + link->rowIndex * source.rowBytes);
      } else if (!loadRow(source, link->rowIndex)) {
        break;
      } else {
        passed.passed(link->rowIndex);
      }
      position = options->withinEffect
                     ? static_cast<int32_t>(loadInt64Cell(cells + options->layout.colWithin))
                     : position + 1;
      if (const int32_t status = walkRow(state, walk, sink, noted, cells, *link, position);
          status != 0) {
        return status;
      }
    }
  }
  if (walk->anyRow && walk->missing.subject.countedRows > 0) {
    closeSubject(state, walk);
    return filePattern(state, walk->previousKey);
  }
  return 0;
}

// The rules checked once the walk is complete.
int32_t checkClusters(FitState* state, const ClusterWalk& walk) {
  FitOptions* options = state->options;
  options->badDataStatus = kBadDataStatus;
  if (const int32_t status = reportViolations(state, walk.missing.noted); status != 0) {
    return status;
  }
  if (walk.unequalFrequency) {
    core::reportMessage(state, CLUSTFIT_SEVERITY_ERROR, CLUSTMSG_ERROR_UNEQUAL_SUBFREQ);
    return kDataError;
  }
  switch (options->corrType) {
    case CLUSTFIT_CORR_AR1:
    case CLUSTFIT_CORR_MDEP:
      if (options->largestCluster <= options->corrParam) {
        core::reportMessage(state,
                            CLUSTFIT_SEVERITY_ERROR,
                            CLUSTMSG_CORRW_AR_MDEP_FAILURE,
                            core::intArg(options->largestCluster));
        return kDataError;
      }
      break;
    case CLUSTFIT_CORR_FIXED:
      if (static_cast<int64_t>(options->corrDim) * options->corrDim != options->userCorrCount) {
        core::reportMessage(state,
                            CLUSTFIT_SEVERITY_ERROR,
                            CLUSTMSG_BAD_USERWORKCORR,
                            core::intArg(options->corrDim));
        return kDataError;
      }
      break;
    case CLUSTFIT_CORR_LOGOR:
      if (options->logorType == 1) options->corrParam = 1;
      if (options->logorType == 2) options->corrParam = 2;
      if (options->logorType == 6)
        options->corrParam = options->corrDim * (options->corrDim - 1) / 2;
      break;
    default:
      break;
  }
  return 0;
}

// The clusters from the intake rows: the walk, the rows to the workers and the checks.
int32_t buildClusters(FitState* state, const IntakeSource& source, WorkerSink* sink) {
  FitOptions* options = state->options;
  options->clusterTotal = 0;
  options->largestCluster = std::numeric_limits<int32_t>::min();
  options->smallestCluster = std::numeric_limits<int32_t>::max();
  options->incompleteClusters = 0;
  options->corrDim = options->layout.maxClusterSize;
  state->dataSummary->corrDim = options->corrDim;
  ClusterWalk walk{};
  if (const int32_t status = prepareMissingness(state, &walk.missing); status != 0) {
    return status;
  }
  // With more than one worker and the intake rows in memory, the walk only notes where the
  // rows go and the workers' files are written in parallel afterwards. The missingness model
  // changes rows during the walk, so its rows are sent as they are walked.
  NotedRows noted;
  const bool noting = state->firstView.threadCount > 1 && source.record->inMemory &&
                      !options->missModel && source.block != nullptr;
  if (noting && !beginNotedRows(state, source.record->rowCount, &noted)) {
    return reportNoMemory(state, kDataError);
  }
  int32_t status = walkSubjects(state, source, sink, noting ? &noted : nullptr, &walk);
  // Noted, the rows need the tree no more; it goes before the workers' files fill.
  if (noting) releaseSubjectTree(state);
  if (status == 0 && noting) status = writeNotedRows(state, noted, *source.record, source.block);
  if (noting) endNotedRows(state, &noted);
  if (status != 0) return status;
  return checkClusters(state, walk);
}

}  // namespace

int32_t constructClusters(core::FitState* state) {
  FitOptions* options = state->options;
  if (state->intake.intakeFile == nullptr) return reportNoMemory(state, kDataError);
  host::RecordCursor cursor;
  const IntakeSource source = intakeSource(state, &cursor);
  options->layout.colPosition =
      options->withinEffect ? options->layout.colWithin : options->layout.rowWidth;
  if (const int32_t status = partitionWorkers(state, source.record->rowCount, source.rowBytes);
      status != 0) {
    return status;
  }
  WorkerSink sink = workerSink(state, source.rowBytes);
  const int32_t status = options->repeated ? buildClusters(state, source, &sink)
                                           : copyRowsInOrder(state, source, &sink);
  if (status != 0) return status;
  return finishWorkerFiles(state);
}

}  // namespace clustfit::intake
