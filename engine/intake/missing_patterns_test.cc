// Missing-data patterns and the missingness rules, driven through intake: subjects are written
// as visit strings over the within-subject positions ('O' observed, 'M' missed response,
// 'X' response-model covariate missing, 'Q' observed with a missing covariate of the
// missingness model, '-' no row at that position).
#include "engine/intake/missing_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/host/message_codes.h"
#include "engine/intake/fake_provider_test_util.h"
#include "engine/intake/fit_state_test_util.h"
#include "engine/intake/read_observations.h"

namespace clustfit::intake {
namespace {

using testing::FakeProvider;
using testing::FakeRow;
using testing::int32Cell;
using testing::TestInstance;

using Rows = std::vector<std::vector<double>>;

// Subject s has visit string subjects[s]; the response at position p is 10 s + p.
void addSubjects(FakeProvider* fake, const std::vector<std::string>& subjects) {
  const int32_t positions = static_cast<int32_t>(subjects[0].size());
  fake->setDesignColumns(1);
  fake->setRepeated(static_cast<int32_t>(subjects.size()), positions);
  fake->setMissModel(1);
  for (int32_t s = 0; s < static_cast<int32_t>(subjects.size()); ++s) {
    for (int32_t p = 0; p < positions; ++p) {
      const char kind = subjects[static_cast<size_t>(s)][static_cast<size_t>(p)];
      if (kind == '-') continue;
      FakeRow row;
      row.design = {1.0};
      row.missDesign = {1.0};
      row.subject = s;
      row.within = p;
      row.response = 10.0 * s + p;
      if (kind == 'M') {
        row.response = missingValue();
        row.status = CLUSTFIT_STATUS_RESPONSE_MISSING;
      }
      if (kind == 'X') row.status = CLUSTFIT_STATUS_COVARIATE_MISSING;
      if (kind == 'Q') row.missStatus = CLUSTFIT_STATUS_COVARIATE_MISSING;
      fake->rows.push_back(row);
    }
  }
}

FitOptions missOptions(bool missModel, int32_t prevCount = 0, bool prevY = false) {
  FitOptions options{};
  options.repeated = 1;
  options.withinEffect = 1;
  options.corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  options.missModel = missModel;
  options.missPrevYCount = prevCount;
  options.missPrevY = prevY;
  return options;
}

struct DropoutCase {
  std::string name;
  std::vector<std::string> subjects;
  int32_t status;
  std::vector<int32_t> codes;
};

TEST(MissingPatterns, AllowsOnlyMonotoneDropoutFromPositionZero) {
  const std::vector<DropoutCase> cases = {
      {"MonotoneDropout", {"OOMM", "OOOO"}, 0, {}},
      {"MissedThenObserved", {"OMO", "OOO"}, -1, {CLUSTMSG_ERROR_NONMONOTONE_MISSING}},
      {"ShortClusterWithoutMissedVisit",
       {"OO--", "OOMM"},
       -1,
       {CLUSTMSG_ERROR_NONMONOTONE_MISSING}},
      {"FirstSubjectStartsLate", {"-OOM", "OOOM"}, -1, {CLUSTMSG_ERROR_NONMONOTONE_MISSING}},
      {"LaterSubjectStartsLate", {"OOOM", "-OOM"}, -1, {CLUSTMSG_ERROR_NONMONOTONE_MISSING}},
  };
  for (const DropoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    addSubjects(&fake, c.subjects);
    TestInstance instance(missOptions(true), 1, fake.provider());
    EXPECT_EQ(c.status, readObservations(instance.state()));
    EXPECT_EQ(c.codes, TestInstance::messageCodes());
  }
}

std::vector<int32_t> riskFlags(TestInstance& instance) {
  const int32_t column = instance.options()->layout.colRiskFlag;
  std::vector<int32_t> flags;
  for (const std::vector<double>& row : instance.workerRows(0)) {
    flags.push_back(int32Cell(row[static_cast<size_t>(column)]));
  }
  return flags;
}

TEST(MissingPatterns, SetsRiskFlagsOfFirstVisitsAndLaterMissedVisits) {
  {
    SCOPED_TRACE("one previous visit");
    FakeProvider fake;
    addSubjects(&fake, {"OOMM"});
    TestInstance instance(missOptions(true, 1), 1, fake.provider());
    ASSERT_EQ(0, readObservations(instance.state()));
    // Position 0 is before the risk set; the first missed visit is in it, the second is not.
    EXPECT_EQ((std::vector<int32_t>{1, 0, 0, 1}), riskFlags(instance));
  }
  {
    SCOPED_TRACE("two previous visits, second missed");
    FakeProvider fake;
    addSubjects(&fake, {"OMMM"});
    TestInstance instance(missOptions(true, 2), 1, fake.provider());
    EXPECT_EQ(-1, readObservations(instance.state()));
    EXPECT_EQ(std::vector<int32_t>{CLUSTMSG_ERROR_NONMONOTONE_MISSING},
              TestInstance::messageCodes());
    const std::vector<int32_t> flags = riskFlags(instance);
    ASSERT_EQ(4u, flags.size());
    EXPECT_EQ(1, flags[0]);
    EXPECT_EQ(1, flags[1]);
  }
}

TEST(MissingPatterns, CarriesThePreviousResponsesLatestFirst) {
  FakeProvider fake;
  addSubjects(&fake, {"OOOM", "OOMM"});
  TestInstance instance(missOptions(true, 2, true), 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  const int32_t column = instance.options()->layout.colPrevY;
  ASSERT_GT(column, 0);
  const Rows rows = instance.workerRows(0);
  ASSERT_EQ(8u, rows.size());
  auto previous = [&](size_t row) {
    return std::vector<double>{rows[row][static_cast<size_t>(column)],
                               rows[row][static_cast<size_t>(column) + 1]};
  };
  // Subject 0: positions 2 and 3 carry (y1, y0) and (y2, y1).
  EXPECT_EQ((std::vector<double>{1.0, 0.0}), previous(2));
  EXPECT_EQ((std::vector<double>{2.0, 1.0}), previous(3));
  // Subject 1 (responses 10, 11): its own responses, nothing of subject 0.
  EXPECT_EQ((std::vector<double>{11.0, 10.0}), previous(6));
  EXPECT_EQ(0.0, previous(4)[0]);
}

struct PatternNodeView {
  std::vector<int32_t> pattern;
  std::vector<int64_t> subjects;
};

std::vector<PatternNodeView> patternNodes(TestInstance& instance) {
  IndexTree* tree = instance.state()->intake.patternTree;
  const int32_t size = instance.options()->corrDim;
  std::vector<PatternNodeView> nodes;
  for (void* item = tree->first(tree); item != nullptr; item = tree->next(tree, item)) {
    auto* node = static_cast<PatternNode*>(item);
    PatternNodeView view;
    view.pattern.assign(node->key, node->key + size);
    for (const SubjectLink* link = &node->firstSubject; link != nullptr; link = link->next) {
      view.subjects.push_back(link->subjectKey);
    }
    EXPECT_EQ(static_cast<int32_t>(view.subjects.size()), node->subjectCount);
    nodes.push_back(view);
  }
  return nodes;
}

TEST(MissingPatterns, FilesEachDistinctPatternOnceWithItsSubjects) {
  FakeProvider fake;
  addSubjects(&fake, {"OOO", "OMO", "OOO"});
  TestInstance instance(missOptions(false), 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  EXPECT_EQ(2, instance.state()->intake.patternCount);
  const std::vector<PatternNodeView> nodes = patternNodes(instance);
  ASSERT_EQ(2u, nodes.size());
  // Descending key order: (1, 1, 1) before (1, 0, 1).
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), nodes[0].pattern);
  EXPECT_EQ((std::vector<int64_t>{0, 2}), nodes[0].subjects);
  EXPECT_EQ((std::vector<int32_t>{1, 0, 1}), nodes[1].pattern);
  EXPECT_EQ((std::vector<int64_t>{1}), nodes[1].subjects);
}

TEST(MissingPatterns, PositionsWithoutARowReadZero) {
  FakeProvider fake;
  // Subject 1 repeats subject 0's pattern, so the candidate it filled is reused by subject 2,
  // whose rows at positions 1 and 2 are absent.
  addSubjects(&fake, {"OOO", "OOO", "O--", "O--", "OO-"});
  TestInstance instance(missOptions(false), 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  EXPECT_EQ(3, instance.state()->intake.patternCount);
  const std::vector<PatternNodeView> nodes = patternNodes(instance);
  ASSERT_EQ(3u, nodes.size());
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), nodes[0].pattern);
  EXPECT_EQ((std::vector<int64_t>{0, 1}), nodes[0].subjects);
  EXPECT_EQ((std::vector<int32_t>{1, 1, 0}), nodes[1].pattern);
  EXPECT_EQ((std::vector<int64_t>{4}), nodes[1].subjects);
  EXPECT_EQ((std::vector<int32_t>{1, 0, 0}), nodes[2].pattern);
  EXPECT_EQ((std::vector<int64_t>{2, 3}), nodes[2].subjects);
}

TEST(MissingPatterns, ReportsEveryKindOfViolationInOrder) {
  FakeProvider fake;
  // Subject 0 drops back in (N); subject 1 misses a response-model covariate at its last visit
  // (B under observation-level weighting, and R); subject 2 misses a missingness covariate (M).
  addSubjects(&fake, {"OMOO", "OOOX", "QOOO"});
  FitOptions options = missOptions(true);
  options.missWeighting = 1;
  TestInstance instance(options, 1, fake.provider());
  EXPECT_EQ(-1, readObservations(instance.state()));
  EXPECT_EQ((std::vector<int32_t>{CLUSTMSG_ERROR_NONMONOTONE_MISSING,
                                  CLUSTMSG_BADDATA,
                                  CLUSTMSG_ERROR_MISSING_XMISS_MISSMODEL,
                                  CLUSTMSG_ERROR_MISSING_XMISS_MAINMODEL}),
            TestInstance::messageCodes());
  for (const auto& message : TestInstance::messages()) {
    EXPECT_EQ(CLUSTFIT_SEVERITY_ERROR, message.severity);
  }
}

}  // namespace
}  // namespace clustfit::intake
