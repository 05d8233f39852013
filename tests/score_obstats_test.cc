// Score tests and per-observation statistics through the clustfit program on data written by the
// test. The score statistics of a class-by-class model are formed here from their definition:
// for a normal model with independence the constrained fit is least squares under L beta = 0,
// and T = (L H^-1 U)' (L V L')^-1 (L H^-1 U) with U = X'e, H = X'X and V = H^-1 M H^-1, M the
// sum over clusters of (X_i'e_i)(X_i'e_i)'. A refit that fails leaves a missing row and the exit
// status of the fit; the --obstats file holds the input rows with their statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program_json_test_util.h"
#include "tests/program_runner_test_util.h"

namespace clustfit {
namespace {

using clustfit::testing::findTable;

namespace fs = std::filesystem;
using json = nlohmann::json;
using Matrix = std::vector<std::vector<double>>;

const char* const kProgram = CLUSTFIT_CLI_PATH;
constexpr const char* kSuite = "score_obstats_test";
constexpr double kZ = 1.959963984540054;  // Phi^-1(0.975)

testing::ProgramResult run(const std::vector<std::string>& args) {
  return testing::runProgram({kProgram, testing::scratchDir(kSuite).string(), kSuite, ""}, args);
}

// --- Small dense linear algebra for the reference statistic ---

Matrix zeros(size_t rows, size_t columns) { return Matrix(rows, std::vector<double>(columns, 0)); }

Matrix transpose(const Matrix& a) {
  Matrix t = zeros(a[0].size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  }
  return t;
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix c = zeros(a.size(), b[0].size());
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t k = 0; k < b.size(); ++k) {
      for (size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
    }
  }
  return c;
}

// A^-1 B by Gauss-Jordan elimination with partial pivoting.
Matrix solve(Matrix a, Matrix b) {
  const size_t n = a.size();
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    std::swap(a[col], a[pivot]);
    std::swap(b[col], b[pivot]);
    for (size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (size_t c = 0; c < n; ++c) a[r][c] -= f * a[col][c];
      for (size_t c = 0; c < b[0].size(); ++c) b[r][c] -= f * b[col][c];
    }
  }
  for (size_t r = 0; r < n; ++r) {
    for (double& v : b[r]) v /= a[r][r];
  }
  return b;
}

Matrix identity(size_t n) {
  Matrix m = zeros(n, n);
  for (size_t i = 0; i < n; ++i) m[i][i] = 1;
  return m;
}

// Indices of the vectors (rows of `v`) that are not combinations of earlier ones.
std::vector<size_t> independent(const Matrix& v) {
  std::vector<size_t> kept;
  Matrix basis;
  for (size_t i = 0; i < v.size(); ++i) {
    std::vector<double> r = v[i];
    const double norm = std::sqrt(std::inner_product(r.begin(), r.end(), r.begin(), 0.0));
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::vector<double>& q : basis) {
        const double t = std::inner_product(r.begin(), r.end(), q.begin(), 0.0);
        for (size_t j = 0; j < r.size(); ++j) r[j] -= t * q[j];
      }
    }
    const double rest = std::sqrt(std::inner_product(r.begin(), r.end(), r.begin(), 0.0));
    if (!(rest > 1e-9 * norm)) continue;
    for (double& x : r) x /= rest;
    basis.push_back(r);
    kept.push_back(i);
  }
  return kept;
}

// Pr(chi-square(df) > t) for df 1 and 3.
double chiSquareTail(double t, int df) {
  const double tail = std::erfc(std::sqrt(t / 2));
  if (df == 1) return tail;
  return tail + std::sqrt(2 * t / std::numbers::pi) * std::exp(-t / 2);
}

// --- The class-by-class model ---

// 30 subjects of 4 rows; a has 4 levels, b 2, every combination occurs. Responses from a fixed
// linear congruential sequence, with a subject effect so that clusters are correlated.
struct Data {
  std::string csv = "id,a,b,y\n";
  std::vector<int> subject, a, b;
  std::vector<double> y;
};

Data classByClassData() {
  Data d;
  uint64_t state = 12345;
  const auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 2 - 1;
  };
  for (int i = 0; i < 30; ++i) {
    const double u = uniform();
    for (int j = 0; j < 4; ++j) {
      const int ai = (i + j) % 4;
      const int bi = (i / 2 + j) % 2;
      const double mean = 2 + 0.4 * ai - 0.6 * bi + (ai == 1 && bi == 1 ? 0.5 : 0.0) + u;
      char text[64];
      std::snprintf(text, sizeof text, "%.6f", mean + uniform());
      d.subject.push_back(i);
      d.a.push_back(ai);
      d.b.push_back(bi);
      d.y.push_back(std::stod(text));
      d.csv += std::to_string(i + 1) + ",a" + std::to_string(ai + 1) + ",b" +
               std::to_string(bi + 1) + "," + text + "\n";
    }
  }
  return d;
}

struct Reference {
  int df;
  double chiSquare;
  double p;
};

// Contrast row `i` of [I | -1] for k levels, at `level`.
double contrast(int i, int level, int k) { return level == i ? 1 : level == k - 1 ? -1 : 0; }

// The statistic of the effect whose rows on the 15 design columns (Intercept, a1..a4, b1 b2,
// a:b with a varying slowest) are `l`, from its definition.
Reference referenceStatistic(const Data& d, const Matrix& l) {
  const size_t n = d.y.size();
  Matrix x = zeros(n, 15);
  for (size_t r = 0; r < n; ++r) {
    x[r][0] = 1;
    x[r][1 + d.a[r]] = 1;
    x[r][5 + d.b[r]] = 1;
    x[r][7 + 2 * d.a[r] + d.b[r]] = 1;
  }
  // Aliased columns are combinations of earlier ones; their coefficients are 0.
  const std::vector<size_t> active = independent(transpose(x));
  const size_t k = active.size();
  Matrix xa = zeros(n, k);
  for (size_t r = 0; r < n; ++r) {
    for (size_t j = 0; j < k; ++j) xa[r][j] = x[r][active[j]];
  }
  Matrix mapped;
  for (const std::vector<double>& row : l) {
    std::vector<double> m;
    for (size_t j : active) m.push_back(row[j]);
    mapped.push_back(m);
  }
  Matrix la;
  for (size_t i : independent(mapped)) la.push_back(mapped[i]);
  const size_t q = la.size();

  // Least squares under la beta = 0: [X'X la'; la 0] [beta; lambda] = [X'y; 0].
  const Matrix h = multiply(transpose(xa), xa);
  Matrix kkt = zeros(k + q, k + q);
  Matrix rhs = zeros(k + q, 1);
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j < k; ++j) kkt[i][j] = h[i][j];
    for (size_t r = 0; r < n; ++r) rhs[i][0] += xa[r][i] * d.y[r];
  }
  for (size_t c = 0; c < q; ++c) {
    for (size_t j = 0; j < k; ++j) kkt[k + c][j] = kkt[j][k + c] = la[c][j];
  }
  const Matrix solution = solve(kkt, rhs);
  std::vector<double> e(n);
  for (size_t r = 0; r < n; ++r) {
    e[r] = d.y[r];
    for (size_t j = 0; j < k; ++j) e[r] -= xa[r][j] * solution[j][0];
  }
  Matrix u = zeros(k, 1);
  Matrix meat = zeros(k, k);
  std::vector<double> cluster(k, 0.0);
  for (size_t r = 0; r < n; ++r) {
    for (size_t j = 0; j < k; ++j) {
      u[j][0] += xa[r][j] * e[r];
      cluster[j] += xa[r][j] * e[r];
    }
    if (r + 1 == n || d.subject[r + 1] != d.subject[r]) {
      for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) meat[i][j] += cluster[i] * cluster[j];
      }
      std::fill(cluster.begin(), cluster.end(), 0.0);
    }
  }
  const Matrix hInverse = solve(h, identity(k));
  const Matrix v = multiply(multiply(hInverse, meat), hInverse);
  const Matrix m = multiply(la, multiply(hInverse, u));
  const Matrix a = multiply(multiply(la, v), transpose(la));
  const Matrix t = multiply(transpose(m), solve(a, m));
  const int df = static_cast<int>(q);
  return {df, t[0][0], chiSquareTail(t[0][0], df)};
}

TEST(ScoreTestsProgram, ClassByClassModelAgainstTheDefinition) {
  const Data d = classByClassData();
  const fs::path data = testing::writeScratch(kSuite, "axb.csv", d.csv);
  const testing::ProgramResult result = run({"fit",
                                             data.string(),
                                             "--model",
                                             "y ~ a + b + a:b",
                                             "--subject",
                                             "id",
                                             "--corr",
                                             "ind",
                                             "--converge",
                                             "1e-10",
                                             "--score-tests",
                                             "--format",
                                             "json"});
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  const json output = json::parse(result.out);
  const json* table = findTable(output, "ScoreTests");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->at("rows").size(), 3u);

  // Rows on the 15 columns: a's contrasts averaged over b, b's averaged over a, the interaction.
  Matrix la, lb, lab;
  for (int i = 0; i < 3; ++i) {
    std::vector<double> row(15, 0.0), interaction(15, 0.0);
    for (int ai = 0; ai < 4; ++ai) {
      row[1 + ai] = contrast(i, ai, 4);
      for (int bi = 0; bi < 2; ++bi) {
        row[7 + 2 * ai + bi] = contrast(i, ai, 4) / 2;
        interaction[7 + 2 * ai + bi] = contrast(i, ai, 4) * contrast(0, bi, 2);
      }
    }
    la.push_back(row);
    lab.push_back(interaction);
  }
  std::vector<double> row(15, 0.0);
  for (int bi = 0; bi < 2; ++bi) {
    row[5 + bi] = contrast(0, bi, 2);
    for (int ai = 0; ai < 4; ++ai) row[7 + 2 * ai + bi] = contrast(0, bi, 2) / 4;
  }
  lb.push_back(row);

  const std::pair<const char*, Matrix> effects[] = {{"a", la}, {"b", lb}, {"a:b", lab}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& [name, l] = effects[i];
    SCOPED_TRACE(name);
    const json& got = table->at("rows").at(i);
    const Reference want = referenceStatistic(d, l);
    EXPECT_EQ(got.at("Effect"), name);
    EXPECT_EQ(got.at("DF").get<int>(), want.df);
    EXPECT_NEAR(got.at("ChiSq").get<double>(), want.chiSquare, 1e-8 * want.chiSquare);
    EXPECT_NEAR(got.at("ProbChiSq").get<double>(), want.p, 1e-8 * want.p);
  }
  EXPECT_EQ(table->at("rows").at(0).at("DF"), 3) << "a class effect of 4 levels";
}

// Poisson counts with the identity link: group b at x in [0, 1] with mean 5 - 4x, group a at x
// in [3, 4] with mean 20 - 4x. Without the group effect the line of group b runs negative over
// group a's x, so the refit under "no group effect" fails on the variance of its start.
std::string identityPoissonData() {
  const int pattern[] = {-1, 0, 0, 1};
  std::string csv = "id,g,x,y\n";
  for (int i = 1; i <= 20; ++i) {
    for (int j = 0; j < 4; ++j) {
      const bool low = i <= 10;
      const double x = (low ? 0.0 : 3.0) + j / 3.0;
      const double mean = (low ? 5.0 : 20.0) - 4 * x;
      const double y = std::max(0.0, std::round(mean) + pattern[(3 * i + j) % 4]);
      char line[96];
      std::snprintf(line, sizeof line, "%d,%s,%.4f,%g\n", i, low ? "b" : "a", x, y);
      csv += line;
    }
  }
  return csv;
}

TEST(ScoreTestsProgram, FailedRefitShowsAMissingRowAndTheFitsExitStatus) {
  const fs::path data = testing::writeScratch(kSuite, "identity.csv", identityPoissonData());
  const testing::ProgramResult result = run({"fit",
                                             data.string(),
                                             "--model",
                                             "y ~ g + x",
                                             "--dist",
                                             "poisson",
                                             "--link",
                                             "identity",
                                             "--subject",
                                             "id",
                                             "--score-tests",
                                             "--format",
                                             "json"});
  EXPECT_EQ(result.status, 0) << result.err;
  const json output = json::parse(result.out);
  EXPECT_NE(findTable(output, "GEEEmpPEst"), nullptr);
  bool reported = false;
  for (const json& message : output.at("messages")) {
    reported |= message.at("severity") == 4 && message.at("symbol") == "CLUSTMSG_ERROR_VARIANCE";
  }
  EXPECT_TRUE(reported) << "the refit's error is shown";
  const json* table = findTable(output, "ScoreTests");
  ASSERT_NE(table, nullptr);
  const json& rows = table->at("rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("Effect"), "g");
  EXPECT_TRUE(rows[0].at("DF").is_null());
  EXPECT_TRUE(rows[0].at("ChiSq").is_null());
  EXPECT_TRUE(rows[0].at("ProbChiSq").is_null());
  EXPECT_EQ(rows[1].at("Effect"), "x");
  EXPECT_EQ(rows[1].at("DF"), 1);
  EXPECT_GT(rows[1].at("ChiSq").get<double>(), 0.0);
  ASSERT_EQ(table->at("footnotes").size(), 1u);
  EXPECT_NE(table->at("footnotes")[0].get<std::string>().find("g"), std::string::npos);
}

// --- Per-observation statistics ---

// Six subjects of three rows; row 2 has no x (a missing covariate), row 7 no response, rows 0
// and 9 sit at x = 0, where the linear predictor is the intercept. "site" holds a comma.
constexpr char kObstatsData[] =
    "id,site,w,x,y\n"
    "1,\"North, upper\",1,0,2\n"
    "1,\"North, upper\",2,1.0,3\n"
    "1,\"North, upper\",1,,4\n"
    "2,South,1,0.2,1\n"
    "2,South,0.5,0.8,3\n"
    "2,South,1,1.5,5\n"
    "3,East,1,0.4,2\n"
    "3,East,1,0.9,\n"
    "3,East,3,1.2,4\n"
    "4,West,1,0,1\n"
    "4,West,1,0.6,2\n"
    "4,West,2,1.1,2\n"
    "5,South,1,0.3,0\n"
    "5,South,1,1.4,6\n"
    "5,South,1,0.7,3\n"
    "6,East,0.5,1.8,7\n"
    "6,East,1,0.5,1\n"
    "6,East,1,1.3,4\n";

TEST(ObservationStatsProgram, EveryInputRowWithItsStatistics) {
  const fs::path data = testing::writeScratch(kSuite, "obstats_in.csv", kObstatsData);
  const fs::path stats = testing::scratchDir(kSuite) / "obstats_out.csv";
  const testing::ProgramResult result = run({"fit",
                                             data.string(),
                                             "--model",
                                             "y ~ x",
                                             "--dist",
                                             "poisson",
                                             "--subject",
                                             "id",
                                             "--weight",
                                             "w",
                                             "--converge",
                                             "1e-10",
                                             "--obstats",
                                             stats.string(),
                                             "--format",
                                             "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json output = json::parse(result.out);
  const json* estimates = findTable(output, "GEEEmpPEst");
  ASSERT_NE(estimates, nullptr);
  const double intercept = estimates->at("rows")[0].at("Estimate").get<double>();
  const double interceptSe = estimates->at("rows")[0].at("StdErr").get<double>();

  std::istringstream file(testing::readFile(stats));
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  const std::vector<std::string> header = {"id",
                                           "site",
                                           "w",
                                           "x",
                                           "y",
                                           "predicted",
                                           "lower",
                                           "upper",
                                           "linear_predictor",
                                           "linear_predictor_se",
                                           "residual",
                                           "pearson_residual"};
  EXPECT_EQ(testing::csvFields(line), header);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(file, line)) rows.push_back(testing::csvFields(line));
  ASSERT_EQ(rows.size(), 18u);
  std::istringstream input(kObstatsData);
  std::getline(input, line);
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    ASSERT_EQ(rows[r].size(), header.size());
    std::getline(input, line);
    const std::vector<std::string> cells = testing::csvFields(line);
    // Texts as written; numbers in their shortest form ("1.0" reads back as "1").
    EXPECT_EQ(rows[r][1], cells[1]);
    for (const size_t c : {0, 2, 3, 4}) {
      if (cells[c].empty()) {
        EXPECT_EQ(rows[r][c], "") << header[c];
      } else {
        EXPECT_EQ(std::stod(rows[r][c]), std::stod(cells[c])) << header[c];
      }
    }
    const auto value = [&](size_t c) { return std::stod(rows[r][c]); };
    if (r == 2) {
      for (size_t c = 5; c < header.size(); ++c) EXPECT_EQ(rows[r][c], "") << header[c];
      continue;
    }
    const double mu = value(5);
    const double eta = value(8);
    const double se = value(9);
    EXPECT_NEAR(mu, std::exp(eta), 1e-12 * mu);
    EXPECT_NEAR(value(6), std::exp(eta - kZ * se), 1e-12 * mu);
    EXPECT_NEAR(value(7), std::exp(eta + kZ * se), 1e-12 * mu);
    if (cells[3] == "0") {
      EXPECT_NEAR(eta, intercept, 1e-12 * std::fabs(intercept));
      EXPECT_NEAR(se, interceptSe, 1e-10 * interceptSe);
    }
    if (r == 7) {
      EXPECT_EQ(rows[r][10], "") << "no residual without a response";
      EXPECT_EQ(rows[r][11], "");
      continue;
    }
    const double y = std::stod(cells[4]);
    const double w = std::stod(cells[2]);
    EXPECT_NEAR(value(10), y - mu, 1e-12 * std::max(1.0, y));
    EXPECT_NEAR(value(11), (y - mu) / std::sqrt(mu) * std::sqrt(w), 1e-10);
  }
}

}  // namespace
}  // namespace clustfit
