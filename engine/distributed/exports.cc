// The exports of libclustfitdist.so beside the plug-in's own four (which come with the frame's
// objects): the entry points of include/clustfit/distributed.h, each inside the exception guard.
#include <vector>

#include "engine/distributed/partition_pass.h"
#include "engine/frame/guard.h"
#include "engine/frame/instance.h"
#include "include/clustfit/distributed.h"
#include "include/clustfit/status.h"

#define CLUSTFIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using clustfit::core::FitState;
using clustfit::frame::fitStateOf;
using clustfit::frame::guardStatus;

// The instance's state once intake has run, or none.
FitState* readState(EngineInstance* instance) {
  FitState* state = fitStateOf(instance);
  // The options pointer marks that intake has run. The totals walk dereferences it, so a state
  // without options is treated like no state.
  return state != nullptr && state->options != nullptr ? state : nullptr;
}

}  // namespace

CLUSTFIT_EXPORT int64_t cfdist_totals_size(EngineInstance* instance) {
  const FitState* state = readState(instance);
  // -1 cannot be mistaken for a size, because the totals take at least 23 doubles.
  return state != nullptr ? clustfit::distributed::totalsSize(state) : -1;
}

// `out` needs room for cfdist_totals_size doubles; no capacity is passed, so the export writes
// without a bound.
CLUSTFIT_EXPORT int32_t cfdist_export_totals(EngineInstance* instance, double* out) {
  return guardStatus([&]() -> int32_t {
    const FitState* state = readState(instance);
    if (state == nullptr || out == nullptr) return CLUSTFIT_HOST_INVALID;
    clustfit::distributed::exportTotals(state, out);
    return 0;
  });
}

CLUSTFIT_EXPORT int32_t cfdist_add_totals(EngineInstance* instance,
                                          const double* const* parts,
                                          int32_t count) {
  return guardStatus([&]() -> int32_t {
    FitState* state = readState(instance);
    if (state == nullptr || parts == nullptr) return CLUSTFIT_HOST_INVALID;
    // A count below 1 and a mismatch in response levels are turned down by addTotals, whose status
    // becomes the return value.
    return clustfit::distributed::addTotals(state, parts, count).code();
  });
}

// Comes before cfdist_run_pass, which returns CLUSTFIT_HOST_INVALID when the shape or estimates
// record is absent.
CLUSTFIT_EXPORT int32_t cfdist_prepare_partition(EngineInstance* instance) {
  return guardStatus([&]() -> int32_t {
    FitState* state = readState(instance);
    if (state == nullptr) return CLUSTFIT_HOST_INVALID;
    return clustfit::distributed::preparePartition(state).code();
  });
}

CLUSTFIT_EXPORT int32_t cfdist_run_pass(EngineInstance* instance,
                                        int32_t taskCode,
                                        const double* broadcast,
                                        int64_t size,
                                        double* sums,
                                        int64_t capacity,
                                        int64_t* count,
                                        int32_t* status) {
  return guardStatus([&]() -> int32_t {
    FitState* state = readState(instance);
    if (state == nullptr || broadcast == nullptr || count == nullptr || status == nullptr) {
      return CLUSTFIT_HOST_INVALID;
    }
    // The pass fills a vector of its own, so the caller's buffer is not touched unless the whole
    // result fits.
    std::vector<double> made;
    const clustfit::core::Status run =
        clustfit::distributed::runPartitionPass(state, taskCode, broadcast, size, &made, status);
    if (run.failed()) return run.code();
    *count = static_cast<int64_t>(made.size());
    // The count is stored before this test, so a caller with too little room learns the size:
    // capacity 10 for 15 sums gives count 15, an invalid status and no copied sums. A null `sums`
    // is accepted when there is nothing to copy.
    if (static_cast<int64_t>(made.size()) > capacity || (sums == nullptr && !made.empty())) {
      return CLUSTFIT_HOST_INVALID;
    }
    for (size_t j = 0; j < made.size(); ++j) sums[j] = made[j];
    return 0;
  });
}

CLUSTFIT_EXPORT int32_t cfdist_install_relay(EngineInstance* instance,
                                             int32_t partitions,
                                             CfDistRelayFn relay,
                                             void* context) {
  return guardStatus([&]() -> int32_t {
    FitState* state = readState(instance);
    if (state == nullptr) return CLUSTFIT_HOST_INVALID;
    // The context pointer is stored as given, so it must stay valid for as long as passes may be
    // relayed.
    return clustfit::distributed::installRelay(state, partitions, relay, context).code();
  });
}
