// The GEE passes against sums formed from their definitions: after a fit the covariance pass
// (the covariance pass) runs again at the final estimates and its folded U, H and M are compared
// with sums built row by row in the test (R_i^-1 by Gauss-Jordan elimination), with weights,
// frequencies, positions with gaps, events/trials with a row of no trials, and 1 and 3 workers. A
// frequency also counts as that many copies of its cluster in the whole fit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/estimation/gee_fit_test_util.h"
#include "engine/estimation/task_posting.h"
#include "engine/linalg/packed.h"
#include "hostkernel/host_options.h"

namespace clustfit::workers {
namespace {

using estimation::testing::GeeFit;
using estimation::testing::GeeRequest;

std::string writeData(const std::string& name, const std::string& contents) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << contents;
  return path;
}

// id, t (position), x, w, f, y, n: one row per line.
struct Row {
  int id;
  int t;
  double x;
  double w;
  double f;
  double y;
  double n;
};

std::vector<Row> parse(const std::string& csv) {
  std::vector<Row> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    Row r{};
    char comma = 0;
    std::istringstream fields(line);
    fields >> r.id >> comma >> r.t >> comma >> r.x >> comma >> r.w >> comma >> r.f >> comma >>
        r.y >> comma >> r.n;
    rows.push_back(r);
  }
  return rows;
}

// Inverse of a small dense symmetric positive definite matrix by Gauss-Jordan elimination.
std::vector<double> inverse(std::vector<double> a, int n) {
  std::vector<double> inv(static_cast<size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (int k = 0; k < n; ++k) {
    const double pivot = a[k * n + k];
    for (int j = 0; j < n; ++j) {
      a[k * n + j] /= pivot;
      inv[k * n + j] /= pivot;
    }
    for (int i = 0; i < n; ++i) {
      if (i == k) continue;
      const double factor = a[i * n + k];
      for (int j = 0; j < n; ++j) {
        a[i * n + j] -= factor * a[k * n + j];
        inv[i * n + j] -= factor * inv[k * n + j];
      }
    }
  }
  return inv;
}

struct Sums {
  std::vector<double> u;  // 2
  std::vector<double> h;  // 2 x 2
  std::vector<double> m;  // 2 x 2
};

// Poisson with the log link (binomial = false) or events/trials with the logit link; model
// eta = b0 + b1 x; R packed of order d.
Sums directSums(const std::vector<Row>& rows, const double* beta, const double* r, bool binomial) {
  Sums s{std::vector<double>(2, 0.0), std::vector<double>(4, 0.0), std::vector<double>(4, 0.0)};
  size_t start = 0;
  while (start < rows.size()) {
    size_t end = start;
    while (end < rows.size() && rows[end].id == rows[start].id) ++end;
    const int n = static_cast<int>(end - start);
    std::vector<double> d(static_cast<size_t>(2 * n));
    std::vector<double> e(static_cast<size_t>(n));
    std::vector<double> ri(static_cast<size_t>(n * n));
    for (int k = 0; k < n; ++k) {
      const Row& row = rows[start + k];
      const double eta = beta[0] + beta[1] * row.x;
      double mu = 0.0;
      double v = 0.0;
      double dmu = 0.0;
      double t = std::sqrt(row.w);
      double resid = 0.0;
      if (binomial) {
        mu = 1.0 / (1.0 + std::exp(-eta));
        v = mu * (1.0 - mu);
        dmu = v;
        t *= std::sqrt(row.n);
        resid = row.n > 0.0 ? row.y / row.n - mu : 0.0;
      } else {
        mu = std::exp(eta);
        v = mu;
        dmu = mu;
        resid = row.y - mu;
      }
      d[2 * k] = dmu / std::sqrt(v) * t;
      d[2 * k + 1] = dmu / std::sqrt(v) * t * row.x;
      e[k] = resid * t / std::sqrt(v);
      for (int l = 0; l < n; ++l) {
        ri[k * n + l] = r[linalg::packed_index(row.t, rows[start + l].t)];
      }
    }
    const std::vector<double> g = inverse(ri, n);
    const double f = rows[start].f;
    double l[2] = {0.0, 0.0};
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const double gab = g[a * n + b];
        for (int j = 0; j < 2; ++j) {
          l[j] += d[2 * a + j] * gab * e[b];
          for (int m = 0; m < 2; ++m) s.h[j * 2 + m] += f * d[2 * a + j] * gab * d[2 * b + m];
        }
      }
    }
    for (int j = 0; j < 2; ++j) {
      s.u[j] += f * l[j];
      for (int m = 0; m < 2; ++m) s.m[j * 2 + m] += f * l[j] * l[m];
    }
    start = end;
  }
  return s;
}

// Positions 0 to 3 with gaps, unequal cluster sizes, weights and frequencies.
const char* kCounts =
    "id,t,x,w,f,y,n\n1,0,0.2,1.0,1,2,1\n1,1,0.5,2.0,1,3,1\n1,3,-0.3,1.5,1,1,1\n"
    "2,1,1.0,1.0,2,4,1\n2,2,0.1,0.5,2,2,1\n3,0,-0.8,1.0,3,0,1\n3,1,0.4,1.0,3,2,1\n"
    "3,2,0.9,2.0,3,5,1\n3,3,-0.1,1.0,3,1,1\n4,2,0.3,1.0,1,1,1\n5,0,0.6,1.0,1,3,1\n"
    "5,3,-0.5,0.7,1,0,1\n6,0,0.0,1.0,2,1,1\n6,1,0.7,1.0,2,2,1\n6,2,-0.2,1.0,2,2,1\n";

// Events out of trials, one row with no trials at all.
const char* kTrials =
    "id,t,x,w,f,y,n\n1,0,0.2,1.0,1,2,5\n1,1,0.5,2.0,1,3,4\n1,2,-0.3,1.0,1,0,0\n"
    "2,0,1.0,1.0,2,4,6\n2,2,0.1,0.5,2,2,3\n3,0,-0.8,1.0,1,0,4\n3,1,0.4,1.0,1,2,5\n"
    "3,2,0.9,2.0,1,5,7\n4,1,0.3,1.0,1,1,2\n5,0,0.6,1.0,1,3,3\n5,2,-0.5,1.0,1,1,6\n";

GeeRequest request(const char* name, const char* csv, bool binomial) {
  GeeRequest r;
  r.data.path = writeData(name, csv);
  r.data.response = "y";
  r.data.effects = {"x"};
  r.data.subject = "id";
  r.data.within = "t";
  r.data.classVariables = {"t"};
  r.data.weight = "w";
  r.data.frequency = "f";
  r.distribution = binomial ? 3 : 1;
  r.data.distribution = r.distribution;
  r.link = binomial ? 2 : 4;
  if (binomial) {
    r.data.trials = "n";
    r.eventsTrials = true;
  }
  // Unstructured for the events/trials data; the count data have too few clusters for a
  // well-conditioned unstructured estimate, and take the AR(1) structure over the positions.
  r.corrType = binomial ? CLUSTFIT_CORR_UNSTRUCTURED : CLUSTFIT_CORR_AR1;
  r.corrParam = binomial ? 0 : 1;
  return r;
}

class ScoreSums : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", 4); }
  void TearDown() override { kernel::clearHostOptionOverrides(); }

  static void expectDirectSums(const char* name, const char* csv, bool binomial) {
    GeeFit fit(request(name, csv, binomial), GetParam());
    ASSERT_EQ(fit.fitStatus(), 0);
    core::FitState* state = fit.state();
    double* beta = state->estimation.estimates->parameters;
    auto near = [](double actual, double wanted) {
      EXPECT_NEAR(actual, wanted, 1e-11 * std::fmax(std::fabs(wanted), 1.0));
    };
    // At the final estimates the pass finds the means the fit's last passes kept; at moved
    // estimates it must form them again.
    for (const double move : {0.0, 0.125}) {
      SCOPED_TRACE(move);
      beta[1] += move;
      ASSERT_EQ(estimation::runTask(state, TaskCode::kCovariance).code(), 0);
      const estimation::ComponentResults& results = *state->estimation.results;
      const Sums expected = directSums(parse(csv), beta, fit.gee().workingCorrelation, binomial);
      for (int j = 0; j < 2; ++j) {
        near(results.score[j], expected.u[j]);
        for (int m = 0; m <= j; ++m) {
          near(results.information[linalg::packed_index(j, m)], expected.h[j * 2 + m]);
          near(results.meat[linalg::packed_index(j, m)], expected.m[j * 2 + m]);
        }
      }
    }
  }
};

TEST_P(ScoreSums, PoissonWithWeightsFrequenciesAndGaps) {
  expectDirectSums("counts.csv", kCounts, /*binomial=*/false);
}

TEST_P(ScoreSums, EventsTrialsWithARowOfNoTrials) {
  expectDirectSums("trials.csv", kTrials, /*binomial=*/true);
}

INSTANTIATE_TEST_SUITE_P(Workers, ScoreSums, ::testing::Values(1, 3));

// A cluster of frequency f gives the fit of f identical clusters, in every sum of every pass.
TEST(GeeFrequencies, FrequencyCountsAsCopiesOfTheCluster) {
  const std::string rows[] = {"1,0.2,1.1",
                              "1,0.5,2.3",
                              "1,1.0,2.0",
                              "2,0.1,0.4",
                              "2,0.9,2.8",
                              "3,-0.5,0.3",
                              "3,0.3,1.9",
                              "3,0.8,1.2",
                              "4,1.2,3.3",
                              "4,-0.2,0.1"};
  const int frequency[] = {3, 3, 3, 1, 1, 2, 2, 2, 1, 1};
  std::string weighted = "id,x,y,f\n";
  std::string copied = "id,x,y,f\n";
  for (int i = 0; i < 10; ++i) {
    weighted += rows[i] + "," + std::to_string(frequency[i]) + "\n";
    for (int c = 0; c < frequency[i]; ++c) {
      // Copies become clusters of their own: subject c * 100 + id.
      const std::string id = std::to_string(c * 100 + (rows[i][0] - '0'));
      copied += id + rows[i].substr(1) + ",1\n";
    }
  }
  auto fitOf = [](const char* name, const std::string& csv) {
    GeeRequest r;
    r.data.path = writeData(name, csv);
    r.data.response = "y";
    r.data.effects = {"x"};
    r.data.subject = "id";
    r.data.frequency = "f";
    r.link = 1;
    r.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
    return std::make_unique<GeeFit>(r, 2);
  };
  auto a = fitOf("weighted.csv", weighted);
  auto b = fitOf("copied.csv", copied);
  ASSERT_EQ(a->fitStatus(), 0);
  ASSERT_EQ(b->fitStatus(), 0);
  const CfGeeResults& x = a->gee();
  const CfGeeResults& y = b->gee();
  EXPECT_NEAR(x.exchangeableAlpha, y.exchangeableAlpha, 1e-10);
  EXPECT_NEAR(x.scale, y.scale, 1e-10 * y.scale);
  for (int j = 0; j < 2; ++j) {
    EXPECT_NEAR(x.parameters[j], y.parameters[j], 1e-10);
    EXPECT_NEAR(x.modelStandardErrors[j], y.modelStandardErrors[j], 1e-10);
    EXPECT_NEAR(x.empiricalStandardErrors[j], y.empiricalStandardErrors[j], 1e-10);
  }
  EXPECT_NEAR(x.qic, y.qic, 1e-9 * std::fabs(y.qic));
}

}  // namespace
}  // namespace clustfit::workers
