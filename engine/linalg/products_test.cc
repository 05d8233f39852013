// Products over packed and dense storage against naive dense products.
#include "engine/linalg/products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/linalg/matrices_test_util.h"
#include "engine/linalg/packed.h"
#include "include/clustfit/status.h"

namespace clustfit::linalg {
namespace {

using testing::Dense;

// An absolute tolerance, needed because the packed routines add terms in another order than the
// reference products. Tests where each result is a single multiplication compare exactly instead.
constexpr double kTol = 1e-13;

// Copies the lower triangle over the upper one, so the packed form, which keeps only one triangle,
// describes the same matrix as the dense reference. The result is symmetric but not necessarily
// positive definite, which these products don't require.
Dense randomSymmetric(int32_t n, std::mt19937_64& rng) {
  Dense a = testing::randomDense(n, n, rng);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      a[j * n + i] = a[i * n + j];
    }
  }
  return a;
}

// Compares just the lower triangle. The reference may be unsymmetric, as with P Q R, and its upper
// part is then ignored.
void expectPackedNear(const std::vector<double>& packed, const Dense& full, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      EXPECT_NEAR(packed[packed_index(i, j)], full[i * n + j], kTol) << i << "," << j;
    }
  }
}

TEST(PackedXtax, QuadraticFormsAndCongruence) {
  std::mt19937_64 rng(1);
  const int32_t n = 6;
  const int32_t m = 3;
  const Dense a = randomSymmetric(n, rng);
  const std::vector<double> p = testing::toPacked(a, n);
  const Dense x = testing::randomDense(m, n, rng);  // column c of X is row c here
  const Dense xCols = testing::transpose(x, m, n);  // n x m
  const Dense reference =
      testing::multiply(testing::multiply(x, a, m, n, n), xCols, m, n, m);  // X'AX
  // Starting from 1.0 instead of 0.0 exposes a call that adds when it should overwrite. The second
  // call, with accumulate set, then adds the same form again and must give exactly twice the
  // reference, within tolerance.
  std::vector<double> out(static_cast<size_t>(packed_size(m)), 1.0);
  std::vector<double> work(n);
  packed_xtax(p.data(), n, x.data(), m, out.data(), work.data(), 0);
  expectPackedNear(out, reference, m);
  packed_xtax(p.data(), n, x.data(), m, out.data(), work.data(), 1);
  Dense twice = reference;
  for (double& v : twice) {
    v *= 2.0;
  }
  expectPackedNear(out, twice, m);

  // With one column the work buffer isn't used, so null is passed for it. The old 5.0 must be
  // replaced, and the result must match element (0, 0) of the three-column reference.
  double single = 5.0;
  packed_xtax(p.data(), n, x.data(), 1, &single, nullptr, 0);
  EXPECT_NEAR(single, reference[0], kTol);
  EXPECT_NEAR(packed_quad_form(x.data(), p.data(), n, 1), reference[0], kTol);
  // Strided: x read every m-th element of the transposed block is column 0 of X'.
  EXPECT_NEAR(packed_quad_form(xCols.data(), p.data(), n, m), reference[0], kTol);

  // An order of 0 makes the form an empty sum: overwriting stores 0.0, while accumulating leaves
  // the 3.0 as it was.
  double empty = 3.0;
  packed_xtax(p.data(), 0, x.data(), 1, &empty, nullptr, 0);
  EXPECT_EQ(empty, 0.0);
  empty = 3.0;
  packed_xtax(p.data(), 0, x.data(), 1, &empty, nullptr, 1);
  EXPECT_EQ(empty, 3.0);
}

// Covers the plain product, both transposes together, a 1 x 1 left factor and sizes that don't
// fit.
TEST(MatMul, ShapesTransposesAndScalars) {
  std::mt19937_64 rng(2);
  const Dense a = testing::randomDense(2, 3, rng);
  const Dense b = testing::randomDense(3, 4, rng);
  Dense c(8, 0.0);
  mat_mul(c.data(), 0, a.data(), 2, 3, 0, b.data(), 3, 4, 0);
  const Dense ab = testing::multiply(a, b, 2, 3, 4);
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_NEAR(c[i], ab[i], kTol);
  }
  // (A')' B' ' with both operands stored transposed gives the same product.
  const Dense at = testing::transpose(a, 2, 3);
  const Dense bt = testing::transpose(b, 3, 4);
  // Starts at 1.0 and accumulates, so every element should end as the product plus 1. This checks
  // transposing and accumulating in one call.
  Dense c2(8, 1.0);
  mat_mul(c2.data(), 1, at.data(), 3, 2, 1, bt.data(), 4, 3, 1);
  for (size_t i = 0; i < c2.size(); ++i) {
    EXPECT_NEAR(c2[i], ab[i] + 1.0, kTol);
  }
  // 1 x 1 A scales B.
  const Dense scalar = {2.5};
  const Dense b32 = testing::randomDense(3, 2, rng);
  Dense scaled(6, 0.0);
  // The inner sizes are 1 and 3, so this goes to the scaling branch and not to the dot products.
  // Each element is then one multiplication by 2.5, which is why equality is exact.
  mat_mul(scaled.data(), 0, scalar.data(), 1, 1, 0, b32.data(), 3, 2, 0);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(scaled[i], 2.5 * b32[i]);
  }
  // 2 x 3 times 2 x 3 without transposes: untouched.
  Dense untouched(6, 7.0);
  // Inner sizes 3 and 2 differ and neither operand is 1 x 1. The 7.0 values must survive even
  // though accumulate is 0, so a caller can't count on C being cleared when sizes don't match.
  mat_mul(untouched.data(), 0, a.data(), 2, 3, 0, a.data(), 2, 3, 0);
  EXPECT_EQ(untouched, Dense(6, 7.0));
}

TEST(PackedProducts, CongruenceSandwichAndDenseSides) {
  std::mt19937_64 rng(3);
  const int32_t count = 5;
  const int32_t a = 3;
  const Dense r = randomSymmetric(count, rng);
  const std::vector<double> rp = testing::toPacked(r, count);
  const Dense q = testing::randomDense(count, a, rng);
  // S is drawn separately from Q, so Q'RS isn't symmetric. Swapping Q and S would give the
  // transpose, and the comparison of the lower triangle would catch it.
  const Dense s = testing::randomDense(count, a, rng);

  // The 9.0 filler, like the 4.0 used for the triple product below, shows whether the routine
  // clears its output before summing into it.
  std::vector<double> cong(static_cast<size_t>(packed_size(a)), 9.0);
  packed_congruence(cong.data(), q.data(), rp.data(), s.data(), a, count);
  const Dense qrs = testing::multiply(
      testing::multiply(testing::transpose(q, count, a), r, a, count, count), s, a, count, a);
  for (int32_t i = 0; i < a; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      EXPECT_NEAR(cong[packed_index(i, j)], qrs[i * a + j], kTol);
    }
  }

  Dense rq(static_cast<size_t>(count) * a);
  packed_times_dense(rq.data(), rp.data(), q.data(), count, a);
  const Dense rqRef = testing::multiply(r, q, count, count, a);
  for (size_t i = 0; i < rq.size(); ++i) {
    EXPECT_NEAR(rq[i], rqRef[i], kTol);
  }

  const Dense qt = testing::transpose(q, count, a);  // a x count
  Dense qr(static_cast<size_t>(a) * count);
  // The arguments are the row count and then the order of R: 3 rows of length 5. The return value
  // is that row count, 3, not the order.
  EXPECT_EQ(dense_times_packed(qr.data(), qt.data(), rp.data(), a, count), a);
  const Dense qrRef = testing::multiply(qt, r, a, count, count);
  for (size_t i = 0; i < qr.size(); ++i) {
    EXPECT_NEAR(qr[i], qrRef[i], kTol);
  }

  // Three unrelated symmetric matrices don't commute, so this fails if the factors are multiplied
  // in another order.
  const Dense p = randomSymmetric(count, rng);
  const Dense m = randomSymmetric(count, rng);
  std::vector<double> triple(static_cast<size_t>(packed_size(count)), 4.0);
  const std::vector<double> pp = testing::toPacked(p, count);
  const std::vector<double> mp = testing::toPacked(m, count);
  packed_triple_product(triple.data(), pp.data(), mp.data(), rp.data(), count);
  const Dense pmr =
      testing::multiply(testing::multiply(p, m, count, count, count), r, count, count, count);
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      EXPECT_NEAR(triple[packed_index(i, j)], pmr[i * count + j], kTol);
    }
  }
}

TEST(PackedRank1Update, UpdatesOrRefuses) {
  std::vector<double> a = {1.0, 2.0, 3.0};
  const std::vector<double> original = a;
  const std::vector<double> x = {0.0, 2.0};
  EXPECT_EQ(packed_rank1_update(x.data(), 2, 0.0, a.data()), 0);
  EXPECT_EQ(a, original);
  // The missing value comes second, after a usable 1.0. If the routine updated rows while
  // checking, row 0 would already have changed; comparing with the original shows that the check
  // comes first.
  const std::vector<double> missing = {1.0, missingValue()};
  EXPECT_EQ(packed_rank1_update(missing.data(), 2, 1.0, a.data()), 0);
  EXPECT_EQ(a, original);
  EXPECT_EQ(packed_rank1_update(x.data(), 2, missingValue(), a.data()), 0);
  EXPECT_EQ(a, original);
  EXPECT_EQ(packed_rank1_update(x.data(), 2, 1.0, a.data()), 1);
  EXPECT_EQ(a, (std::vector<double>{1.0, 2.0, 7.0}));

  std::mt19937_64 rng(9);
  const int32_t n = 7;
  const Dense full = randomSymmetric(n, rng);
  std::vector<double> p = testing::toPacked(full, n);
  const Dense v = testing::randomDense(n, 1, rng);
  // A negative, fractional alpha on a dense vector checks the scaling as well as every stored
  // position, against a full outer product computed element by element.
  EXPECT_EQ(packed_rank1_update(v.data(), n, -0.5, p.data()), 1);
  Dense expected = full;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      expected[i * n + j] += -0.5 * v[i] * v[j];
    }
  }
  expectPackedNear(p, expected, n);
}

TEST(PackedQuadForms, RowsAndColumnsOfX) {
  std::mt19937_64 rng(10);
  const int32_t m = 4;
  const int32_t n = 5;
  Dense x = testing::randomDense(m, n, rng);
  // Plants an exact zero in row 1 so the skipping branch runs; the forms must still match a
  // reference that multiplies by the zero.
  x[1 * n + 2] = 0.0;
  const Dense an = randomSymmetric(n, rng);
  const std::vector<double> anp = testing::toPacked(an, n);
  const Dense rows =
      testing::multiply(testing::multiply(x, an, m, n, n), testing::transpose(x, m, n), m, n, m);
  std::vector<double> out(static_cast<size_t>(packed_size(m)), 2.0);
  packed_row_quad_forms(x.data(), anp.data(), out.data(), m, n, 0);
  expectPackedNear(out, rows, m);
  // out already holds the forms from the call before, so adding them with weight 3 gives 1 + 3 = 4
  // times the reference. This shows that alpha is a weight and not just a flag.
  packed_row_quad_forms(x.data(), anp.data(), out.data(), m, n, 3);
  Dense four = rows;
  for (double& v : four) {
    v *= 4.0;
  }
  expectPackedNear(out, four, m);

  // The column forms sum over the rows of X, so A must have order m = 4 here, not 5, work needs m
  // values, and the packed result has order n = 5.
  const Dense am = randomSymmetric(m, rng);
  const std::vector<double> amp = testing::toPacked(am, m);
  const Dense cols =
      testing::multiply(testing::multiply(testing::transpose(x, m, n), am, n, m, m), x, n, m, n);
  std::vector<double> colOut(static_cast<size_t>(packed_size(n)), 2.0);
  std::vector<double> work(m);
  packed_col_quad_forms(x.data(), amp.data(), colOut.data(), m, n, work.data(), 0);
  expectPackedNear(colOut, cols, n);

  // A NaN in X propagates into its forms; the exact zero above was simply skipped.
  x[0] = std::numeric_limits<double>::quiet_NaN();
  // The NaN sits in row 0 of X, so it reaches the forms (0, 0) and (1, 0), which use that row.
  // Form (1, 1) uses row 1 alone and must stay finite. With alpha at 0 the earlier contents of out
  // play no part.
  packed_row_quad_forms(x.data(), anp.data(), out.data(), m, n, 0);
  EXPECT_TRUE(std::isnan(out[packed_index(0, 0)]));
  EXPECT_TRUE(std::isnan(out[packed_index(1, 0)]));
  EXPECT_FALSE(std::isnan(out[packed_index(1, 1)]));
}

}  // namespace
}  // namespace clustfit::linalg
