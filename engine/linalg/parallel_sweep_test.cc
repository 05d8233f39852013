// Parallel sweep context: band layout, serial/banded equality, aliasing, and clean failure.
#include "engine/linalg/parallel_sweep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/linalg/matrices_test_util.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/sweep.h"
#include "engine/linalg/test_kernel_test_util.h"

namespace clustfit::linalg {
namespace {

using testing::FakeKernel;
using testing::FakeKernelScope;

// The address of a static int stands in as a non-null journal handle. No CfJournal object lies
// behind it, so it is fit only for code that passes the pointer on without reading through it.
CfJournal* fakeJournal() {
  static int journal = 0;
  return reinterpret_cast<CfJournal*>(&journal);
}

// Builds the identity as a packed lower triangle by rows; order 3 gives {1, 0, 1, 0, 0, 1}.
// Sweeping every pivot of an identity gives the identity back, which lets tests compare results
// exactly.
std::vector<double> identityPacked(int32_t n) {
  std::vector<double> a(static_cast<size_t>(packed_size(n)), 0.0);
  for (int32_t i = 0; i < n; ++i) {
    a[packed_index(i, i)] = 1.0;
  }
  return a;
}

// Each case sits at or next to a threshold. Without explicitBands the order decides: 199 runs
// serially, 200 and 399 get two bands, 400 and 999 get four, and only at 1000 does the requested
// count apply, where a request of 0 means serial. With explicitBands the request is taken at any
// order, so order 50 gets its two bands and order 300 with 0 stays serial.
TEST(ParallelSweep, BandCountFollowsOrder) {
  FakeKernelScope scope;
  struct Case {
    int32_t order;
    uint8_t explicitBands;
    int32_t requested;
    int32_t bands;
  };
  for (const Case& c : {Case{199, 0, 3, 0},
                        Case{200, 0, 3, 2},
                        Case{399, 0, 3, 2},
                        Case{400, 0, 3, 4},
                        Case{999, 0, 3, 4},
                        Case{1000, 0, 3, 3},
                        Case{1000, 0, 0, 0},
                        Case{50, 1, 2, 2},
                        Case{300, 1, 0, 0}}) {
    SCOPED_TRACE(c.order);
    std::vector<double> a = identityPacked(c.order);
    ParallelSweepParams params{};
    params.order = c.order;
    params.requestedBands = c.requested;
    params.matrix = a.data();
    params.explicitBands = c.explicitBands;
    // The load counter runs on across the cases, so each case compares the difference and not the
    // total.
    const int64_t loadsBefore = scope.kernel().extensionLoads();
    ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
    ASSERT_NE(sweep, nullptr);
    EXPECT_EQ(sweep->context->bandCount, c.bands);
    // A banded context loads the thread extension exactly once and holds a group; a serial one
    // must do neither, so small problems never depend on the extension.
    EXPECT_EQ(scope.kernel().extensionLoads() - loadsBefore, c.bands > 0 ? 1 : 0);
    EXPECT_EQ(sweep->context->group != nullptr, c.bands > 0);
    parallel_sweep_destroy(sweep);
  }
  EXPECT_EQ(scope.kernel().liveBlocks(), 0);
  EXPECT_EQ(scope.kernel().livePools(), 0);
}

// Packed row i holds i + 1 values, so equal row counts would give the last band most of the work.
// Cutting at n*sqrt(i/4) evens out the elements instead: for order 1000 the rows before 500, 707
// and 866 hold 125250, 250278 and 375411 of the 500500 values. The ends are truncated: for order 3
// the products 1.5, 2.12 and 2.60 become 1, 2 and 2.
TEST(ParallelSweep, BandBoundariesBySquareRootRule) {
  int32_t ends[4];
  sweep_band_ends(3, 4, ends);
  EXPECT_EQ(std::vector<int32_t>(ends, ends + 4), (std::vector<int32_t>{1, 2, 2, 3}));
  sweep_band_ends(1000, 4, ends);
  // n*sqrt(i/4): 500, 707, 866, then n.
  EXPECT_EQ(std::vector<int32_t>(ends, ends + 4), (std::vector<int32_t>{500, 707, 866, 1000}));

  // The same order 3 layout is now checked through a real context. Each band starts where the one
  // before it ends, so band 2 covers rows 2 to 2 and has no work, yet it must still take part in
  // every pivot without stalling or changing the matrix.
  FakeKernelScope scope;
  std::vector<double> a = identityPacked(3);
  ParallelSweepParams params{};
  params.order = 3;
  params.requestedBands = 4;
  params.explicitBands = 1;
  params.matrix = a.data();
  ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
  ASSERT_NE(sweep, nullptr);
  const int32_t first[4] = {0, 1, 2, 2};
  for (int32_t b = 0; b < 4; ++b) {
    EXPECT_EQ(sweep->context->bands[b].firstRow, first[b]);
  }
  EXPECT_EQ(sweep->context->bands[0].endRow, 1);
  EXPECT_EQ(sweep->context->bands[1].endRow, 2);
  EXPECT_EQ(sweep->context->bands[2].endRow, 2);
  EXPECT_EQ(sweep->context->bands[3].endRow, 3);
  // Sweeping through four bands, one of them empty, still inverts the identity.
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(parallel_sweep_pivot(sweep, k), 0);
  }
  EXPECT_EQ(a, identityPacked(3));
  parallel_sweep_destroy(sweep);
}

// The status array starts out marked as swept, and creation must clear it. A stale mark would
// matter because a pivot call on a swept index undoes the sweep instead of performing it. The
// pointer check shows that the context works directly in the caller's array, so that array must
// outlive the context.
TEST(ParallelSweep, CreationResetsCallerStatus) {
  FakeKernelScope scope;
  std::vector<double> a = identityPacked(4);
  std::vector<char> status(4, kSwept);
  ParallelSweepParams params{};
  params.order = 4;
  params.matrix = a.data();
  params.status = status.data();
  ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(std::string(status.begin(), status.end()), "0000");
  EXPECT_EQ(sweep->context->status, status.data());
  parallel_sweep_destroy(sweep);
}

// Sweeps every pivot in index order and returns the final matrix.
std::vector<double> sweepAll(const std::vector<double>& start,
                             int32_t n,
                             uint8_t explicitBands,
                             int32_t requested,
                             std::vector<char>& status) {
  // The sweep runs in place on this copy, so start stays unchanged for the next run and the result
  // is simply what a holds after the last pivot.
  std::vector<double> a = start;
  ParallelSweepParams params{};
  params.order = n;
  params.matrix = a.data();
  params.explicitBands = explicitBands;
  params.requestedBands = requested;
  params.status = status.data();
  ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
  // A fatal ASSERT can't be used in a function that returns a value, so the failure is recorded
  // here and the null case returns the unswept copy by hand.
  EXPECT_NE(sweep, nullptr);
  if (sweep == nullptr) {
    return a;
  }
  for (int32_t k = 0; k < n; ++k) {
    EXPECT_EQ(parallel_sweep_pivot(sweep, k), 0);
  }
  parallel_sweep_destroy(sweep);
  return a;
}

// With automatic banding the three orders use 2, 4 and 3 bands. The comparison is by memcmp, so a
// difference in the last bit or in the sign of a zero fails: splitting the rows may change who
// computes an element but not the arithmetic that produces it.
TEST(ParallelSweep, BandedResultIsBitIdenticalToSerial) {
  FakeKernelScope scope;
  std::mt19937_64 rng(3);
  for (int32_t n : {200, 400, 1000}) {
    SCOPED_TRACE(n);
    // A cross-product matrix: positive definite and cheap to build at order 1000.
    const testing::Dense x = testing::randomDense(n + 20, n, rng);
    // Only the lower triangle of X'X is accumulated, one row of X at a time. X has 20 more rows
    // than columns, which keeps the random columns independent and every pivot well above its
    // tolerance.
    std::vector<double> start(static_cast<size_t>(packed_size(n)), 0.0);
    for (int32_t r = 0; r < n + 20; ++r) {
      const double* row = x.data() + static_cast<size_t>(r) * n;
      for (int32_t i = 0; i < n; ++i) {
        double* packedRow = start.data() + packed_index(i, 0);
        for (int32_t j = 0; j <= i; ++j) {
          packedRow[j] += row[i] * row[j];
        }
      }
    }
    std::vector<char> serialStatus(n);
    std::vector<char> bandedStatus(n);
    const std::vector<double> serial = sweepAll(start, n, /*explicitBands=*/1, 0, serialStatus);
    const std::vector<double> banded = sweepAll(start, n, /*explicitBands=*/0, 3, bandedStatus);
    EXPECT_EQ(serialStatus, bandedStatus);
    EXPECT_EQ(std::memcmp(serial.data(), banded.data(), serial.size() * sizeof(double)), 0);
    if (n == 200) {
      // The serial context matches the single-pivot sweep with the context's tolerances.
      std::vector<double> single = start;
      std::vector<char> status(n, kNotSwept);
      std::vector<double> work(n);
      for (int32_t k = 0; k < n; ++k) {
        // The tolerance comes from the diagonal of start, not of single, because earlier pivots
        // have already changed the diagonal being swept. The context fixes its tolerances at
        // creation in the same way, and bitwise agreement depends on it.
        sweep_pivot(single.data(),
                    k,
                    n,
                    status.data(),
                    work.data(),
                    kDefaultSweepTolerance * start[packed_index(k, k)]);
      }
      EXPECT_EQ(status, serialStatus);
      EXPECT_EQ(std::memcmp(single.data(), serial.data(), single.size() * sizeof(double)), 0);
    }
  }
  EXPECT_EQ(scope.kernel().liveBlocks(), 0);
}

// A column that repeats an earlier one has nothing left on its diagonal but rounding error once
// the earlier one is swept, so its pivot must be refused. For n = 6 column 4 repeats column 2; for
// n = 250 column 248 repeats column 83. The two orders cover the serial path and the two-band
// path.
TEST(ParallelSweep, DuplicatedColumnLeavesItsPivotUnswept) {
  FakeKernelScope scope;
  std::mt19937_64 rng(17);
  for (int32_t n : {6, 250}) {
    SCOPED_TRACE(n);
    const int32_t rows = n + 30;
    testing::Dense x = testing::randomDense(rows, n, rng);
    const int32_t copy = n - 2;
    const int32_t source = n / 3;
    for (int32_t r = 0; r < rows; ++r) {
      x[static_cast<size_t>(r) * n + copy] = x[static_cast<size_t>(r) * n + source];
    }
    const testing::Dense cross = testing::multiply(testing::transpose(x, rows, n), x, n, rows, n);
    std::vector<char> status(n);
    sweepAll(testing::toPacked(cross, n), n, 0, 2, status);
    // The last index, n - 1, comes after the refused pivot and must still be swept, so a refusal
    // can't stop or spoil later pivots.
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_EQ(status[k], k == copy ? kNotSwept : kSwept) << k;
    }
  }
}

TEST(ParallelSweep, PivotBelowToleranceIsSkipped) {
  FakeKernelScope scope;
  // Pivot 1 falls to 1e-12 after pivot 0 is swept: below 1e-9 * its starting diagonal.
  std::vector<double> a = {1.0, 1.0, 1.0 + 1e-12};
  std::vector<double> original = a;
  ParallelSweepParams params{};
  params.order = 2;
  params.matrix = a.data();
  ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(parallel_sweep_pivot(sweep, 0), 0);
  // This snapshot is compared exactly after the refused pivot: a skip must return 0 like a normal
  // sweep and leave the matrix untouched.
  const std::vector<double> afterFirst = a;
  EXPECT_EQ(parallel_sweep_pivot(sweep, 1), 0);
  EXPECT_EQ(sweep->context->status[1], kNotSwept);
  EXPECT_EQ(a, afterFirst);
  // Un-sweeping pivot 0 (tolerance 0) restores the start.
  EXPECT_EQ(parallel_sweep_pivot(sweep, 0), 0);
  EXPECT_EQ(sweep->context->status[0], kNotSwept);
  EXPECT_NEAR(a[2], original[2], 1e-15);
  parallel_sweep_destroy(sweep);
}

// Lets creation make only the given number of allocations, for each mix of own or caller's pool
// and with or without a matrix copy. At most eight are needed, so the limits 0 to 11 stop creation
// at every step and also let it succeed.
TEST(ParallelSweep, EveryAllocationFailureLeavesNothingAllocated) {
  FakeKernelScope scope;
  FakeKernel& kernel = scope.kernel();
  const uint32_t options[3] = {0, 0, 0};
  for (bool ownPool : {true, false}) {
    for (bool copy : {false, true}) {
      for (int64_t allowed = 0; allowed < 12; ++allowed) {
        SCOPED_TRACE(::testing::Message()
                     << "own " << ownPool << " copy " << copy << " allowed " << allowed);
        std::vector<double> a = identityPacked(260);
        // A caller's pool is created before the limit is set, so its own allocation doesn't count
        // against it.
        CfPool* pool = ownPool ? nullptr : kernel.table()->createPool(options, nullptr, nullptr);
        ParallelSweepParams params{};
        params.order = 260;
        params.matrix = a.data();
        params.requestedBands = 2;
        params.pool = pool;
        params.copyMatrix = copy ? 1 : 0;
        kernel.takeReports();
        kernel.failAllocationsAfter(allowed);
        ParallelSweep* sweep = parallel_sweep_create(&params, fakeJournal());
        kernel.failAllocationsAfter(-1);
        const std::vector<testing::FakeKernel::Report> reports = kernel.takeReports();
        // Allocations: [own pool], handle, context, multipliers, status, [copy], tolerances, bands.
        const int64_t first = ownPool ? 1 : 0;
        // Only a failed handle or context allocation is reported. With an own pool those are
        // limits 1 and 2; limit 0, where the pool itself fails, and failures in the later arrays
        // return null without a report.
        const bool recordFailed = allowed >= first && allowed < first + 2;
        const int64_t needed = first + 6 + (copy ? 1 : 0);
        EXPECT_EQ(sweep != nullptr, allowed >= needed);
        ASSERT_EQ(reports.size(), recordFailed ? 1u : 0u);
        if (recordFailed) {
          EXPECT_EQ(reports[0].severity, CLUSTFIT_SEVERITY_ERROR);
          EXPECT_EQ(reports[0].code, CLUSTFIT_HOST_NO_MEMORY);
        }
        if (sweep != nullptr) {
          EXPECT_EQ(parallel_sweep_pivot(sweep, 0), 0);
          parallel_sweep_destroy(sweep);
        }
        // The caller keeps ownership of a pool it passes in, whether creation succeeded or not, so
        // the test releases it before counting live blocks and pools.
        if (pool != nullptr) {
          kernel.table()->release(pool);
        }
        EXPECT_EQ(kernel.liveBlocks(), 0);
        EXPECT_EQ(kernel.livePools(), 0);
      }
    }
  }
}

// Order 300 calls for bands, so the thread group is required. When its extension can't be loaded,
// creation returns null instead of falling back to a serial sweep, and gives back everything it
// had taken.
TEST(ParallelSweep, MissingThreadGroupGivesNone) {
  FakeKernelScope scope;
  scope.kernel().failExtensionLoads(true);
  std::vector<double> a = identityPacked(300);
  ParallelSweepParams params{};
  params.order = 300;
  params.matrix = a.data();
  EXPECT_EQ(parallel_sweep_create(&params, nullptr), nullptr);
  EXPECT_EQ(scope.kernel().liveBlocks(), 0);
  EXPECT_EQ(scope.kernel().livePools(), 0);
}

}  // namespace
}  // namespace clustfit::linalg
