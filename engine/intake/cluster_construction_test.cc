// Cluster construction: the partition of whole clusters among 1 to 4 workers with in-memory
// and spilled record files (rows read back and compared bit for bit with rows built here from
// the observations), the positions, the cluster statistics and the clustering rules.
#include "engine/intake/cluster_construction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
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
using testing::int64AsCell;
using testing::int64Cell;
using testing::RecordBudget;
using testing::TestInstance;

using Rows = std::vector<std::vector<double>>;

// Value-initialises the options, so each field a test does not set is zero: no within effect, no
// missingness model. The correlation type only matters to the checks made after the walk, which is
// why most tests can leave it at the default.
FitOptions repeatedOptions(int32_t corrType = CLUSTFIT_CORR_EXCHANGEABLE) {
  FitOptions options{};
  options.repeated = 1;
  options.corrType = corrType;
  return options;
}

// Compares bytes rather than values because some cells hold an int64 inside a double slot, and
// such bits may read as NaN or as tiny numbers that == would misjudge. The size test comes first
// so that memcmp never reads past the shorter vector.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Seven subjects of 3, 1, 4, 2, 5, 1 and 3 observations, read in a scrambled order; every
// fifth observation has a missing response. Rows carry (1, x | y | f | subject | position):
// the frequency is the same within a subject.
struct ClusteredData {
  // What the provider serves, in read order, with the unusable observations included; its size is
  // the N of the partition rule.
  std::vector<FakeRow> rows;
  Rows expected;                         // usable rows in subject order, as workers hold them
  std::vector<int32_t> expectedSubject;  // subject of each expected row
  // Indexed by subject. An entry can be 0, and that subject still counts as a cluster.
  std::vector<int32_t> usablePerSubject;
  int32_t positionSpan = 0;  // 1 + the largest position of a usable row
};

// Builds the input and, independently of the walk, the rows the workers should end up with. The
// sizes add up to 19 observations, of which 16 turn out usable: 3, 0, 4, 2, 3, 1 and 3 by subject.
ClusteredData clusteredData() {
  const std::vector<int32_t> sizes = {3, 1, 4, 2, 5, 1, 3};
  std::vector<std::pair<int32_t, int32_t>> order;  // (subject, visit)
  for (int32_t s = 0; s < static_cast<int32_t>(sizes.size()); ++s) {
    for (int32_t v = 0; v < sizes[s]; ++v) order.emplace_back(s, v);
  }
  // A fixed scramble that keeps each subject's visits in order: interleave by a stride.
  std::vector<std::pair<int32_t, int32_t>> scrambled;
  // Start 0 takes entries 0, 5, 10 and 15, start 1 takes 1, 6, 11 and 16, and so on, so
  // neighbouring rows come from different subjects. On its own this breaks the visit order: entry
  // 5, visit 1 of subject 2, comes before entry 4, its visit 0.
  for (int32_t start = 0; start < 5; ++start) {
    for (size_t i = static_cast<size_t>(start); i < order.size(); i += 5)
      scrambled.push_back(order[i]);
  }
  // Sorting by visit alone puts every subject's visits back in ascending order, while stability
  // keeps the subjects mixed within a visit. The seven first visits come out as subjects 0, 4, 5,
  // 6, 1, 3, 2, so the walk has to regroup the rows by key.
  std::stable_sort(scrambled.begin(), scrambled.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  ClusteredData data;
  data.usablePerSubject.assign(sizes.size(), 0);
  // The map iterates by ascending subject, as the subject tree does, and each vector keeps read
  // order, as a node's links do. Flattening it therefore gives the order in which the walk hands
  // rows to the workers.
  std::map<int32_t, std::vector<std::pair<int32_t, FakeRow>>> bySubject;  // in read order
  for (size_t i = 0; i < scrambled.size(); ++i) {
    const auto [subject, visit] = scrambled[i];
    FakeRow row;
    row.subject = subject;
    row.design = {1.0, 0.25 * static_cast<double>(i) + subject};
    // Unique to each observation, since no visit number reaches 10: subject 2, visit 3 gives 23.5.
    // A row that lands in the wrong place therefore cannot compare equal to the expected one.
    row.response = 10.0 * subject + visit + 0.5;
    // Depends on the subject alone, so the rule against unequal frequencies within a subject is
    // not triggered.
    row.frequency = 1.0 + subject % 3;
    // Hits read indices 4, 9 and 14. The first is the only row of subject 1, which becomes a
    // cluster with no usable row; the other two are visits 1 and 2 of subject 4, whose used rows
    // then sit at positions 0, 3 and 4.
    if (i % 5 == 4) {
      row.response = missingValue();
      row.status = CLUSTFIT_STATUS_RESPONSE_MISSING;
    }
    data.rows.push_back(row);
    bySubject[subject].emplace_back(static_cast<int32_t>(i), row);
  }
  for (const auto& [subject, rows] : bySubject) {
    int32_t position = 0;
    for (const auto& [index, row] : rows) {
      // Only usable rows are expected at a worker, because without a missingness model the walk
      // drops the others.
      if (row.status == 0) {
        data.expected.push_back({row.design[0],
                                 row.design[1],
                                 row.response,
                                 row.frequency,
                                 int64AsCell(subject),
                                 int64AsCell(position)});
        data.expectedSubject.push_back(subject);
        ++data.usablePerSubject[static_cast<size_t>(subject)];
        // Subject 4 sets the maximum: its last used row is at position 4, giving a span of 5
        // although no subject has more than 4 usable rows.
        data.positionSpan = std::max(data.positionSpan, position + 1);
      }
      // Advances for unusable rows too, as the walk does, so a missing response leaves a gap in
      // the positions instead of shifting the later rows.
      ++position;
    }
  }
  return data;
}

// The partition rule: the first n - 1 workers take whole subjects until they hold
// ceil(N / n) rows, N counting every intake row; the last takes the rest.
std::vector<int64_t> referenceShares(const std::vector<int32_t>& usable,
                                     int64_t intakeRows,
                                     int32_t workers) {
  // Integer ceiling. For the 19 rows of clusteredData it gives 19, 10, 7 and 5 with 1 to 4
  // workers.
  const int64_t target = (intakeRows + workers - 1) / workers;
  std::vector<int64_t> shares(static_cast<size_t>(workers), 0);
  size_t subject = 0;
  for (int32_t w = 0; w < workers; ++w) {
    const bool last = w == workers - 1;
    int64_t held = 0;
    // The target is tested before a subject is taken, so a worker may overshoot but never splits
    // one. With four workers and target 5, the first takes subjects 0 to 2 (3 + 0 + 4 = 7 rows),
    // the second 3 and 4 (5 rows), the third 5 and 6 (4 rows), and the last finds none left. The
    // subject without usable rows still adds one to the share.
    while (subject < usable.size() && (last || held < target)) {
      held += usable[subject++];
      ++shares[static_cast<size_t>(w)];
    }
  }
  return shares;
}

// Varying both the budget and the worker count matters because rows are noted and written after
// the walk only with several workers and the intake rows in memory; otherwise they are sent during
// it. Either route must give the same bits.
TEST(ConstructClusters, PartitionsWholeClustersInSubjectOrder) {
  const ClusteredData data = clusteredData();
  for (const int64_t budget : {int64_t{-1}, int64_t{0}}) {
    for (int32_t workers = 1; workers <= 4; ++workers) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", workers " + std::to_string(workers));
      RecordBudget scope(budget);
      FakeProvider fake;
      fake.setDesignColumns(2);
      fake.useFrequency();
      fake.setRepeated(7);
      fake.rows = data.rows;
      TestInstance instance(repeatedOptions(), workers, fake.provider());
      ASSERT_EQ(0, readObservations(instance.state()));

      const std::vector<int64_t> shares =
          referenceShares(data.usablePerSubject, static_cast<int64_t>(data.rows.size()), workers);
      Rows all;
      std::vector<int32_t> subjectWorker(7, -1);
      // Runs on across the workers, so their files joined in worker order must equal the expected
      // list.
      size_t next = 0;
      for (int32_t w = 0; w < workers; ++w) {
        const core::WorkerSlot& slot = instance.slot(w);
        const Rows rows = instance.workerRows(w);
        EXPECT_EQ(shares[static_cast<size_t>(w)], slot.clusterShare) << "worker " << w;
        EXPECT_EQ(static_cast<int64_t>(rows.size()), slot.rowCount);
        // With at most 19 rows the cap of 500 is never reached, so the block equals the row
        // target. The next check allows for a worker without rows, such as the last of four: it
        // has nothing to spill and stays in memory even with budget 0.
        EXPECT_EQ(std::min<int64_t>(slot.rowTarget, 500), slot.rowsPerBlock);
        // Spilled files are read back block by block, in-memory ones as one block.
        EXPECT_EQ(budget == 0 && !rows.empty() ? 0 : 1, slot.inMemory);
        for (const std::vector<double>& row : rows) {
          // Guards the indexing below and stops on surplus rows; the size comparison after the
          // loop catches missing ones.
          ASSERT_LT(next, data.expected.size());
          EXPECT_TRUE(sameBits(data.expected[next], row)) << "row " << next;
          const int32_t subject = data.expectedSubject[next];
          // A cluster lies in one worker: its subject was not seen in an earlier worker.
          EXPECT_TRUE(subjectWorker[static_cast<size_t>(subject)] == -1 ||
                      subjectWorker[static_cast<size_t>(subject)] == w);
          subjectWorker[static_cast<size_t>(subject)] = w;
          all.push_back(row);
          ++next;
        }
      }
      EXPECT_EQ(data.expected.size(), all.size());
      const FitOptions& options = *instance.options();
      // Seven, although subject 1 has no usable row: the walk closes a subject when the next key
      // appears, whatever it counted.
      EXPECT_EQ(7, options.clusterTotal);
      EXPECT_EQ(*std::max_element(data.usablePerSubject.begin(), data.usablePerSubject.end()),
                options.largestCluster);
      // This is 0, from subject 1.
      EXPECT_EQ(*std::min_element(data.usablePerSubject.begin(), data.usablePerSubject.end()),
                options.smallestCluster);
      EXPECT_EQ(options.layout.maxClusterSize, options.corrDim);
      // The dimension covers the largest cluster and every position a used row occupies
      // (positions count unused rows too); this data has a used row at a position beyond the
      // largest cluster's size.
      ASSERT_GT(data.positionSpan, options.largestCluster);
      EXPECT_EQ(std::max(options.largestCluster, data.positionSpan), options.layout.maxClusterSize);
      // The size to reach is 5 and the fullest subject has 4 usable rows, so all seven clusters
      // count as incomplete.
      EXPECT_EQ(static_cast<int32_t>(
                    std::count_if(data.usablePerSubject.begin(),
                                  data.usablePerSubject.end(),
                                  [&](int32_t c) { return c < options.layout.maxClusterSize; })),
                options.incompleteClusters);
      // Set at the start of the checks that follow the walk, so it also shows that they were
      // reached.
      EXPECT_EQ(kBadDataStatus, options.badDataStatus);
      // Without a within effect the position goes in a column of its own behind the columns read:
      // design 0-1, response 2, frequency 3, subject 4, position 5.
      EXPECT_EQ(5, options.layout.colPosition);
    }
  }
}

// Leaves options.repeated at zero, so the rows are copied in intake order without a walk or any
// clustering check.
TEST(ConstructClusters, WithoutSubjectsSplitsRowsByTarget) {
  for (const int64_t budget : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    RecordBudget scope(budget);
    FakeProvider fake;
    fake.setDesignColumns(2);
    for (int32_t i = 0; i < 10; ++i) {
      FakeRow row;
      row.design = {1.0, 0.1 * i};
      row.response = i;
      fake.rows.push_back(row);
    }
    FitOptions options{};
    options.corrType = CLUSTFIT_CORR_INDEPENDENT;
    TestInstance instance(options, 4, fake.provider());
    ASSERT_EQ(0, readObservations(instance.state()));
    // The target is ceil(10 / 4) = 3; three workers fill up to it and the last gets the one row
    // left.
    const int64_t expectedTargets[4] = {3, 3, 3, 1};
    int32_t next = 0;
    for (int32_t w = 0; w < 4; ++w) {
      EXPECT_EQ(expectedTargets[w], instance.slot(w).rowTarget);
      const Rows rows = instance.workerRows(w);
      ASSERT_EQ(static_cast<size_t>(expectedTargets[w]), rows.size());
      for (const std::vector<double>& row : rows) {
        // The last cell is the position column, which the straight copy does not fill in. The
        // design value is recomputed with the same expression as the input, so even its rounding
        // matches bit for bit.
        EXPECT_TRUE(sameBits({1.0, 0.1 * next, static_cast<double>(next), 0.0}, row));
        ++next;
      }
    }
  }
}

// The goal is ceil(12 / 2) = 6 rows. After subject 0 the first worker holds 4, so it takes subject
// 1 as well and ends with 8. rowTarget is therefore the number of rows assigned, not the goal.
TEST(ConstructClusters, GivesWholeSubjectsUntilTheTargetIsReached) {
  FakeProvider fake;
  fake.setDesignColumns(1);
  fake.setRepeated(3);
  for (int32_t s = 0; s < 3; ++s) {
    for (int32_t v = 0; v < 4; ++v) {
      FakeRow row;
      row.design = {1.0};
      row.response = v;
      row.subject = s;
      fake.rows.push_back(row);
    }
  }
  TestInstance instance(repeatedOptions(), 2, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  EXPECT_EQ(8, instance.slot(0).rowTarget);
  EXPECT_EQ(2, instance.slot(0).clusterShare);
  EXPECT_EQ(4, instance.slot(1).rowTarget);
  EXPECT_EQ(1, instance.slot(1).clusterShare);
  EXPECT_EQ(8u, instance.workerRows(0).size());
  EXPECT_EQ(4u, instance.workerRows(1).size());
}

TEST(ConstructClusters, MissingResponsesKeepTheirPosition) {
  FakeProvider fake;
  fake.setDesignColumns(1);
  fake.setRepeated(1);
  for (int32_t v = 0; v < 3; ++v) {
    FakeRow row;
    row.design = {1.0};
    row.response = v == 1 ? missingValue() : v;
    row.status = v == 1 ? CLUSTFIT_STATUS_RESPONSE_MISSING : 0;
    fake.rows.push_back(row);
  }
  // One worker sends rows as they are walked, two write them after the walk.
  for (int32_t workers = 1; workers <= 2; ++workers) {
    SCOPED_TRACE(workers);
    TestInstance instance(repeatedOptions(), workers, fake.provider());
    ASSERT_EQ(0, readObservations(instance.state()));
    // Row: design | y | subject | position.
    const Rows rows = instance.workerRows(0);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(0, int64Cell(rows[0][3]));
    // Position 2, not 1: the walk numbers the missing row before leaving it out.
    EXPECT_EQ(2, int64Cell(rows[1][3]));
    // Cluster size counts usable rows, so the gap in the positions does not enlarge it.
    EXPECT_EQ(2, instance.options()->largestCluster);
  }
}

// With a within effect the position is the within level itself, so it shares that column and may
// skip values.
TEST(ConstructClusters, WithinEffectGivesPositionsAndClusterSize) {
  FakeProvider fake;
  fake.setDesignColumns(1);
  fake.setRepeated(2, /*withinLevels=*/4);
  // Subject 0 at within levels 3 and 1 (read in that order), subject 1 at level 0.
  const int32_t visits[3][2] = {{0, 3}, {0, 1}, {1, 0}};
  for (const auto& visit : visits) {
    FakeRow row;
    row.design = {1.0};
    row.response = 1.0;
    row.subject = visit[0];
    row.within = visit[1];
    fake.rows.push_back(row);
  }
  FitOptions options = repeatedOptions(CLUSTFIT_CORR_LOGOR);
  options.withinEffect = 1;
  options.logorType = 6;
  TestInstance instance(options, 1, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  const FitOptions& derived = *instance.options();
  EXPECT_EQ(3, derived.layout.colWithin);
  EXPECT_EQ(3, derived.layout.colPosition);
  // Comes from the four within levels; the larger subject has only two rows. That is also why both
  // subjects count as incomplete below.
  EXPECT_EQ(4, derived.layout.maxClusterSize);
  EXPECT_EQ(4, derived.corrDim);
  EXPECT_EQ(6, derived.corrParam);  // 4 * 3 / 2 pairs
  EXPECT_EQ(2, derived.incompleteClusters);
  const Rows rows = instance.workerRows(0);
  ASSERT_EQ(3u, rows.size());
  // Rows are ordered by (subject, within level).
  EXPECT_EQ(1, int64Cell(rows[0][3]));
  EXPECT_EQ(3, int64Cell(rows[1][3]));
  EXPECT_EQ(0, int64Cell(rows[2][3]));
  EXPECT_EQ(1, int64Cell(rows[2][2]));
}

// The missingness model adds a second row view over the same buffer. Six rows for two workers give
// a target of 3, so each worker holds one subject.
TEST(ConstructClusters, PointsRowViewsIntoTheRowBuffer) {
  FakeProvider fake;
  fake.setDesignColumns(2);
  fake.useFrequency();
  fake.setRepeated(2, /*withinLevels=*/3);
  fake.setMissModel(1);
  for (int32_t s = 0; s < 2; ++s) {
    for (int32_t v = 0; v < 3; ++v) {
      FakeRow row;
      row.design = {1.0, 2.0};
      row.missDesign = {1.0};
      row.subject = s;
      row.within = v;
      // The missed visit is the last one of subject 0, so no observed visit follows it.
      row.response = s == 0 && v == 2 ? missingValue() : 1.0;
      row.status = s == 0 && v == 2 ? CLUSTFIT_STATUS_RESPONSE_MISSING : 0;
      fake.rows.push_back(row);
    }
  }
  FitOptions options = repeatedOptions();
  options.withinEffect = 1;
  options.missModel = 1;
  TestInstance instance(options, 2, fake.provider());
  ASSERT_EQ(0, readObservations(instance.state()));
  // Layout: design 0-1, response 2, missed-visit flag 3, frequency 4, subject 5, within 6,
  // missingness design 7, missingness response 8, risk flag 9, weight of the missed visit 10.
  for (int32_t w = 0; w < 2; ++w) {
    SCOPED_TRACE("worker " + std::to_string(w));
    core::WorkerSlot& slot = instance.slot(w);
    const double* row = slot.rowBuffer;
    // Has to be a reference: the weight and offset checks compare addresses inside the slot's own
    // view, which a local copy would not share.
    const core::RowView& view = slot.rowViews[0];
    EXPECT_EQ(&slot.rowViews[0], slot.rowView);
    EXPECT_EQ(row, view.design);
    EXPECT_EQ(row + 2, view.response);
    EXPECT_EQ(row + 3, view.missingResponse);
    EXPECT_EQ(row + 4, view.frequency);
    EXPECT_EQ(row + 5, view.subjectKey);
    EXPECT_EQ(row + 6, view.position);
    // Columns missing from this layout give null here, whereas weight and offset fall back to
    // defaults stored in the view, so they can be dereferenced without a test.
    EXPECT_EQ(nullptr, view.trials);
    EXPECT_EQ(nullptr, view.pairA);
    EXPECT_EQ(&view.defaultWeight, view.weight);
    EXPECT_EQ(1.0, *view.weight);
    EXPECT_EQ(&view.defaultOffset, view.offset);
    EXPECT_EQ(0.0, *view.offset);
    EXPECT_NE(nullptr, view.scratch);
    const core::RowView& miss = slot.rowViews[1];
    EXPECT_EQ(row + 7, miss.design);
    EXPECT_EQ(row + 8, miss.response);
    EXPECT_EQ(row + 9, miss.missingResponse);
    EXPECT_EQ(row + 4, miss.frequency);
    // The second view keeps no defaults of its own in use; it borrows those of the first, and the
    // frequency column too.
    EXPECT_EQ(&view.defaultWeight, miss.weight);
    EXPECT_EQ(&view.defaultOffset, miss.offset);
    EXPECT_NE(nullptr, miss.scratch);
    EXPECT_NE(nullptr, slot.recoveryPoint);
    EXPECT_NE(nullptr, slot.workPool);
  }
  // With a missingness model every row goes to the workers, the missed visit included.
  EXPECT_EQ(3u, instance.workerRows(0).size());
  EXPECT_EQ(3u, instance.workerRows(1).size());
  // Two, although this worker received three rows: under a missingness model a row is counted only
  // when its missed-visit flag is zero.
  EXPECT_EQ(2, instance.options()->smallestCluster);
  EXPECT_EQ(3, instance.options()->largestCluster);
}

// One data set with the outcome it should give. A code of 0 means that no message is expected;
// integers lists the arguments the message carries.
struct RuleCase {
  std::string name;
  int32_t corrType;
  int32_t corrParam;
  int32_t userCorrCount;
  std::vector<std::vector<int32_t>> subjects;  // per row: subject, within, frequency
  bool within;
  int32_t status;
  int32_t code;
  std::vector<int64_t> integers;
};

// The duplicate level is found during the walk, where key order puts equal levels next to each
// other, and ends it at once. The other rules are judged after the walk, on the finished
// statistics.
TEST(ConstructClusters, RejectsDataThatBreakTheClusteringRules) {
  // The AR1 and m-dependent cases sit on the boundary: the largest cluster must exceed corrParam,
  // so 1 against 1 and 2 against 2 fail while 2 against 1 passes. The fixed cases have a dimension
  // of 4 and need 4 * 4 = 16 supplied values, so 9 fails.
  const std::vector<RuleCase> cases = {
      {"DuplicateWithinLevel",
       CLUSTFIT_CORR_EXCHANGEABLE,
       0,
       0,
       {{0, 0, 1}, {0, 1, 1}, {0, 1, 1}},
       true,
       -1,
       CLUSTMSG_NOUNIQUE_WITHINEFFECT,
       {}},
      {"UnequalFrequencies",
       CLUSTFIT_CORR_EXCHANGEABLE,
       0,
       0,
       {{0, 0, 2}, {0, 0, 3}, {1, 0, 1}},
       false,
       -1,
       CLUSTMSG_ERROR_UNEQUAL_SUBFREQ,
       {}},
      {"AutoregressiveOnSingleRows",
       CLUSTFIT_CORR_AR1,
       1,
       0,
       {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}},
       false,
       -1,
       CLUSTMSG_CORRW_AR_MDEP_FAILURE,
       {1}},
      {"MDependentTooShort",
       CLUSTFIT_CORR_MDEP,
       2,
       0,
       {{0, 0, 1}, {0, 0, 1}, {1, 0, 1}},
       false,
       -1,
       CLUSTMSG_CORRW_AR_MDEP_FAILURE,
       {2}},
      {"AutoregressiveLongEnough",
       CLUSTFIT_CORR_AR1,
       1,
       0,
       {{0, 0, 1}, {0, 0, 1}, {1, 0, 1}},
       false,
       0,
       0,
       {}},
      {"FixedCorrelationOfTheWrongSize",
       CLUSTFIT_CORR_FIXED,
       0,
       9,
       {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 1}},
       false,
       -1,
       CLUSTMSG_BAD_USERWORKCORR,
       {4}},
      {"FixedCorrelationOfTheRightSize",
       CLUSTFIT_CORR_FIXED,
       0,
       16,
       {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 1}},
       false,
       0,
       0,
       {}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.setDesignColumns(1);
    fake.useFrequency();
    // The within levels have to agree with options.withinEffect set below; 0 goes with the cases
    // that number positions by read order.
    fake.setRepeated(3, c.within ? 2 : 0);
    for (const std::vector<int32_t>& spec : c.subjects) {
      FakeRow row;
      row.design = {1.0};
      row.response = 1.0;
      row.subject = spec[0];
      row.within = spec[1];
      row.frequency = spec[2];
      fake.rows.push_back(row);
    }
    FitOptions options = repeatedOptions(c.corrType);
    options.withinEffect = c.within;
    options.corrParam = c.corrParam;
    options.userCorrCount = c.userCorrCount;
    TestInstance instance(options, 2, fake.provider());
    EXPECT_EQ(c.status, readObservations(instance.state()));
    const auto messages = TestInstance::messages();
    if (c.code == 0) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    // Exactly one message, because construction returns at the first broken rule. It is asserted
    // so that messages[0] is not read from an empty list.
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(c.code, messages[0].code);
    EXPECT_EQ(CLUSTFIT_SEVERITY_ERROR, messages[0].severity);
    EXPECT_EQ(c.integers, messages[0].integers);
  }
}

}  // namespace
}  // namespace clustfit::intake
