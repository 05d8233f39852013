// The records of one engine instance: FitState (everything a fit owns, zero-filled from the
// instance pool) and one WorkerSlot per worker thread. Plain data at the bottom of the engine:
// the subsystems that use a field own its meaning; the frame owns allocation and lifetime.
// The fit thread is the only writer of FitState. Workers never read it: while a task runs they
// read the task's inputs and write only their own slot.
#pragma once

#include <cstdint>

#include "engine/core/estimation_state.h"
#include "engine/core/intake_state.h"
#include "engine/core/task_inputs.h"
#include "include/clustfit/data_provider.h"
#include "include/clustfit/engine.h"
#include "include/clustfit/kernel.h"
#include "include/clustfit/options.h"

struct CfTreeExtension;
struct CfOptimizerExtension;
struct CfTableExtension;
struct CfTableObject;
struct CfRecordExtension;
struct CfRecordFile;
struct CfRecordHandle;
struct IndexTree;

namespace clustfit::workers {
struct WorkerAccumulators;
}  // namespace clustfit::workers

namespace clustfit::core {

struct FitState;

// Pointers into a worker's row buffer (or to the view's default cells) for one model.
// Filled by cluster construction; the tasks read rows only through it.
struct RowView {
  double* linearPredictor;
  double* partialSum;
  double* crossProducts;
  int64_t crossProductCapacity;
  const double* response;
  const double* weight;
  const double* trials;
  const double* offset;
  const double* frequency;
  const double* design;
  double* scratch;
  const double* subjectKey;
  const double* position;
  const double* pairA;
  const double* pairB;
  const double* missingResponse;
  // Default cells for absent columns.
  double defaultWeight;
  double defaultOffset;
  double defaultFrequency;
  double defaultLinearPredictor;
};

// One worker thread's slot. The frame fields come first; the task fields follow.
struct WorkerSlot {
  int32_t index;
  FitState* fitState;  // the owning instance's state, for the frame
  CfEvent* doneEvent;
  CfEvent* commandEvent;
  CfEvent* exitEvent;
  CfEvent* startEvent;
  CfThread* workerThread;
  CfJournal* threadJournal;
  uint8_t started;
  uint8_t stopped;
  uint8_t active;

  // Task dispatch and row passes.
  int32_t taskCode;
  TaskInputs taskInputs;  // the posted task's inputs, written by task posting
  int32_t faultFlag;      // 1 after a trapped fault ended a task
  int64_t faultCode;      // code delivered with the last fault
  int64_t rowCount;       // rows in recordFile
  int64_t rowTarget;      // rows the partition gives this worker
  int64_t rowsPerBlock;   // rows per block of recordFile
  int64_t clusterShare;   // subjects (clusters) the partition gives this worker
  int64_t firstClusterOrdinal;
  int64_t rowIndex;   // next row of the current pass
  double* rowBuffer;  // one row: the row views point their cells into it (the passes
                      // move them onto the rows in place); a row is built here to be written
  const uint8_t* currentRow;
  CfRecordHandle* recordHandle;
  CfRecordHandle* writeHandle;
  CfRecordFile* recordFile;
  uint8_t inMemory;
  const double* pairCursor;
  RowView* rowView;     // one of rowViews
  RowView rowViews[2];  // 0 response model, 1 missingness model
  workers::WorkerAccumulators* accumulators;
  CfRecoveryPoint* recoveryPoint;  // from workPool
  CfFaultRegistration* faultRegistration;
  CfPool* workPool;        // "WORKPOOL"
  IndexTree* subjectTree;  // per-worker subject weights
  // The inverse-probability weight of every row of recordFile in file order (a dropout model;
  // from workPool, written by the weight passes; none before them).
  double* ipWeights;
  int64_t ipWeightCount;
  int32_t lastStatus;  // status of the last task run
};

// The data-summary view of a model: worker counts and intake totals.
struct DataSummaryView {
  int32_t threadCount;  // worker threads of the instance
  int32_t cpuCount;     // the host's processor count
  int32_t corrDim;      // dimension of the working correlation (set by cluster construction)
  double frequencyUsed;
};

// Inline buffer for formatted messages and labels: 1024 UTF-16 characters and a terminator.
inline constexpr int32_t kMessageBufferChars = 1024;

// Runs a posted task's pass somewhere other than this instance's worker threads (another
// process holding other clusters, say): `run` leaves in the slots the sums the fold reads and
// sets *status to the pass's folded status. The slots are prepared for the task when it is
// called. None in the plug-in.
struct PassRelay {
  int32_t (*run)(void* context, FitState* state, int32_t taskCode, int32_t* status);
  void* context;
};

struct FitState {
  int32_t worstSeverity;  // highest severity reported
  uint8_t formattedMessages;
  CfLocale* locale;
  CfPool* instancePool;
  CfConverter* toWide;
  CfConverter* toNarrow;
  CfJournal* journal;
  FitOptions* options;  // the validated copy
  char16_t messageBuffer[kMessageBufferChars + 1];
  EngineInstance* instance;

  // Models obtained from the data provider; each may be none.
  CfModelObject* responseModel;  // "GEE Model"
  CfModelObject* repeatedModel;  // "REPEATED Model"
  CfModelObject* missModel;      // "MISS Model"

  // Host extensions and the table object.
  CfTreeExtension* treeExtension;
  CfOptimizerExtension* optimizerExtension;
  CfTableExtension* tableExtension;
  CfRecordExtension* recordExtension;
  CfTableObject* tableObject;

  // Data-summary views: the current one and the embedded first (response model) view.
  DataSummaryView* dataSummary;
  DataSummaryView firstView;

  WorkerSlot* workerSlots;     // firstView.threadCount slots
  CfEvent** doneEvents;        // one per slot, for waitForEvents
  const PassRelay* passRelay;  // runs the passes in place of the worker threads when set

  intake::IntakeState intake;
  estimation::EstimationState estimation;
};

}  // namespace clustfit::core
