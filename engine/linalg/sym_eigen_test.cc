// Symmetric eigendecomposition against LAPACK dsyev: eigenvalues, residuals, orthonormality,
// the sign convention, the bisection fallback and the argument checks.
#include "engine/linalg/sym_eigen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/linalg/matrices_test_util.h"
#include "engine/linalg/packed.h"
#include "engine/linalg/sym_eigen_internal.h"

namespace clustfit::linalg {
namespace {

using testing::Dense;

// Each test packs a dense matrix, runs sym_eigen through decompose and judges the returned code,
// eigenvalues and row-wise eigenvectors against the untouched dense input or against known
// answers. The broad check builds its matrices by kind and size and tests residuals, ordering,
// signs and orthonormality for the full set of vectors. Further tests pin exact small cases, a
// partial vector count and the rejected arguments. The last test bypasses sym_eigen and calls the
// stages one by one, so that bisection runs even though QL succeeds.
struct Decomposition {
  int32_t code;
  std::vector<double> w;
  Dense z;  // m rows of n
};

// Works on a packed copy because sym_eigen destroys its matrix; the caller can go on using the
// dense a for residuals or for another call. For m = 0 it passes a null Z, which sym_eigen accepts
// only in that case.
Decomposition decompose(const Dense& a, int32_t n, int32_t m) {
  std::vector<double> p = testing::toPacked(a, n);
  Decomposition out{0, std::vector<double>(n), Dense(static_cast<size_t>(m) * n)};
  std::vector<double> work(9 * static_cast<size_t>(n));
  out.code = sym_eigen(n, p.data(), out.w.data(), m, m > 0 ? out.z.data() : nullptr, work.data());
  return out;
}

// Eigenvalue sets with single, split, clustered and zero spectra.
Dense testMatrix(const std::string& kind, int32_t n, std::mt19937_64& rng) {
  if (kind == "random") {
    Dense a = testing::randomDense(n, n, rng);
    // Copies the lower triangle onto the upper one, since the random matrix is not symmetric by
    // itself and the residual check later reads all of a.
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < i; ++j) {
        a[j * n + i] = a[i * n + j];
      }
    }
    return a;
  }
  if (kind == "clustered") {
    std::vector<double> lambda(n);
    // For n = 5, n / 2 is 2 and the set is 2, 2, -3, -4, -5. A value repeats only from n = 4 on; n
    // = 1 gives just -1.
    for (int32_t i = 0; i < n; ++i) {
      lambda[i] = i < n / 2 ? 2.0 : -1.0 - i;  // half of the spectrum is one repeated value
    }
    return testing::symmetricWithEigenvalues(lambda, rng);
  }
  // From here on the matrix starts as all zeros, and any kind other than the block diagonal one
  // leaves it so, including a misspelt name.
  Dense a(static_cast<size_t>(n) * n, 0.0);
  if (kind == "block diagonal") {
    // Independent 3 x 3 blocks: the tridiagonal form splits.
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        // Integer division puts rows 0 to 2 in block 0, rows 3 to 5 in block 1 and so on. With n =
        // 5 the last block is only 2 x 2. The off-diagonal value depends on i + j alone, which
        // keeps the matrix symmetric: elements (3,4) and (4,3) are both 1/8.
        if (i / 3 == j / 3) {
          a[i * n + j] = i == j ? 2.0 + i : 1.0 / (1.0 + i + j);
        }
      }
    }
  }
  return a;  // "zero"
}

// Asks for all n vectors and measures them against the dense matrix, not against LAPACK's vectors,
// because signs and the basis of a repeated eigenvalue are free. Eigenvalues are compared position
// by position, so the reference must be in descending order too. The scale is at least 1, which
// leaves the zero matrix a usable absolute tolerance.
void checkAgainstLapack(const Dense& a, int32_t n) {
  const std::vector<double> reference = testing::lapackEigenvalues(a, n);
  const double scale = std::max(1.0, testing::maxAbs(reference));
  const int32_t m = n;
  const Decomposition d = decompose(a, n, m);
  // Zero and negative codes are successes, for instance -1 for the bisection fallback or -10 for a
  // weaker vector; the failures 97, 98 and 99 are positive.
  EXPECT_LE(d.code, 0);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_NEAR(d.w[i], reference[i], 1e-10 * scale) << i;
    // No tolerance here: repeated values may be equal, but the order may never be reversed.
    if (i > 0) {
      EXPECT_GE(d.w[i - 1], d.w[i]);
    }
  }
  for (int32_t r = 0; r < m; ++r) {
    const double* v = d.z.data() + static_cast<size_t>(r) * n;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      double av = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        av += a[i * n + j] * v[j];
      }
      EXPECT_NEAR(av, d.w[r] * v[i], 1e-10 * scale) << "residual " << r << "," << i;
      sum += v[i];
    }
    // A sum near 0 says nothing about the sign, as the convention then goes by the largest
    // element. The vector (h, -h) of the 2 x 2 swap matrix is such a case.
    if (std::fabs(sum) >= 1.053671212772351e-8) {
      EXPECT_GT(sum, 0.0) << "sign of vector " << r;
    }
    // Covers each pair once and, at s == r, the unit length. The residuals alone would not notice
    // two equal vectors returned for a repeated eigenvalue.
    for (int32_t s = 0; s <= r; ++s) {
      const double* u = d.z.data() + static_cast<size_t>(s) * n;
      double dot = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        dot += u[i] * v[i];
      }
      EXPECT_NEAR(dot, r == s ? 1.0 : 0.0, 1e-10) << r << "," << s;
    }
  }
}

TEST(SymEigen, AgreesWithLapack) {
  // One generator feeds all the cases in turn, so adding, removing or reordering a kind or size
  // changes the random matrices that come after it.
  std::mt19937_64 rng(31);
  for (const char* kind : {"random", "clustered", "block diagonal", "zero"}) {
    for (int32_t n : {1, 2, 3, 5, 9, 24, 70}) {
      SCOPED_TRACE(::testing::Message() << kind << " n=" << n);
      checkAgainstLapack(testMatrix(kind, n, rng), n);
    }
  }
}

TEST(SymEigen, LeadingVectorsOnly) {
  std::mt19937_64 rng(4);
  const int32_t n = 12;
  const Dense a = testMatrix("random", n, rng);
  const Decomposition all = decompose(a, n, n);
  const Decomposition lead = decompose(a, n, 3);
  // Exact equality holds because sym_eigen reads m only after the eigenvalues are complete, so
  // both runs do the same arithmetic up to that point.
  EXPECT_EQ(lead.w, all.w);
  // Rows are n long in both results, so the first 3 * 12 = 36 elements are the same three vectors.
  for (int32_t i = 0; i < 3 * n; ++i) {
    EXPECT_NEAR(lead.z[i], all.z[i], 1e-12);
  }
  const Decomposition none = decompose(a, n, 0);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.w, all.w);
}

TEST(SymEigen, CannedDecompositions) {
  // For order 1 the vector could be 1 or -1; the positive-sum rule leaves 1, whatever the sign of
  // the eigenvalue.
  const Decomposition one = decompose({-2.5}, 1, 1);
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.w[0], -2.5);
  EXPECT_EQ(one.z[0], 1.0);

  // The diagonal 1, 3, 2 comes back sorted as 3, 2, 1, so the rows are the unit vectors of columns
  // 1, 2 and 0.
  const Decomposition diag = decompose({1, 0, 0, 0, 3, 0, 0, 0, 2}, 3, 3);
  EXPECT_EQ(diag.w, (std::vector<double>{3.0, 2.0, 1.0}));
  EXPECT_EQ(diag.z, (Dense{0, 1, 0, 0, 0, 1, 1, 0, 0}));

  const Decomposition swap = decompose({0, 1, 1, 0}, 2, 2);
  EXPECT_NEAR(swap.w[0], 1.0, 1e-15);
  EXPECT_NEAR(swap.w[1], -1.0, 1e-15);
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(swap.z[0], h, 1e-15);
  EXPECT_NEAR(swap.z[1], h, 1e-15);
  // This vector sums to about 0 and its two elements have the same magnitude, so the expectation
  // also fixes which of them is the positive one.
  EXPECT_NEAR(swap.z[2], h, 1e-15);
  EXPECT_NEAR(swap.z[3], -h, 1e-15);
}

TEST(SymEigen, InvalidArgumentsWriteNothing) {
  std::vector<double> a = {1.0, 0.0, 1.0};
  std::vector<double> w = {7.0, 7.0};
  std::vector<double> z(6, 7.0);
  std::vector<double> work(18);
  // The calls cover, in order, m > n, n < 1, m < 0, a missing Z with m > 0 and a missing work
  // block. The preset 7.0 values would show a write made before the check.
  EXPECT_EQ(sym_eigen(2, a.data(), w.data(), 3, z.data(), work.data()), kEigenInvalidArguments);
  EXPECT_EQ(sym_eigen(0, a.data(), w.data(), 0, nullptr, work.data()), kEigenInvalidArguments);
  EXPECT_EQ(sym_eigen(2, a.data(), w.data(), -1, nullptr, work.data()), kEigenInvalidArguments);
  EXPECT_EQ(sym_eigen(2, a.data(), w.data(), 1, nullptr, work.data()), kEigenInvalidArguments);
  EXPECT_EQ(sym_eigen(2, a.data(), w.data(), 0, nullptr, nullptr), kEigenInvalidArguments);
  EXPECT_EQ(w, (std::vector<double>{7.0, 7.0}));
  EXPECT_EQ(a, (std::vector<double>{1.0, 0.0, 1.0}));
}

// The fallback stage on its own: bisection of the reduced tridiagonal matrix gives the same
// eigenvalues as the QL stage, for all of them and for the leading few.
TEST(SymEigen, BisectionAgreesWithQl) {
  std::mt19937_64 rng(8);
  for (const char* kind : {"random", "clustered", "block diagonal"}) {
    const int32_t n = 15;
    SCOPED_TRACE(kind);
    std::vector<double> p = testing::toPacked(testMatrix(kind, n, rng), n);
    std::vector<double> d(n), e(n), e2(n), r1(n), rv4(n), rv5(n);
    tridiag_reduce(n, p.data(), d.data(), e.data(), e2.data());
    // Both eigenvalue stages zero e2 at the splits they find and set e2[0], so each run needs its
    // own copy of the reduced e2; d and e are only read.
    std::vector<double> e2Copy = e2;
    std::vector<double> ql(n);
    std::vector<int32_t> qlTags(n);
    ASSERT_EQ(tridiag_ql_values(
                  n, d.data(), e.data(), e2Copy.data(), ql.data(), qlTags.data(), r1.data()),
              0);
    const double scale = std::max(1.0, testing::maxAbs(ql));
    // In the clustered case 15 / 2 = 7 values equal 2, so a count of 4 cuts through a run of equal
    // eigenvalues and must still yield exactly 4.
    for (int32_t count : {n, 4}) {
      std::vector<double> e2Bisect = e2;
      std::vector<double> w(n);
      std::vector<int32_t> tags(n);
      ASSERT_EQ(tridiag_bisect_values(n,
                                      d.data(),
                                      e.data(),
                                      e2Bisect.data(),
                                      count,
                                      0.0,
                                      w.data(),
                                      tags.data(),
                                      rv4.data(),
                                      rv5.data()),
                count);
      EXPECT_EQ(e2Bisect[0], 2.0);
      for (int32_t i = 0; i < count; ++i) {
        EXPECT_NEAR(w[i], ql[i], 1e-12 * scale) << count << ": " << i;
      }
      // Needs the complete set, and a spectrum without planned repeats, since a repeated
      // eigenvalue has no unique vectors to compare. Each call pairs the values with the tags and
      // e2 of the same stage, because tags number the blocks between that stage's splits.
      if (count == n && std::string(kind) == "random") {
        // The vectors found from either stage's values, tags and splits agree.
        std::vector<double> zQl(static_cast<size_t>(n) * n);
        std::vector<double> zBisect(zQl.size());
        std::vector<double> scratch(5 * static_cast<size_t>(n));
        double* rv = scratch.data();
        tridiag_inverse_iteration(n,
                                  d.data(),
                                  e.data(),
                                  e2Copy.data(),
                                  n,
                                  ql.data(),
                                  qlTags.data(),
                                  zQl.data(),
                                  rv,
                                  rv + n,
                                  rv + 2 * n,
                                  rv + 3 * n,
                                  rv + 4 * n);
        tridiag_inverse_iteration(n,
                                  d.data(),
                                  e.data(),
                                  e2Bisect.data(),
                                  n,
                                  w.data(),
                                  tags.data(),
                                  zBisect.data(),
                                  rv,
                                  rv + n,
                                  rv + 2 * n,
                                  rv + 3 * n,
                                  rv + 4 * n);
        // Without this step two correct results could differ by a factor of -1. The vectors belong
        // to the tridiagonal matrix; no back-transformation is applied.
        eigvec_sign_normalize(n, n, zQl.data());
        eigvec_sign_normalize(n, n, zBisect.data());
        EXPECT_LE(testing::maxAbsDiff(zQl, zBisect), 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace clustfit::linalg
