// User pair designs of alternating logistic regressions through the entry points: a design
// matrix in the options (sorted by sortUserPairMatrix) and pushed pair rows (addPairRow,
// endPairRows, orderPairRows), shared by every cluster or one block per cluster. A user design
// that spells out a built-in structure must give that structure's fit; a design that differs
// between clusters must give the same fit whichever worker starts in the middle of the pair
// rows (1, 2 and 4 workers); the pushed rows come out in key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/csv_reader.h"
#include "engine/estimation/fit_harness_test_util.h"
#include "hostkernel/host_options.h"
#include "tests/support/fixture_provider.h"

namespace clustfit::estimation {
namespace {

using testing::FitHarness;
using testing::FixtureProvider;
using testing::FixtureRequest;

// Relative for values above 1 in size and absolute below, through the max with 1 in expectSameFit.
constexpr double kAgreement = 1e-10;

std::string dataPath(const char* file) {
  return (std::filesystem::path(CLUSTFIT_FIXTURES_DIR) / file).string();
}

FixtureRequest ohio() {
  FixtureRequest request;
  request.path = dataPath("ohio.csv");
  request.response = "resp";
  request.effects = {"age", "smoke"};
  request.distribution = CLUSTFIT_DIST_BINARY;
  request.classResponse = true;
  request.eventLevel = "1";
  request.subject = "id";
  return request;
}

// Single-row clusters and clusters that miss some of the three occasions.
FixtureRequest muscatine() {
  FixtureRequest request;
  request.path = dataPath("muscatine.csv");
  request.response = "obese";
  request.classVariables = {"gender"};
  request.effects = {"gender", "agec"};
  request.distribution = CLUSTFIT_DIST_BINARY;
  request.classResponse = true;
  request.eventLevel = "yes";
  request.subject = "id";
  request.within = "occasion";
  return request;
}

// The subject values of the data, ascending (both data sets have numeric ids).
std::vector<double> subjectValues(const FixtureRequest& request) {
  cli::CsvTable table;
  EXPECT_TRUE(cli::readCsvFile(request.path, cli::CsvOptions{}, &table).ok());
  const cli::CsvColumn& id = table.columns[static_cast<size_t>(table.findColumn(request.subject))];
  // The set drops the repeats, as a subject has one row per occasion, and sorts the rest. The
  // index of a value in the returned vector is the cluster number c that the design functions
  // receive.
  const std::set<double> distinct(id.numbers.begin(), id.numbers.end());
  return {distinct.begin(), distinct.end()};
}

// The design z of positions a < b (0-based) among d, for cluster number c.
using DesignFn = std::function<std::vector<double>(int32_t a, int32_t b, int32_t d, size_t c)>;

// One column that is 1 for each pair: all pairs share a single log odds ratio.
std::vector<double> common(int32_t, int32_t, int32_t, size_t) { return {1.0}; }

// Gives each pair its own parameter: z has d(d-1)/2 items with a single 1 at the pair's place in
// the order (0,1), (0,2), and so on. For d = 4, pair (1,2) gives 3 - 1 + 2 - 1 = 3 and the last
// pair (2,3) gives 6 - 3 + 3 - 1 = 5. The formula needs a < b < d.
std::vector<double> perPosition(int32_t a, int32_t b, int32_t d, size_t) {
  std::vector<double> z(static_cast<size_t>(d * (d - 1) / 2), 0.0);
  z[static_cast<size_t>(a * (d - 1) - a * (a + 1) / 2 + b - 1)] = 1.0;
  return z;
}

// Two ratios: one for the even clusters, one for the odd, scaled by the distance of the pair.
std::vector<double> alternating(int32_t a, int32_t b, int32_t, size_t c) {
  const double distance = b - a;
  // Cluster 2 gives {1, 0} for each of its pairs; cluster 3 gives {0, 2} for pair (0,2).
  // Neighbouring clusters thus load different parameters.
  return c % 2 == 0 ? std::vector<double>{1.0, 0.0} : std::vector<double>{0.0, distance};
}

// The route by which a design reaches the engine: a built-in structure, a matrix in the options,
// pushed rows with or without their positions (a, b), or pushed rows that also start with the
// subject.
enum class Source { kBuiltIn, kOptionsMatrix, kPushedPairs, kPushedUnkeyedPairs, kClusterRows };

struct Design {
  Source source = Source::kBuiltIn;
  int32_t builtIn = 1;  // logorType of a built-in structure
  // Must equal the length of the vectors z returns, because fit passes it on as corrParam.
  int32_t q = 1;
  DesignFn z = common;
};

struct Result {
  int32_t status = -100;
  // Holds 3k + 2q items for k regression parameters and q log odds ratios.
  std::vector<double> values;  // beta, both standard errors, alpha and its standard errors
};

// The (a, b) pairs of d positions in an order that is not pair order.
std::vector<std::pair<int32_t, int32_t>> shuffledPairs(int32_t d) {
  // For d = 3 the pairs are reversed to (1,2), (0,2), (0,1), and the swap then gives (0,2), (1,2),
  // (0,1).
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t a = 0; a < d; ++a) {
    for (int32_t b = a + 1; b < d; ++b) pairs.emplace_back(a, b);
  }
  std::reverse(pairs.begin(), pairs.end());
  // The swap keeps the result from being a plain reversal, which code that merely read the rows
  // backwards would also put right.
  if (pairs.size() > 2) std::swap(pairs[0], pairs[pairs.size() / 2]);
  return pairs;
}

std::vector<std::pair<int32_t, int32_t>> orderedPairs(int32_t d) {
  std::vector<std::pair<int32_t, int32_t>> pairs = shuffledPairs(d);
  // Pairs compare by a first and then by b, which is the numbering perPosition uses.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

void append(std::vector<double>* row, const std::vector<double>& values) {
  row->insert(row->end(), values.begin(), values.end());
}

// Gives the design to the instance after readObservations; false when an entry point fails.
bool giveDesign(FitHarness* harness,
                EngineInstance* instance,
                const Design& design,
                const std::vector<double>& subjects) {
  // Taken from the engine, which knows the number of positions once the observations are read;
  // this is why the function cannot run earlier.
  const int32_t d = harness->state()->options->corrDim;
  const EntryPointTable* entries = instance->entryPoints;
  std::vector<double> row;
  switch (design.source) {
    case Source::kBuiltIn:
      return true;
    case Source::kOptionsMatrix:
      // The matrix is already in the options and only has to be sorted. No rows are pushed, so the
      // calls that end and order them are skipped.
      return entries->sortUserPairMatrix(instance) == 0;
    case Source::kPushedPairs:
    case Source::kPushedUnkeyedPairs: {
      // Rows without positions are identified by push order alone, so they must be pushed in pair
      // order; keyed rows are shuffled on purpose to make the engine sort them.
      const bool keyed = design.source == Source::kPushedPairs;
      for (const auto& [a, b] : keyed ? shuffledPairs(d) : orderedPairs(d)) {
        row.clear();
        // A keyed row is {a, b, z...}: pair (0,2) of the common design is {0, 2, 1}, and its
        // unkeyed form is just {1}.
        if (keyed) append(&row, {static_cast<double>(a), static_cast<double>(b)});
        // The design is shared by all clusters here, so the cluster number is fixed at 0.
        append(&row, design.z(a, b, d, 0));
        if (entries->addPairRow(instance, row.data(), static_cast<int32_t>(row.size())) != 0) {
          return false;
        }
      }
      break;
    }
    case Source::kClusterRows:
      // Subjects from the last to the first, pairs out of order: the tree orders them.
      for (size_t c = subjects.size(); c-- > 0;) {
        for (const auto& [a, b] : shuffledPairs(d)) {
          // The row carries the subject's value from the data, while the design below is chosen by
          // its index c.
          row = {subjects[c], static_cast<double>(a), static_cast<double>(b)};
          append(&row, design.z(a, b, d, c));
          if (entries->addPairRow(instance, row.data(), static_cast<int32_t>(row.size())) != 0) {
            return false;
          }
        }
      }
      break;
  }
  // Ordering comes after the rows have been ended, and is not attempted when ending them fails.
  return entries->endPairRows(instance) == 0 && entries->orderPairRows(instance) == 0;
}

// Runs one fit with the design given by its route and collects the numbers as one vector. The
// caller states d because the options matrix is built before the engine has read the data. When
// reading or giving the design fails, status keeps its initial -100.
Result fit(const FixtureRequest& request, const Design& design, int32_t threads, int32_t d) {
  Result result;
  FixtureProvider provider(request);
  EXPECT_TRUE(provider.ok()) << provider.error();
  FitOptions options = testing::hostOptions(CLUSTFIT_DIST_BINARY, CLUSTFIT_LINK_LOGIT, threads);
  options.repeated = 1;
  options.withinEffect = request.within.empty() ? 0 : 1;
  options.corrType = CLUSTFIT_CORR_LOGOR;
  options.corrParam = design.q;
  options.convergence = 1e-10;
  options.maxIterations = 200;
  options.dataProvider = provider.provider();
  // Declared at function level because the options keep a raw pointer into it, which must stay
  // valid through the fit.
  std::vector<double> matrix;
  switch (design.source) {
    case Source::kBuiltIn:
      options.logorType = design.builtIn;
      break;
    case Source::kOptionsMatrix:
      options.logorType = 4;
      for (const auto& [a, b] : shuffledPairs(d)) {
        append(&matrix, {static_cast<double>(a), static_cast<double>(b)});
        append(&matrix, design.z(a, b, d, 0));
      }
      // Set only after the loop, since appending can move the vector's storage.
      options.userPairValues = matrix.data();
      // Counts doubles, not rows: d = 4 with q = 1 has 6 pairs of 3 doubles, so 18.
      options.userPairCount = static_cast<int32_t>(matrix.size());
      break;
    case Source::kPushedPairs:
    case Source::kPushedUnkeyedPairs:
      options.logorType = 4;
      // Tells the engine whether the pushed rows start with their positions; giveDesign makes the
      // same choice from the same source, and the two must stay in step.
      options.pairKeyedByCluster = design.source == Source::kPushedPairs ? 1 : 0;
      break;
    case Source::kClusterRows:
      options.logorType = 5;
      options.pairKeyedByCluster = 1;
      break;
  }
  FitHarness harness;
  EngineInstance* instance = harness.create(options);
  if (instance == nullptr || harness.readObservations() != 0) return result;
  // The matrix above was laid out for the caller's d, so the engine must have found the same
  // number of positions.
  EXPECT_EQ(harness.state()->options->corrDim, d);
  if (!giveDesign(&harness, instance, design, subjectValues(request))) return result;
  result.status = harness.fitModel();
  const CfEstimatesView* view = harness.estimates();
  if (view == nullptr || view->gee.formed == 0) return result;
  const CfGeeResults& gee = view->gee;
  const int32_t k = gee.parameterCount;
  for (const double* array :
       {gee.parameters, gee.empiricalStandardErrors, gee.modelStandardErrors}) {
    result.values.insert(result.values.end(), array, array + k);
  }
  EXPECT_EQ(gee.logOddsRatioCount, design.q);
  // The copies below read design.q items from each array, so another count or a missing array ends
  // here, after the EXPECT has recorded a wrong count.
  if (gee.logOddsRatioCount != design.q || gee.logOddsRatioStandardErrors == nullptr) {
    return result;
  }
  result.values.insert(result.values.end(), gee.logOddsRatios, gee.logOddsRatios + design.q);
  result.values.insert(result.values.end(),
                       gee.logOddsRatioStandardErrors,
                       gee.logOddsRatioStandardErrors + design.q);
  return result;
}

// The ASSERTs leave only this helper, so a caller's loop goes on to its next combination. The size
// check has to precede the loop, which indexes both vectors.
void expectSameFit(const Result& expected, const Result& actual) {
  ASSERT_EQ(expected.status, 0);
  ASSERT_EQ(actual.status, 0);
  // fit can return status 0 without values when no GEE results were formed; two such empty results
  // would otherwise compare as equal.
  ASSERT_FALSE(expected.values.empty());
  ASSERT_EQ(actual.values.size(), expected.values.size());
  for (size_t j = 0; j < expected.values.size(); ++j) {
    EXPECT_LE(std::fabs(actual.values[j] - expected.values[j]),
              kAgreement * std::fmax(std::fabs(expected.values[j]), 1.0))
        << "value " << j;
  }
}

class AlrPairDesign : public ::testing::Test {
 protected:
  void SetUp() override { kernel::overrideHostOption(u"host.cpucount", 4); }
  void TearDown() override { kernel::clearHostOptionOverrides(); }
};

TEST_F(AlrPairDesign, UserDesignsSpellingOutBuiltInStructuresGiveTheirFits) {
  struct Case {
    const char* name;
    FixtureRequest request;
    int32_t d;
    int32_t builtIn;
    int32_t q;
    DesignFn z;
  };
  // q follows from d: a parameter for each pair needs 4 * 3 / 2 = 6 for ohio and 3 * 2 / 2 = 3 for
  // muscatine.
  const Case cases[] = {
      {"ohio common", ohio(), 4, 1, 1, common},
      {"ohio positions", ohio(), 4, 6, 6, perPosition},
      {"muscatine positions", muscatine(), 3, 6, 3, perPosition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference fit and the user designs both run with two workers, so the route of the design
    // is the only difference between them.
    const Result builtIn = fit(c.request, {Source::kBuiltIn, c.builtIn, c.q, c.z}, 2, c.d);
    for (const Source source : {Source::kOptionsMatrix,
                                Source::kPushedPairs,
                                Source::kPushedUnkeyedPairs,
                                Source::kClusterRows}) {
      SCOPED_TRACE(static_cast<int>(source));
      // The built-in type is 0 because fit reads it only for kBuiltIn. With kClusterRows each
      // subject gets a copy of the same block, as these designs ignore the cluster number.
      expectSameFit(builtIn, fit(c.request, {source, 0, c.q, c.z}, 2, c.d));
    }
  }
}

TEST_F(AlrPairDesign, ClusterDesignsAgreeWhereverAWorkerStarts) {
  for (const auto& [name, request, d] :
       {std::tuple{"ohio", ohio(), 4}, std::tuple{"muscatine", muscatine(), 3}}) {
    SCOPED_TRACE(name);
    // Because the blocks alternate between clusters, a worker that began at a neighbour's block
    // would use the wrong parameter and move the estimates.
    const Design design{Source::kClusterRows, 0, 2, alternating};
    const Result one = fit(request, design, 1, d);
    for (const int32_t threads : {2, 4}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      expectSameFit(one, fit(request, design, threads, d));
    }
  }
}

// An instance of the muscatine data (three positions) after readObservations.
struct ReadInstance {
  explicit ReadInstance(int32_t logorType, uint8_t keyed, const std::vector<double>& matrix = {})
      : provider(muscatine()), values(matrix) {
    FitOptions options = testing::hostOptions(CLUSTFIT_DIST_BINARY, CLUSTFIT_LINK_LOGIT, 1);
    options.repeated = 1;
    options.withinEffect = 1;
    options.corrType = CLUSTFIT_CORR_LOGOR;
    options.logorType = logorType;
    options.corrParam = 1;
    options.pairKeyedByCluster = keyed;
    // Points into the member copy rather than the argument, since a matrix passed as a temporary
    // is gone once the constructor returns.
    options.userPairValues = values.empty() ? nullptr : values.data();
    options.userPairCount = static_cast<int32_t>(values.size());
    options.dataProvider = provider.provider();
    instance = harness.create(options);
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(harness.readObservations(), 0);
    EXPECT_EQ(harness.state()->options->corrDim, 3);
  }
  int32_t push(std::vector<double> row) {
    return instance->entryPoints->addPairRow(
        instance, row.data(), static_cast<int32_t>(row.size()));
  }
  // Returns the first status that is not 0, and orders the rows only if ending them succeeded.
  int32_t finish() {
    const int32_t ended = instance->entryPoints->endPairRows(instance);
    return ended != 0 ? ended : instance->entryPoints->orderPairRows(instance);
  }
  std::vector<double> ordered() const {
    const intake::IntakeState& intake = state()->intake;
    // Copies pairRowCount rows of pairRowDoubles each into one flat vector, so that a test can
    // compare keys and values together.
    return {intake.orderedPairRows,
            intake.orderedPairRows + intake.pairRowCount * intake.pairRowDoubles};
  }
  core::FitState* state() const { return frame::fitStateOf(instance); }

  // The order of the members matters: they are destroyed in reverse, so the harness goes before
  // the provider and the values that its options point to.
  FixtureProvider provider;
  std::vector<double> values;
  FitHarness harness;
  EngineInstance* instance = nullptr;
};

TEST(AlrPairRows, ComeOutInKeyOrder) {
  {
    SCOPED_TRACE("pairs keyed by position");
    ReadInstance read(4, 1);
    // The value spells out the pair, 12 for (1,2), so a row whose value was separated from its key
    // would show in the comparison.
    ASSERT_EQ(read.push({1, 2, 12}), 0);
    ASSERT_EQ(read.push({0, 1, 1}), 0);
    ASSERT_EQ(read.push({0, 2, 2}), 0);
    ASSERT_EQ(read.finish(), 0);
    EXPECT_EQ(read.ordered(), (std::vector<double>{0, 1, 1, 0, 2, 2, 1, 2, 12}));
    // Ordering also redirects the options to the sorted rows, so a design that was pushed is found
    // in the same place as a matrix from the options.
    EXPECT_EQ(read.state()->options->userPairValues, read.state()->intake.orderedPairRows);
    // Three rows of three doubles; as with a matrix, the count is in doubles.
    EXPECT_EQ(read.state()->options->userPairCount, 9);
  }
  {
    SCOPED_TRACE("pairs in push order");
    ReadInstance read(4, 0);
    ASSERT_EQ(read.push({12}), 0);
    ASSERT_EQ(read.push({1}), 0);
    ASSERT_EQ(read.push({2}), 0);
    ASSERT_EQ(read.finish(), 0);
    // Without keys nothing is sorted: 12 stays first.
    EXPECT_EQ(read.ordered(), (std::vector<double>{12, 1, 2}));
    EXPECT_EQ(read.state()->options->userPairValues, read.state()->intake.orderedPairRows);
  }
  {
    // Subject ids 3 (level 2) and 1 (level 0): the rows of a subject keep their push order.
    SCOPED_TRACE("rows keyed by cluster");
    ReadInstance read(5, 0);
    ASSERT_EQ(read.push({3, 30}), 0);
    ASSERT_EQ(read.push({1, 10}), 0);
    ASSERT_EQ(read.push({3, 31}), 0);
    ASSERT_EQ(read.finish(), 0);
    // The key has become the subject's level, so id 1 appears as 0 and id 3 as 2. The rows 30 and
    // 31 share level 2 and keep their order.
    EXPECT_EQ(read.ordered(), (std::vector<double>{0, 10, 2, 30, 2, 31}));
  }
  {
    SCOPED_TRACE("an unknown subject");
    ReadInstance read(5, 1);
    ASSERT_EQ(read.push({1, 0, 1, 5}), 0);
    ASSERT_EQ(read.push({-7, 0, 1, 6}), 0);
    ASSERT_EQ(read.finish(), 0);
    // A subject that is not in the data is not an error at any of these calls: its row gets level
    // -1 and therefore sorts ahead of level 0.
    EXPECT_EQ(read.ordered(), (std::vector<double>{-1, 0, 1, 6, 0, 0, 1, 5}));
  }
  {
    SCOPED_TRACE("rows of another length");
    ReadInstance read(4, 1);
    ASSERT_EQ(read.push({0, 1, 1}), 0);
    // After a row of three doubles, one of four is refused at the push itself, not later when the
    // rows are ended.
    EXPECT_EQ(read.push({0, 2, 1, 1}), CLUSTFIT_HOST_INVALID);
  }
}

TEST(AlrPairRows, UserMatrixIsSortedByItsPositions) {
  ReadInstance read(4, 0, {1, 2, 12, 0, 2, 2, 0, 1, 1});
  ASSERT_EQ(read.instance->entryPoints->sortUserPairMatrix(read.instance), 0);
  // Read from the options after the sort, not from the vector that was passed in, because this is
  // the pointer the options now hold.
  const double* sorted = read.state()->options->userPairValues;
  EXPECT_EQ(std::vector<double>(sorted, sorted + 9),
            (std::vector<double>{0, 1, 1, 0, 2, 2, 1, 2, 12}));
  // Three positions have three pairs, but these six doubles make only two rows of three, so the
  // matrix is refused.
  ReadInstance short_(4, 0, {1, 2, 12, 0, 2, 2});
  EXPECT_EQ(short_.instance->entryPoints->sortUserPairMatrix(short_.instance),
            CLUSTFIT_HOST_INVALID);
}

}  // namespace
}  // namespace clustfit::estimation
