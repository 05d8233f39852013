// The AVX and baseline variants of every dispatched routine compute the same results: exactly
// where no reduction is involved, to rounding where the order of additions differs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/linalg/bunch_kaufman.h"
#include "engine/linalg/cpu_dispatch.h"
#include "engine/linalg/matrices_test_util.h"
#include "engine/linalg/modified_cholesky.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/parallel_sweep.h"
#include "engine/linalg/products.h"
#include "engine/linalg/qr.h"
#include "engine/linalg/sweep.h"
#include "engine/linalg/sym_eigen_internal.h"
#include "engine/linalg/test_kernel_test_util.h"
#include "engine/linalg/vector_kernels.h"

namespace clustfit::linalg {
namespace {

using testing::Dense;

// Each test gives the AVX and the baseline variant of a routine equal input in separate buffers,
// then compares outputs and return codes. The comparison is by bytes where both must do the same
// arithmetic, and within kRounding, scaled by the largest element, where sums may be formed in
// another order. Later stages often take the factors of one variant for both calls, so that a
// difference can come only from the stage under test. The fixture skips everything on processors
// without AVX.
constexpr double kRounding = 1e-12;

class VariantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avxAvailable()) {
      // Skipping in SetUp also keeps the test body from running, where the first AVX instruction
      // would stop the process.
      GTEST_SKIP() << "the processor has no AVX";
    }
  }
  // googletest builds a new fixture for each test, so each one starts from the same seed and its
  // matrices do not depend on which other tests ran.
  std::mt19937_64 rng_{77};
};

// Stricter than ==: 0.0 and -0.0 count as different, and a NaN matches a NaN with the same bits.
// The size check comes first and keeps memcmp inside both arrays.
bool identical(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The default argument is evaluated at the call, so the trace names the caller's line and tells
// apart several comparisons in one test.
void expectClose(const std::vector<double>& a,
                 const std::vector<double>& b,
                 int line = __builtin_LINE()) {
  SCOPED_TRACE(line);
  ASSERT_EQ(a.size(), b.size());
  // If the largest element of a is 50, the tolerance is 5e-11; for elements below 1 it stays at
  // 1e-12.
  const double scale = std::max(1.0, testing::maxAbs(a));
  EXPECT_LE(testing::maxAbsDiff(a, b), kRounding * scale);
}

TEST_F(VariantsTest, Norm) {
  // The length 37 is not a multiple of 4, the number of doubles in an AVX register, so the last
  // element falls outside the full groups.
  const Dense x = testing::randomDense(1, 37, rng_);
  EXPECT_NEAR(vec_norm2_avx(37, 1, x.data()), vec_norm2_baseline(37, 1, x.data()), 1e-15);
  EXPECT_NEAR(vec_norm2_avx(12, 3, x.data()), vec_norm2_baseline(12, 3, x.data()), 1e-15);
}

TEST_F(VariantsTest, SweepsAreIdentical) {
  const int32_t n = 23;
  const std::vector<double> start = testing::toPacked(testing::randomSpd(n, 30.0, rng_), n);
  std::vector<double> a = start;
  std::vector<double> b = start;
  // Each variant has its own record of swept pivots as well as its own matrix; the records are
  // compared too. All n pivots are swept in turn, so a difference in an early step would carry
  // into the later ones.
  std::vector<char> sa(n, kNotSwept);
  std::vector<char> sb(n, kNotSwept);
  std::vector<double> work(n);
  for (int32_t k = 0; k < n; ++k) {
    sweep_pivot_avx(a.data(), k, n, sa.data(), work.data(), 0.0);
    sweep_pivot_baseline(b.data(), k, n, sb.data(), work.data(), 0.0);
  }
  EXPECT_EQ(sa, sb);
  EXPECT_TRUE(identical(a, b));

  // Installed before the first parallel_sweep_create and in place until the test ends, so both
  // sweeps are created, run and destroyed under the fake kernel.
  testing::FakeKernelScope scope;
  std::vector<double> c = start;
  std::vector<double> d = start;
  // The loop runs the whole create, sweep and destroy cycle once per variant. The comparison with
  // the AVX function selects the matrix, c for AVX and d for the baseline, so a third variant
  // would need a matrix of its own.
  for (auto* pivot : {&parallel_sweep_pivot_avx, &parallel_sweep_pivot_baseline}) {
    ParallelSweepParams params{};
    params.order = n;
    params.matrix = pivot == &parallel_sweep_pivot_avx ? c.data() : d.data();
    ParallelSweep* sweep = parallel_sweep_create(&params, nullptr);
    // Fatal, because the pivots below cannot run without a sweep object.
    ASSERT_NE(sweep, nullptr);
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_EQ(pivot(sweep, k), 0);
    }
    parallel_sweep_destroy(sweep);
  }
  // Compares the two parallel variants with each other only; the serial result in a plays no part.
  EXPECT_TRUE(identical(c, d));

  // One band task on rows 5..17 of a pivot-3 update.
  std::vector<double> mult(n);
  std::vector<double> pv(n);
  for (int32_t i = 0; i < n; ++i) {
    // Every fourth multiplier is 0, among them those at 8, 12 and 16 inside the band 5 to 17, so
    // zero and nonzero multipliers both occur there.
    mult[i] = i % 4 == 0 ? 0.0 : 0.1 * i;
    pv[i] = 1.0 - 0.05 * i;
  }
  std::vector<double> e = start;
  std::vector<double> f = start;
  // The two bands differ only in the matrix they point to; mult and pv are common input.
  SweepBand bandE{5, 17, n, 3, e.data(), mult.data(), pv.data()};
  SweepBand bandF{5, 17, n, 3, f.data(), mult.data(), pv.data()};
  sweep_band_update_avx(nullptr, &bandE);
  sweep_band_update_baseline(nullptr, &bandF);
  EXPECT_TRUE(identical(e, f));
  // Guards against an empty comparison: two updates that did nothing would also be identical.
  EXPECT_FALSE(identical(e, start));
}

TEST_F(VariantsTest, Products) {
  const int32_t n = 11;
  const int32_t m = 5;
  const std::vector<double> a = testing::toPacked(testing::randomSpd(n, 5.0, rng_), n);
  const Dense x = testing::randomDense(m, n, rng_);
  // Holds a packed triangle of order 5, that is 5 * 6 / 2 = 15 elements.
  std::vector<double> outA(static_cast<size_t>(packed_size(m)));
  std::vector<double> outB(outA.size());
  std::vector<double> work(n);
  packed_xtax_avx(a.data(), n, x.data(), m, outA.data(), work.data(), 0);
  packed_xtax_baseline(a.data(), n, x.data(), m, outB.data(), work.data(), 0);
  expectClose(outA, outB);
  EXPECT_NEAR(packed_quad_form_avx(x.data(), a.data(), n, 1),
              packed_quad_form_baseline(x.data(), a.data(), n, 1),
              kRounding);
  // The output buffers are used again without clearing. Elements this routine does not write still
  // hold the products that agreed above, so they cannot make the comparison fail.
  packed_row_quad_forms_avx(x.data(), a.data(), outA.data(), m, n, 0);
  packed_row_quad_forms_baseline(x.data(), a.data(), outB.data(), m, n, 0);
  expectClose(outA, outB);
}

TEST_F(VariantsTest, BunchKaufmanIsIdentical) {
  const int32_t n = 40;
  std::vector<double> lambda(n);
  // Gives 1, -2, 3, -4 up to -40, twenty eigenvalues of each sign. The matrix is strongly
  // indefinite, which is the case Bunch-Kaufman pivoting exists for.
  for (int32_t i = 0; i < n; ++i) {
    lambda[i] = i % 2 == 0 ? 1.0 + i : -1.0 - i;
  }
  const std::vector<double> start =
      testing::toPacked(testing::symmetricWithEigenvalues(lambda, rng_), n);
  std::vector<double> a = start;
  std::vector<double> b = start;
  std::vector<int32_t> pa(n);
  std::vector<int32_t> pb(n);
  BkInertia ia{};
  BkInertia ib{};
  EXPECT_EQ(bk_factor_avx(n, 0.0, &ia, a.data(), pa.data()),
            bk_factor_baseline(n, 0.0, &ib, b.data(), pb.data()));
  // The pivot choices must match exactly, since another pivot order would give a different, though
  // equally valid, factorization.
  EXPECT_EQ(pa, pb);
  EXPECT_TRUE(identical(a, b));
  // Compares the bytes of the whole struct, so both start from {}: a field that neither variant
  // set would otherwise differ by chance.
  EXPECT_EQ(std::memcmp(&ia, &ib, sizeof ia), 0);
}

TEST_F(VariantsTest, QrAndTriangularSolve) {
  const int32_t m = 9;
  const int32_t n = 9;
  const Dense start = testing::randomDense(m, n, rng_);
  Dense a = start;
  Dense b = start;
  // Two right-hand sides, all ones, stored by rows next to each other; the factorization updates
  // them along with the matrix.
  Dense ba(static_cast<size_t>(m) * 2, 1.0);
  Dense bb = ba;
  std::vector<double> qa(m);
  std::vector<double> qb(m);
  EXPECT_EQ(qr_factor_avx(m, n, 2, n, 2, 0.0, a.data(), ba.data(), qa.data()),
            qr_factor_baseline(m, n, 2, n, 2, 0.0, b.data(), bb.data(), qb.data()));
  expectClose(a, b);
  expectClose(ba, bb);
  std::vector<double> xa(2 * static_cast<size_t>(n));
  std::vector<double> xb(xa.size());
  // Both solvers read the AVX factors a, ba and qa, so a mismatch points to the solver and not to
  // the factorization before it.
  EXPECT_EQ(tri_solve_upper_avx(n, 2, n, 2, n, a.data(), ba.data(), xa.data(), qa.data()),
            tri_solve_upper_baseline(n, 2, n, 2, n, a.data(), ba.data(), xb.data(), qa.data()));
  expectClose(xa, xb);
  // Here each variant continues from its own factors and works in place. This has to come after
  // the solves, which still need the triangle in a.
  EXPECT_EQ(qr_form_q_avx(m, n, n, a.data(), qa.data()),
            qr_form_q_baseline(m, n, n, b.data(), qb.data()));
  expectClose(a, b);
}

TEST_F(VariantsTest, ModifiedCholesky) {
  const int32_t n = 14;
  std::vector<double> lambda(n);
  for (int32_t i = 0; i < n; ++i) {
    // Gives -1, 3, 4, -4, 6, 7 and so on: five of the 14 eigenvalues are negative. An ordinary
    // Cholesky factorization would break down on this matrix, so the modified steps are really
    // used.
    lambda[i] = i % 3 == 0 ? -1.0 - i : 2.0 + i;
  }
  const std::vector<double> start =
      testing::toPacked(testing::symmetricWithEigenvalues(lambda, rng_), n);
  std::vector<double> a = start;
  std::vector<double> b = start;
  std::vector<int32_t> pa(n);
  std::vector<int32_t> pb(n);
  std::vector<double> ea(n);
  std::vector<double> eb(n);
  std::vector<double> work(n);
  EXPECT_NEAR(mchol_factor_avx(n, pa.data(), -1.0, -1.0, a.data(), ea.data(), work.data()),
              mchol_factor_baseline(n, pb.data(), -1.0, -1.0, b.data(), eb.data(), work.data()),
              kRounding);
  // If the pivot orders differed, the factors compared next would belong to differently permuted
  // matrices.
  EXPECT_EQ(pa, pb);
  expectClose(a, b);
  expectClose(ea, eb);
  const Dense rhs = testing::randomDense(n, 3, rng_);
  std::vector<double> xa(3 * static_cast<size_t>(n));
  std::vector<double> xb(xa.size());
  // Both solves share the AVX factor, its pivots and the right-hand sides, which limits the
  // comparison to the solver.
  EXPECT_EQ(
      tri_solve_lower_packed_avx(n, 3, 3, n, pa.data(), a.data(), rhs.data(), xa.data(), nullptr),
      tri_solve_lower_packed_baseline(
          n, 3, 3, n, pa.data(), a.data(), rhs.data(), xb.data(), nullptr));
  expectClose(xa, xb);
}

TEST_F(VariantsTest, EigenStages) {
  const int32_t n = 18;
  std::vector<double> lambda(n);
  for (int32_t i = 0; i < n; ++i) {
    // Indexes 4 to 17 give -2.0 to 4.5 in steps of 0.5, all distinct, so the cluster at 10 stands
    // 5.5 above its nearest neighbour.
    lambda[i] = i < 4 ? 10.0 : 0.5 * i - 4.0;  // a leading cluster of four
  }
  // Householder vectors of a clustered spectrum are set by rounding noise, so the reduction is
  // compared on distinct eigenvalues and the later stages share one reduction.
  Dense generic = testing::randomDense(n, n, rng_);
  // Makes the random matrix symmetric by copying the lower triangle onto the upper one.
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      generic[j * n + i] = generic[i * n + j];
    }
  }
  std::vector<double> ga = testing::toPacked(generic, n);
  std::vector<double> gb = ga;
  std::vector<double> d(n), e(n), e2(n), db(n), eb(n), e2b(n);
  tridiag_reduce_avx(n, ga.data(), d.data(), e.data(), e2.data());
  tridiag_reduce_baseline(n, gb.data(), db.data(), eb.data(), e2b.data());
  // The reduced matrices themselves are compared as well, since they now hold the Householder
  // vectors that the back-transformation reads.
  expectClose(ga, gb);
  expectClose(d, db);
  expectClose(e, eb);
  expectClose(e2, e2b);

  std::vector<double> a = testing::toPacked(testing::symmetricWithEigenvalues(lambda, rng_), n);
  // Overwrites d, e and e2, which held the reduction of the generic matrix. The later stages all
  // belong to the clustered matrix, and a must stay as it is now until the back-transformations
  // are done.
  tridiag_reduce(n, a.data(), d.data(), e.data(), e2.data());

  std::vector<double> w(n);
  std::vector<int32_t> tags(n);
  std::vector<double> r1(n);
  // The QL stage has no variants and runs once. Failure is fatal, as the next stages depend on its
  // w and tags and on the splits it marks in e2.
  ASSERT_EQ(tridiag_ql_values(n, d.data(), e.data(), e2.data(), w.data(), tags.data(), r1.data()),
            0);
  std::vector<double> za(static_cast<size_t>(n) * n);
  std::vector<double> zb(za.size());
  // Room for the five n-vectors of inverse iteration; the cluster step below uses the first four
  // again as its 4n work block.
  std::vector<double> scratch(5 * static_cast<size_t>(n));
  double* rv = scratch.data();
  // The two calls share rv, which works because neither needs what the other left there. The
  // returned acceptance codes must agree too.
  EXPECT_EQ(tridiag_inverse_iteration_avx(n,
                                          d.data(),
                                          e.data(),
                                          e2.data(),
                                          n,
                                          w.data(),
                                          tags.data(),
                                          za.data(),
                                          rv,
                                          rv + n,
                                          rv + 2 * n,
                                          rv + 3 * n,
                                          rv + 4 * n),
            tridiag_inverse_iteration_baseline(n,
                                               d.data(),
                                               e.data(),
                                               e2.data(),
                                               n,
                                               w.data(),
                                               tags.data(),
                                               zb.data(),
                                               rv,
                                               rv + n,
                                               rv + 2 * n,
                                               rv + 3 * n,
                                               rv + 4 * n));
  expectClose(za, zb);
  // Both sets go back through the same Householder data. As in sym_eigen, this comes before the
  // clusters are orthonormalized and the signs are set.
  tridiag_back_transform(n, a.data(), n, za.data());
  tridiag_back_transform(n, a.data(), n, zb.data());
  EXPECT_EQ(
      eigvec_cluster_orthonormalize_avx(n, d.data(), e.data(), n, w.data(), za.data(), rv),
      eigvec_cluster_orthonormalize_baseline(n, d.data(), e.data(), n, w.data(), zb.data(), rv));
  eigvec_sign_normalize_avx(n, n, za.data());
  eigvec_sign_normalize_baseline(n, n, zb.data());
  // The cluster's basis is chosen by pivoting on equal norms, so last-bit differences may pick
  // another basis of the same span: compare the projector onto the span there.
  const int32_t cluster = 4;
  std::vector<double> spanA(static_cast<size_t>(n) * n, 0.0);
  std::vector<double> spanB(spanA.size(), 0.0);
  for (int32_t r = 0; r < cluster; ++r) {
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        // Adds up the outer products of the four vectors. The sum depends on the span alone: (1,
        // 0), (0, 1) and (h, h), (h, -h) with h * h = 0.5 both give the 2 x 2 identity, so neither
        // the basis nor the signs matter.
        spanA[i * n + j] += za[r * n + i] * za[r * n + j];
        spanB[i * n + j] += zb[r * n + i] * zb[r * n + j];
      }
    }
  }
  expectClose(spanA, spanB);
  // Rows 4 to 17, from element 4 * 18 = 72 on, belong to distinct eigenvalues. Their vectors are
  // unique up to the sign, which eigvec_sign_normalize has settled, so they can be compared
  // element by element.
  expectClose(std::vector<double>(za.begin() + cluster * n, za.end()),
              std::vector<double>(zb.begin() + cluster * n, zb.end()));
}

}  // namespace
}  // namespace clustfit::linalg
