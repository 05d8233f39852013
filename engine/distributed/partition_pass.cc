// The flat forms of the intake totals and the broadcast state, the partition's single pass and
// the driver's relay.
//
// Intake totals (23 + 2L doubles, L the response levels):
//   observations read, used, missing; frequencies read, used; missed visits; position span
//   (largest); the ten sums of IntakeTotals; the largest cluster size the layout allows
//   (largest); clusters, largest, smallest, incomplete; L; the level weights (L) and weight
//   counts (L).
// Broadcast state (9 + (k + 1) + p [+ d(d+1)/2] doubles):
//   k, p, design columns, correlation structure, d, the results' fixed scale, the sandwich, 1 when
//   a working correlation follows, the free-scale count; the k + 1 estimates; the p active
//   columns; the packed working correlation.
#include "engine/distributed/partition_pass.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/estimation/components.h"
#include "engine/estimation/fit_driver.h"
#include "engine/estimation/slot_sums.h"
#include "engine/estimation/task_posting.h"
#include "engine/host/message_codes.h"
#include "engine/host/services.h"
#include "engine/linalg/packed.h"
#include "include/clustfit/status.h"

namespace clustfit::distributed {
namespace {

using core::FitState;
using workers::TaskCode;

// Seven counts, ten sums and six sizes, as walkTotals visits them: 7 + 10 + 6 = 23. A member added
// to that walk moves the slots after it, so this number and the slot constants must change with
// it.
constexpr int64_t kTotalsHead = 23;
// The scalars broadcastState puts first; runPartitionPass reads them back by position, so both
// must change together.
constexpr int64_t kBroadcastHead = 9;

// Slots of the intake totals' head that are not plain sums.
constexpr int64_t kPositionSpan = 6;
// The first slot after the seven counts and ten sums, 7 + 10 = 17; the five that follow keep the
// order of the walk's last loop.
constexpr int64_t kMaxClusterSize = 17;
constexpr int64_t kClusterTotal = 18;
constexpr int64_t kLargestCluster = 19;
constexpr int64_t kSmallestCluster = 20;
constexpr int64_t kIncompleteClusters = 21;
constexpr int64_t kLevelCount = 22;

// The head of the intake totals in layout order, one direction at a time (as slot_sums does), so
// that export and import cannot disagree.
template <typename Visit>
void walkTotals(FitState* state, Visit&& visit) {
  intake::IntakeTotals& t = state->intake.totals;
  FitOptions& options = *state->options;
  // The narrower fields are widened into locals so that one visitor can take every count as an
  // int64 pointer. The locals are stored back after the visits.
  int64_t positionSpan = t.positionSpan;
  int64_t maxClusterSize = options.layout.maxClusterSize;
  int64_t clusterTotal = options.clusterTotal;
  int64_t largest = options.largestCluster;
  int64_t smallest = options.smallestCluster;
  int64_t incomplete = options.incompleteClusters;
  // This local is not written back: the walk exports the level count but an import cannot change
  // it. addTotals has compared it with the instance's own beforehand.
  int64_t levels = state->intake.responseLevelCount;
  for (int64_t* count : {&t.observationsRead,
                         &t.observationsUsed,
                         &t.missingCount,
                         &t.frequencyRead,
                         &t.frequencyUsed,
                         &t.missedVisits,
                         &positionSpan}) {
    visit(count);
  }
  for (double* sum : {&t.sumF,
                      &t.sumFW,
                      &t.sumFY,
                      &t.sumFWY,
                      &t.sumFWY2,
                      &t.weightSum,
                      &t.eventsSum,
                      &t.trialsSum,
                      &t.weightedEventsSum,
                      &t.weightedTrialsSum}) {
    visit(sum);
  }
  for (int64_t* count :
       {&maxClusterSize, &clusterTotal, &largest, &smallest, &incomplete, &levels}) {
    visit(count);
  }
  // On import this is where the folded values reach the instance, narrowed to int32. On export the
  // visitor leaves the locals alone, so the fields get their own values again.
  t.positionSpan = static_cast<int32_t>(positionSpan);
  options.layout.maxClusterSize = static_cast<int32_t>(maxClusterSize);
  options.clusterTotal = static_cast<int32_t>(clusterTotal);
  options.largestCluster = static_cast<int32_t>(largest);
  options.smallestCluster = static_cast<int32_t>(smallest);
  options.incompleteClusters = static_cast<int32_t>(incomplete);
}

// The pass relay of a driver instance, from its instance pool.
struct DriverRelay {
  // The state points at this hook, and the hook's context points back at the whole record, which
  // is how relayPass finds the relay and partition count.
  core::PassRelay hook;
  CfDistRelayFn relay;
  void* context;
  int32_t partitions;
};

// Stands in for a local pass on the driver: it broadcasts the state, lets the relay collect the
// sums of every partition, adds them and places the result in the worker slots, where a local pass
// would have left its own. The return value tells whether relaying worked; the partitions' folded
// outcome goes to `status`.
int32_t relayPass(void* context, FitState* state, int32_t taskCode, int32_t* status) {
  const auto* self = static_cast<const DriverRelay*>(context);
  const auto code = static_cast<TaskCode>(taskCode);
  const int64_t size = estimation::slotSumsSize(state, code);
  if (size < 0) return CLUSTFIT_HOST_INVALID;  // a pass the distributed form does not cover
  const std::vector<double> broadcast = broadcastState(state);
  const auto partitions = static_cast<size_t>(self->partitions);
  // One block of `size` doubles per partition, back to back: with size 5, partition 2 starts at
  // element 10.
  std::vector<double> parts(partitions * static_cast<size_t>(size));
  std::vector<int32_t> statuses(partitions);
  const int32_t failure = self->relay(self->context,
                                      taskCode,
                                      broadcast.data(),
                                      static_cast<int64_t>(broadcast.size()),
                                      size,
                                      parts.data(),
                                      statuses.data());
  // Whatever nonzero code the relay gives becomes CLUSTFIT_HOST_INVALID, before a slot or `status`
  // has been written here.
  if (failure != 0) return CLUSTFIT_HOST_INVALID;
  // Added in partition order, never in order of arrival: the same partitions give the same bits.
  std::vector<double> total(static_cast<size_t>(size), 0.0);
  int32_t folded = 0;
  for (size_t i = 0; i < partitions; ++i) {
    const double* part = parts.data() + i * static_cast<size_t>(size);
    for (int64_t j = 0; j < size; ++j) total[static_cast<size_t>(j)] += part[j];
    folded = estimation::foldStatus(folded, statuses[i]);
  }
  // The instance's other slots hold no rows of their own: zero sums.
  const std::vector<double> none(static_cast<size_t>(size), 0.0);
  // Slot 0 takes the whole total and the others zeros, so a later fold over the slots counts it
  // once. With 4 threads, the total in every slot would come out fourfold, and skipping a slot
  // would leave its earlier sums in the fold.
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    const double* sums = i == 0 ? total.data() : none.data();
    if (estimation::importSlotSums(state, &state->workerSlots[i], code, sums).failed()) {
      return CLUSTMSG_NOMEMORY;
    }
  }
  *status = folded;
  return 0;
}

}  // namespace

int64_t totalsSize(const FitState* state) {
  // With 3 response levels this is 23 + 6 = 29; a numeric response has no levels and gives 23.
  return kTotalsHead + 2 * static_cast<int64_t>(state->intake.responseLevelCount);
}

void exportTotals(const FitState* state, double* out) {
  auto* self = const_cast<FitState*>(state);  // the walk writes back what it read
  int64_t at = 0;
  // Counts travel as doubles, which hold integers exactly up to 2^53.
  walkTotals(self, [&](auto* member) { out[at++] = static_cast<double>(*member); });
  const int32_t levels = state->intake.responseLevelCount;
  for (int32_t j = 0; j < levels; ++j) {
    // A missing array is written as zeros, so the length still matches totalsSize and the weight
    // counts keep their offset.
    out[at++] = state->intake.levelWeights != nullptr ? state->intake.levelWeights[j] : 0.0;
  }
  for (int32_t j = 0; j < levels; ++j) {
    out[at++] =
        state->intake.levelWeightCounts != nullptr ? state->intake.levelWeightCounts[j] : 0.0;
  }
}

// Overwrites the instance's totals with the fold of the parts. Its own totals therefore count only
// when they are among the parts passed in.
core::Status addTotals(FitState* state, const double* const* parts, int32_t count) {
  if (count < 1) return core::Status(CLUSTFIT_HOST_INVALID);
  const int32_t levels = state->intake.responseLevelCount;
  for (int32_t i = 0; i < count; ++i) {
    // The offset of the weight counts depends on the level count, so all parts must agree with the
    // instance. Checking them all first means a mismatch leaves the instance unchanged.
    if (parts[i][kLevelCount] != static_cast<double>(levels)) {
      return core::Status(CLUSTFIT_HOST_INVALID);
    }
  }
  std::vector<double> head(kTotalsHead, 0.0);
  // Found in a loop of its own, because the incomplete clusters of the first part already depend
  // on the largest size of all parts.
  double largestAllowed = 0.0;
  for (int32_t i = 0; i < count; ++i)
    largestAllowed = std::max(largestAllowed, parts[i][kMaxClusterSize]);
  // Seeded from the first part: starting from the zero in `head`, the minimum could not rise above
  // 0.
  head[kSmallestCluster] = parts[0][kSmallestCluster];
  for (int32_t i = 0; i < count; ++i) {
    const double* part = parts[i];
    for (int64_t j = 0; j < kTotalsHead; ++j) {
      switch (j) {
        case kPositionSpan:
        case kMaxClusterSize:
        case kLargestCluster:
          head[j] = std::max(head[j], part[j]);
          break;
        case kSmallestCluster:
          head[j] = std::min(head[j], part[j]);
          break;
        // Example: part A allows size 4 and has 3 incomplete clusters, part B allows size 3 and
        // has 5 clusters, none incomplete by its own measure. The largest size is 4, so A adds 3,
        // B adds all 5, and the total is 8.
        case kIncompleteClusters:
          // A cluster is incomplete when it is smaller than the largest one can be; in a
          // partition whose own largest allowed size is smaller, every cluster is.
          head[j] += part[kMaxClusterSize] < largestAllowed ? part[kClusterTotal] : part[j];
          break;
        case kLevelCount:
          head[j] = part[j];
          break;
        default:
          head[j] += part[j];
          break;
      }
    }
  }
  int64_t at = 0;
  walkTotals(state, [&](auto* member) {
    *member = static_cast<std::remove_pointer_t<decltype(member)>>(head[at++]);
  });
  const int64_t levelsAt = kTotalsHead;
  for (int32_t j = 0; j < levels; ++j) {
    double weights = 0.0;
    double weightCounts = 0.0;
    for (int32_t i = 0; i < count; ++i) {
      // With 2 levels the weights sit at 23 and 24 and the weight counts at 25 and 26.
      weights += parts[i][levelsAt + j];
      weightCounts += parts[i][levelsAt + levels + j];
    }
    if (state->intake.levelWeights != nullptr) state->intake.levelWeights[j] = weights;
    if (state->intake.levelWeightCounts != nullptr) {
      state->intake.levelWeightCounts[j] = weightCounts;
    }
  }
  // What cluster construction derived from the largest cluster, for the whole data.
  FitOptions& options = *state->options;
  // The dimension is copied to the options, the first view and the data summary, and all three
  // must agree. Without repeated measures the options keep the value they had.
  if (options.repeated) options.corrDim = options.layout.maxClusterSize;
  state->firstView.corrDim = options.corrDim;
  if (state->dataSummary != nullptr) state->dataSummary->corrDim = options.corrDim;
  state->firstView.frequencyUsed = static_cast<double>(state->intake.totals.frequencyUsed);
  return core::Status::ok();
}

// Packs the parameters and structure a partition needs to run the same pass on its own rows.
// runPartitionPass unpacks it in the same order and checks the length.
std::vector<double> broadcastState(const FitState* state) {
  const estimation::EstimationState& est = state->estimation;
  const int32_t k = est.shape->parameterCount;
  const int32_t p = est.spec->activeCount;
  const double* correlation = est.results->commonCorrelation;
  const int32_t d = est.gee.corrDim;
  std::vector<double> out = {static_cast<double>(k),
                             static_cast<double>(p),
                             static_cast<double>(est.shape->designColumns),
                             static_cast<double>(est.gee.corrType),
                             static_cast<double>(d),
                             est.results->scaleValue,
                             static_cast<double>(est.gee.sandwich),
                             correlation != nullptr && d > 0 ? 1.0 : 0.0,
                             static_cast<double>(est.spec->freeScaleCount)};
  // k + 1 values, because the scale follows the coefficients even when it is not a free parameter.
  out.insert(out.end(), est.estimates->parameters, est.estimates->parameters + k + 1);
  for (int32_t j = 0; j < p; ++j) out.push_back(static_cast<double>(est.spec->activeColumns[j]));
  // Tests the flag already written to the head, so the flag and the presence of the matrix cannot
  // differ.
  if (out[7] != 0.0) out.insert(out.end(), correlation, correlation + linalg::packed_size(d));
  return out;
}

core::Status preparePartition(FitState* state) {
  if (!estimation::prepareFitRecords(state)) return core::Status(CLUSTMSG_NOMEMORY);
  return core::Status::ok();
}

// Installs the driver's broadcast in this instance's records, runs the pass over the local rows
// and gives the sum over the worker slots. The records are overwritten on each call, so a pass
// depends on its own broadcast for these values and not on an earlier one.
core::Status runPartitionPass(FitState* state,
                              int32_t taskCode,
                              const double* broadcast,
                              int64_t size,
                              std::vector<double>* sums,
                              int32_t* status) {
  estimation::EstimationState& est = state->estimation;
  // The size is tested first because the lines below read the head by position.
  if (size < kBroadcastHead || est.shape == nullptr || est.estimates == nullptr) {
    return core::Status(CLUSTFIT_HOST_INVALID);
  }
  const auto k = static_cast<int32_t>(broadcast[0]);
  const auto p = static_cast<int32_t>(broadcast[1]);
  const auto d = static_cast<int32_t>(broadcast[4]);
  const bool hasCorrelation = broadcast[7] != 0.0;
  // With k = 3, p = 2 and d = 4 this is 9 + 4 + 2 = 15, and 25 with the 10 packed correlation
  // values.
  const int64_t want = kBroadcastHead + (k + 1) + p + (hasCorrelation ? linalg::packed_size(d) : 0);
  // The active columns are indexes into this instance's own design, so the design width must match
  // the driver's; the free-scale count must too, as it splits k below.
  if (k < 0 || p < 0 || d < 0 || size != want ||
      static_cast<int32_t>(broadcast[2]) != est.shape->designColumns ||
      static_cast<int32_t>(broadcast[8]) != est.spec->freeScaleCount) {
    return core::Status(CLUSTFIT_HOST_INVALID);
  }
  estimation::ModelShape& shape = *est.shape;
  estimation::ModelSpec& spec = *est.spec;
  const double* at = broadcast + kBroadcastHead;
  shape.parameterCount = k;
  // With k = 3 and one free scale parameter, 2 mean parameters remain.
  shape.meanParameterCount = k - spec.freeScaleCount;
  shape.parameterPackedSize = linalg::packed_size(k);
  estimation::EstimatesRecord& estimates = *est.estimates;
  // Room is made for k + 1 estimates and the column list before either is copied; at least one
  // column is requested, so p = 0 does not ask for an empty buffer.
  if (!estimation::ensureBuffer(state, estimates.parameters, estimates.parametersCapacity, k + 1) ||
      !estimation::ensureBuffer(
          state, spec.activeColumns, spec.activeColumnsCapacity, std::max(p, 1))) {
    return core::Status(CLUSTMSG_NOMEMORY);
  }
  std::memcpy(estimates.parameters, at, sizeof(double) * static_cast<size_t>(k + 1));
  at += k + 1;
  for (int32_t j = 0; j < p; ++j) {
    const auto column = static_cast<int32_t>(at[j]);
    // Workers gather design cells through these indexes, so one outside the design ends the call
    // before the pass is prepared.
    if (column < 0 || column >= shape.designColumns) return core::Status(CLUSTFIT_HOST_INVALID);
    spec.activeColumns[j] = column;
  }
  at += p;
  spec.activeCount = p;
  est.gee.corrType = static_cast<int32_t>(broadcast[3]);
  est.gee.corrDim = d;
  est.gee.sandwich = static_cast<int32_t>(broadcast[6]);
  est.results->scaleValue = broadcast[5];
  // Cleared on each call: otherwise a broadcast without a correlation would leave the previous
  // one's matrix in use.
  est.results->leverageFactor = nullptr;
  est.results->commonCorrelation = nullptr;
  if (hasCorrelation) {
    // This instance never runs the correlation estimators whose work buffer this is.
    const int64_t packed = linalg::packed_size(d);
    if (!estimation::ensureBuffer(
            state, est.gee.correlationWork, est.gee.correlationWorkCapacity, packed)) {
      return core::Status(CLUSTMSG_NOMEMORY);
    }
    // Copied into an instance buffer, so the results record does not point into the caller's
    // broadcast.
    std::memcpy(est.gee.correlationWork, at, sizeof(double) * static_cast<size_t>(packed));
    est.results->commonCorrelation = est.gee.correlationWork;
  }
  const auto code = static_cast<TaskCode>(taskCode);
  // Asked after the broadcast is installed, since the state passed in must already carry the new
  // k, p and d; a negative size marks a pass that has no flat form.
  const int64_t count = estimation::slotSumsSize(state, code);
  if (count < 0) return core::Status(CLUSTFIT_HOST_INVALID);
  // Preparation must come before the run, and a failure in either returns before `sums` is
  // touched.
  CLUSTFIT_RETURN_IF_ERROR(estimation::prepareTask(state, code));
  CLUSTFIT_RETURN_IF_ERROR(estimation::runLocalPass(state, status));
  sums->assign(static_cast<size_t>(count), 0.0);
  std::vector<double> slot(static_cast<size_t>(count));
  // Slots are added in index order, not in the order workers finish, which keeps the rounding of
  // the sums repeatable.
  for (int32_t i = 0; i < state->firstView.threadCount; ++i) {
    CLUSTFIT_RETURN_IF_ERROR(
        estimation::exportSlotSums(state, state->workerSlots[i], code, slot.data()));
    for (int64_t j = 0; j < count; ++j) (*sums)[static_cast<size_t>(j)] += slot[j];
  }
  return core::Status::ok();
}

core::Status installRelay(FitState* state, int32_t partitions, CfDistRelayFn relay, void* context) {
  if (partitions < 1 || relay == nullptr) return core::Status(CLUSTFIT_HOST_INVALID);
  // The record comes from the instance pool, so nothing here frees it. Installing again makes a
  // new record and points the state at that one.
  auto* made =
      static_cast<DriverRelay*>(host::allocateZeroed(state->instancePool, sizeof(DriverRelay)));
  if (made == nullptr) return core::Status(CLUSTMSG_NOMEMORY);
  made->relay = relay;
  made->context = context;
  made->partitions = partitions;
  made->hook.run = &relayPass;
  made->hook.context = made;
  // Set last, once the record is filled in; an early return leaves any relay installed before in
  // place.
  state->passRelay = &made->hook;
  return core::Status::ok();
}

}  // namespace clustfit::distributed
