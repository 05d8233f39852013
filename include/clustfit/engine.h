// The engine plug-in's boundary: its exports, the factory record, the instance record and
// the table of entry points the host calls, one thread at a time, in the documented order:
// createInstance, readObservations, [pair rows], fitModel, results, then resetInstance and a
// new readObservations, or destroyInstance.
#pragma once

#include <stdint.h>

#include "include/clustfit/kernel.h"
#include "include/clustfit/options.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EngineInstance EngineInstance;
typedef struct EngineFactory EngineFactory;

// Results understood by queryResult (see each item's size there).
enum {
  CLUSTFIT_RESULT_JOURNAL = 0,
  CLUSTFIT_RESULT_WORST_SEVERITY = 1,
  CLUSTFIT_RESULT_OBSERVATIONS_READ = 2,
  CLUSTFIT_RESULT_RESERVED_COUNTER = 3,
  CLUSTFIT_RESULT_MODEL_INFO = 6,
  CLUSTFIT_RESULT_CLASS_LEVELS = 7,
  CLUSTFIT_RESULT_PATTERN_TREE = 8,
  CLUSTFIT_RESULT_PARM_INFO = 9,
  CLUSTFIT_RESULT_NOBS = 10,
  CLUSTFIT_RESULT_RESPONSE_PROFILE = 11,
  CLUSTFIT_RESULT_EMPIRICAL_ESTIMATES = 15,
  CLUSTFIT_RESULT_MODEL_ESTIMATES = 16,
  CLUSTFIT_RESULT_MISS_MODEL_ESTIMATES = 17,
  CLUSTFIT_RESULT_WORKING_CORRELATION = 18,
  CLUSTFIT_RESULT_MODEL_SPEC = 21,
  CLUSTFIT_RESULT_REPEATED_MODEL = 22,
  CLUSTFIT_RESULT_CORR_TYPE = 26,
  CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE = 27,
  CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE_2 = 28,
  CLUSTFIT_RESULT_MODEL_COVARIANCE = 29,
  CLUSTFIT_RESULT_MODEL_COVARIANCE_2 = 30,
  CLUSTFIT_RESULT_DATA_SUMMARY = 31,
  CLUSTFIT_RESULT_ESTIMATES = 32,
  CLUSTFIT_RESULT_OPTIONS = 34,
  CLUSTFIT_RESULT_SCORE_DF = 37,
  CLUSTFIT_RESULT_SCORE_P = 38,
  CLUSTFIT_RESULT_SCORE_CHISQ = 39,
  CLUSTFIT_RESULT_OPTIONS_2 = 40
};

// The 13 entry points; every routine takes the instance first. Slot 8 stays empty.
typedef struct EntryPointTable {
  int32_t (*destroyInstance)(EngineInstance* instance);
  int32_t (*resetInstance)(EngineInstance* instance);
  // Size protocol: *size == 0 and no buffer stores the item's size and gives 0; no buffer
  // otherwise gives CLUSTFIT_HOST_NO_VALUE; *size below the item's size stores the size and
  // gives CLUSTFIT_HOST_BUFFER_SMALL; an item without a value gives CLUSTFIT_HOST_NO_VALUE;
  // else the bytes are copied and 0 is given.
  int32_t (*queryResult)(EngineInstance* instance, uint32_t code, void* buffer, uint64_t* size);
  int32_t (*readObservations)(EngineInstance* instance);
  int32_t (*addPairRow)(EngineInstance* instance, const double* row, int32_t count);
  int32_t (*endPairRows)(EngineInstance* instance);
  int32_t (*orderPairRows)(EngineInstance* instance);
  int32_t (*fitModel)(EngineInstance* instance);
  void* reserved8;
  int32_t (*emitWeights)(EngineInstance* instance);
  int32_t (*sortUserPairMatrix)(EngineInstance* instance);
  int32_t (*observationStatistics)(EngineInstance* instance, void* hostObject, void* record);
  int32_t (*scoreRequest)(EngineInstance* instance,
                          const double* values,
                          int32_t count,
                          int32_t index);
} EntryPointTable;

// Host callbacks: a block of seven words the host fills after creation; the engine calls
// only emitValue (slot 5) from emitWeights.
typedef struct HostCallbacks {
  void* reserved[5];
  void (*emitValue)(EngineInstance* instance, double value);
  void* reserved6;
} HostCallbacks;

struct EngineInstance {
  CfJournal* journal;  // the instance journal
  void* fitState;      // the engine's private state
  EntryPointTable* entryPoints;
  HostCallbacks* hostCallbacks;  // filled by the host after creation
  uint64_t optionWord;           // FitOptions.republished
};

typedef int32_t (*CfVersionCallback)(void* record, int32_t* a, int32_t* b, int32_t* c);

// The factory record, eleven words in this order.
struct EngineFactory {
  void* reserved0[3];
  CfVersionCallback interfaceVersion;       // (7, 1, 1)
  CfVersionCallback implementationVersion;  // (1, 0, 0)
  void* reserved5;
  int32_t (*releaseFactory)(EngineFactory* factory);
  void* reserved7[2];
  CfPool* factoryPool;  // "clustfit extension pool"
  // A new instance from a copy of `options`; none when no options or no memory. Failures
  // after the instance exists are reported to its journal at severity 4.
  EngineInstance* (*createInstance)(EngineFactory* factory,
                                    const FitOptions* options,
                                    CfJournal* callerJournal);
};

// Exports of the engine library, found by name with the platform loader.
typedef EngineFactory* (*CfEngineEntry)(void* hostObject, CfJournal* callerJournal);
typedef int32_t (*CfExtEnter)(const KernelObject* kernel);
typedef int32_t (*CfExtEnterVersion)(const KernelObject* kernel, int32_t* major, int32_t* minor);
typedef int32_t (*CfVersionRecord)(void* words[26]);

#ifdef __cplusplus
}  // extern "C"
#endif
