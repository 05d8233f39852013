// "ResponseProfile": the level rows of text and numeric responses with frequencies and weighted
// counts, the events/trials rows, and the note for every ordering of a binary response and for
// multinomial responses.
#include "engine/tables/response_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/frame/result_items.h"
#include "engine/tables/tables_test_util.h"

namespace clustfit::tables {
namespace {

using testing::TablesInstance;
using testing::TablesProvider;

// Checks the response table's columns, rows and footnotes against a fake provider. reverseNote and
// orderedNote spell out the expected binary notes; both have the name "status" built in, so tests
// that use them must give the response that name. Each test prepares the provider and options
// before creating the TablesInstance, sets any intake values through the instance's state, then
// builds the table and reads it back. One test reaches the builder through the result item lookup
// instead of calling it.
std::string reverseNote(const std::string& modeled, const std::string& other) {
  return "TASK GEE is modeling the probability that status='" + modeled +
         "'. One way to change this to model the probability that status='" + other +
         "' is to specify the DESCENDING option in the TASK statement.";
}

// Expected text once an ordering or an event has been given: it names the modeled level and leaves
// out the advice on DESCENDING.
std::string orderedNote(const std::string& modeled) {
  return "TASK GEE is modeling the probability that status='" + modeled + "'.";
}

TEST(ResponseProfile, TextBinaryResponseRowsAndColumns) {
  TablesProvider provider;
  provider.fake.setResponseName("status");
  // The lists are level texts, numeric values and frequencies; the empty second list goes with a
  // text response. "no " is padded to the length of "yes", and the cell is expected as "no".
  provider.setResponseLevels({"no ", "yes"}, {}, {7, 5});
  FitOptions options{};
  options.distribution = CLUSTFIT_DIST_BINARY;
  TablesInstance instance(options, provider.provider());

  ASSERT_EQ(buildResponseProfile(instance.state()).code(), 0);
  const kernel::TableContents* table = instance.table(u"ResponseProfile");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->title, "Response Profile");
  // No weight variable is set up here, so there is no WeightCount column.
  ASSERT_EQ(testing::columnNames(*table),
            (std::vector<std::string>{"OrderedValue", "status", "Count"}));
  EXPECT_EQ(table->columns[0].label, "Ordered Value");
  EXPECT_EQ(table->columns[0].type, CLUSTFIT_COLUMN_INTEGER);
  EXPECT_EQ(table->columns[0].width, 4);
  EXPECT_EQ(table->columns[1].label, "status");
  EXPECT_EQ(table->columns[1].type, CLUSTFIT_COLUMN_TEXT);
  EXPECT_EQ(table->columns[1].width, 3);  // the variable's formatted width
  EXPECT_EQ(table->columns[2].label, "Total Frequency");
  EXPECT_EQ(table->columns[2].type, CLUSTFIT_COLUMN_DOUBLE);
  ASSERT_EQ(table->rows.size(), 2u);
  // Ordered values start at 1 while levels and rows start at 0, so row 0 shows 1.
  EXPECT_EQ(testing::number(*table, 0, "OrderedValue"), 1);
  EXPECT_EQ(testing::text(*table, 0, "status"), "no");
  EXPECT_EQ(testing::number(*table, 0, "Count"), 7);
  EXPECT_EQ(testing::number(*table, 1, "OrderedValue"), 2);
  EXPECT_EQ(testing::text(*table, 1, "status"), "yes");
  EXPECT_EQ(testing::number(*table, 1, "Count"), 5);
}

TEST(ResponseProfile, BinaryNoteFollowsTheOrderingFields) {
  // The four fields after referenceLevel decide the note. OrderFlagOnly, AscendingKindOnly and
  // EventGivenFirstLevel each set a single one of the flag, the kind and the event, which shows
  // that any of them alone removes the DESCENDING advice. In DefaultReferenceNo all are zero and
  // reference 0 gives modeled level 1 - 0 = 1, "yes".
  struct Case {
    const char* name;
    int32_t referenceLevel;
    int32_t orderKind;
    int32_t orderFlag;
    int32_t eventGiven;
    // Counts only when eventGiven is nonzero. EventGivenFirstLevel has reference 0, which alone
    // would lead to "yes"; the expected "no" shows that the given level 0 wins.
    int32_t eventLevel;
    std::string note;
  };
  // Levels: 0 "no", 1 "yes". The modeled level is the one that is not the reference, unless
  // the event level was given.
  const std::vector<Case> cases = {
      {"DefaultReferenceNo", 0, 0, 0, 0, 0, reverseNote("yes", "no")},
      {"DefaultReferenceYes", 1, 0, 0, 0, 0, reverseNote("no", "yes")},
      {"Descending", 1, -3, 1, 0, 0, orderedNote("no")},
      {"OrderFlagOnly", 0, 0, 1, 0, 0, orderedNote("yes")},
      {"AscendingKindOnly", 1, -1, 0, 0, 0, orderedNote("no")},
      {"EventGivenFirstLevel", 0, 0, 0, 1, 0, orderedNote("no")},
      {"EventGivenSecondLevel", 1, -3, 1, 1, 1, orderedNote("yes")},
  };
  // Provider and instance are new for each case, so a footnote or an ordering field cannot carry
  // over to the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablesProvider provider;
    provider.fake.setResponseName("status");
    provider.setResponseLevels({"no ", "yes"}, {}, {7, 5});
    CfVariableObject* response = provider.response();
    response->referenceLevel = c.referenceLevel;
    response->orderKind = c.orderKind;
    response->orderFlag = c.orderFlag;
    response->eventGiven = c.eventGiven;
    response->eventLevel = c.eventLevel;
    FitOptions options{};
    options.distribution = CLUSTFIT_DIST_BINARY;
    TablesInstance instance(options, provider.provider());

    ASSERT_EQ(buildResponseProfile(instance.state()).code(), 0);
    const kernel::TableContents* table = instance.table(u"ResponseProfile");
    ASSERT_NE(table, nullptr);
    // Comparing the whole list also checks that there is exactly one footnote.
    EXPECT_EQ(table->footnotes, std::vector<std::string>{c.note});
  }
}

TEST(ResponseProfile, NumericResponseWithWeights) {
  TablesProvider provider;
  provider.fake.setResponseName("status");
  // Gives the model a weight variable, which is what makes the builder add the fourth column.
  provider.fake.useWeight();
  // With numeric values given, the response column is expected to hold doubles of width 8 instead
  // of the level texts.
  provider.setResponseLevels({"0", "1"}, {0.0, 1.0}, {4, 6});
  FitOptions options{};
  options.distribution = CLUSTFIT_DIST_BINARY;
  TablesInstance instance(options, provider.provider());
  double weightCounts[] = {3.5, 6.25};
  // The state only points at the local array, so the array has to stay alive while the table is
  // built.
  instance.state()->intake.levelWeightCounts = weightCounts;

  ASSERT_EQ(buildResponseProfile(instance.state()).code(), 0);
  // The array is declared after the instance and so ends its life first. Clearing the pointer
  // keeps the instance from being torn down with a pointer to a dead array.
  instance.state()->intake.levelWeightCounts = nullptr;
  const kernel::TableContents* table = instance.table(u"ResponseProfile");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(testing::columnNames(*table),
            (std::vector<std::string>{"OrderedValue", "status", "Count", "WeightCount"}));
  EXPECT_EQ(table->columns[1].type, CLUSTFIT_COLUMN_DOUBLE);
  EXPECT_EQ(table->columns[1].width, 8);
  EXPECT_EQ(table->columns[3].label, "Total Frequency");
  EXPECT_EQ(table->columns[3].type, CLUSTFIT_COLUMN_DOUBLE);
  ASSERT_EQ(table->rows.size(), 2u);
  const double values[] = {0.0, 1.0};
  const double counts[] = {4, 6};
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(testing::number(*table, r, "OrderedValue"), static_cast<double>(r + 1));
    EXPECT_EQ(testing::number(*table, r, "status"), values[r]);
    EXPECT_EQ(testing::number(*table, r, "Count"), counts[r]);
    // 3.5 and 6.25 have exact binary forms, so comparing for equality is sound.
    EXPECT_EQ(testing::number(*table, r, "WeightCount"), weightCounts[r]);
  }
  // The note quotes the level texts "1" and "0" even though the column holds numbers. The ordering
  // fields are left alone, and the longer note is expected.
  EXPECT_EQ(table->footnotes, std::vector<std::string>{reverseNote("1", "0")});
}

TEST(ResponseProfile, EventsTrialsRowsWithoutNote) {
  TablesProvider provider;
  provider.fake.useTrials();
  // The weight variable makes no difference here: the events/trials branch does not look for one,
  // and three columns are expected.
  provider.fake.useWeight();
  FitOptions options{};
  options.distribution = CLUSTFIT_DIST_BINARY;
  options.eventsTrials = 1;
  TablesInstance instance(options, provider.provider());
  // Both rows come from these two sums: 7 events, and 20 - 7 = 13 nonevents.
  instance.state()->intake.totals.eventsSum = 7;
  instance.state()->intake.totals.trialsSum = 20;

  void* handle = nullptr;
  ASSERT_TRUE(frame::resultItemValue(instance.state(), CLUSTFIT_RESULT_RESPONSE_PROFILE, &handle));
  const kernel::TableContents& table = kernel::tableContents(static_cast<CfTable*>(handle));
  ASSERT_EQ(testing::columnNames(table),
            (std::vector<std::string>{"OrderedValue", "Outcome", "Count"}));
  EXPECT_EQ(table.columns[1].label, "Binary Outcome");
  EXPECT_EQ(table.columns[1].type, CLUSTFIT_COLUMN_TEXT);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(testing::number(table, 0, "OrderedValue"), 1);
  EXPECT_EQ(testing::text(table, 0, "Outcome"), "Event");
  EXPECT_EQ(testing::number(table, 0, "Count"), 7);
  EXPECT_EQ(testing::number(table, 1, "OrderedValue"), 2);
  EXPECT_EQ(testing::text(table, 1, "Outcome"), "Nonevent");
  EXPECT_EQ(testing::number(table, 1, "Count"), 13);
  // The note is added only after level rows, so a binary distribution with events/trials has no
  // footnote.
  EXPECT_TRUE(table.footnotes.empty());
}

TEST(ResponseProfile, MultinomialAndOtherNotes) {
  struct Case {
    const char* name;
    int32_t distribution;
    int32_t link;
    std::vector<std::string> notes;
  };
  // The first two cases differ only in the link, which selects between naming the reference and
  // the cumulated text. The Poisson case expects an empty list, since that distribution gets no
  // note.
  const std::vector<Case> cases = {
      {"GeneralizedLogit",
       CLUSTFIT_DIST_MULTINOMIAL,
       CLUSTFIT_LINK_GENERALIZED_LOGIT,
       {"Logits modeled use 'high' as the reference category."}},
      {"CumulativeLogit",
       CLUSTFIT_DIST_MULTINOMIAL,
       CLUSTFIT_LINK_LOGIT,
       {"Probabilities modeled are cumulated over the lower Ordered Values."}},
      {"PoissonHasNone", CLUSTFIT_DIST_POISSON, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablesProvider provider;
    provider.fake.setResponseName("status");
    provider.setResponseLevels({"low ", "mid ", "high"}, {}, {2, 3, 4});
    // Level 2 is "high", the last of the three. Only the generalized logit case shows it in its
    // note.
    provider.response()->referenceLevel = 2;
    FitOptions options{};
    options.distribution = c.distribution;
    options.link = c.link;
    TablesInstance instance(options, provider.provider());

    ASSERT_EQ(buildResponseProfile(instance.state()).code(), 0);
    const kernel::TableContents* table = instance.table(u"ResponseProfile");
    ASSERT_NE(table, nullptr);
    // The rows do not depend on the distribution, so all cases expect the same three.
    ASSERT_EQ(table->rows.size(), 3u);
    EXPECT_EQ(testing::text(*table, 2, "status"), "high");
    EXPECT_EQ(testing::number(*table, 2, "OrderedValue"), 3);
    EXPECT_EQ(testing::number(*table, 2, "Count"), 4);
    EXPECT_EQ(table->footnotes, c.notes);
  }
}

}  // namespace
}  // namespace clustfit::tables
