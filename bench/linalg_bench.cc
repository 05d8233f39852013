// Linear-algebra timings: bk_factor + bk_solve (one vector) by order, and sweeping every pivot
// of a cross-product matrix by order, serially and in bands on the "qvepdl" thread group
// (through the test kernel, so the program needs no plug-in).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/parallel_sweep.h"
#include "engine/linalg/test_kernel_test_util.h"

namespace clustfit::linalg {
namespace {

// X'X + I for a random X of order n: positive definite, every pivot sweeps.
std::vector<double> crossProducts(int32_t n) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> a(static_cast<size_t>(packed_size(n)), 0.0);
  std::vector<double> row(n);
  for (int32_t r = 0; r < n + 10; ++r) {
    for (double& x : row) {
      x = uniform(rng);
    }
    for (int32_t i = 0; i < n; ++i) {
      double* packedRow = a.data() + packed_index(i, 0);
      for (int32_t j = 0; j <= i; ++j) {
        packedRow[j] += row[i] * row[j];
      }
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    a[packed_index(i, i)] += 1.0;
  }
  return a;
}

// Symmetric indefinite: alternating signs on the diagonal, small couplings.
std::vector<double> indefinite(int32_t n) {
  std::vector<double> a(static_cast<size_t>(packed_size(n)));
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      a[packed_index(i, j)] = i == j ? (i % 2 == 0 ? 4.0 : -3.0) : 1.0 / (1.0 + i + j);
    }
  }
  return a;
}

void BM_BunchKaufmanFactorSolve(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const std::vector<double> start = indefinite(n);
  std::vector<double> a(start.size());
  std::vector<int32_t> ipiv(n);
  std::vector<double> b(n);
  for (auto _ : state) {
    std::memcpy(a.data(), start.data(), start.size() * sizeof(double));
    for (int32_t i = 0; i < n; ++i) {
      b[i] = 1.0;
    }
    benchmark::DoNotOptimize(bk_factor(n, 1e-12, nullptr, a.data(), ipiv.data()));
    bk_solve(n, 1, 1, a.data(), b.data(), ipiv.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BunchKaufmanFactorSolve)->RangeMultiplier(2)->Range(4, 64);

// range(1): 0 serial, else the number of bands.
void BM_FullSweep(benchmark::State& state) {
  testing::FakeKernelScope scope;
  const int32_t n = static_cast<int32_t>(state.range(0));
  const int32_t bands = static_cast<int32_t>(state.range(1));
  const std::vector<double> start = crossProducts(n);
  std::vector<double> a(start.size());
  for (auto _ : state) {
    std::memcpy(a.data(), start.data(), start.size() * sizeof(double));
    ParallelSweepParams params{};
    params.order = n;
    params.matrix = a.data();
    params.requestedBands = bands;
    params.explicitBands = 1;
    ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
    if (sweep == nullptr) {
      state.SkipWithError("no sweep context");
      break;
    }
    for (int32_t k = 0; k < n; ++k) {
      parallel_sweep_pivot(sweep, k);
    }
    parallel_sweep_destroy(sweep);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FullSweep)
    ->ArgsProduct({{50, 100, 200, 400, 1000}, {0, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace clustfit::linalg

BENCHMARK_MAIN();
