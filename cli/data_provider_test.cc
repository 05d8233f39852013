/*
 * Feeds small in-memory CSV tables through the provider's C function table and compares what comes
 * back with values worked out by hand. Model, variable and row pointers are fetched once, before
 * the walk; then the data are rewound and each step moves to the next row, evaluates a model and
 * reads the results through those same pointers. The expected numbers therefore depend on two
 * stages: levels are fixed over the usable rows when the provider is built, and row values and
 * status words are filled in as the cursor moves. The last test builds its table directly, because
 * it also lets the provider give cells back.
 */
#include "cli/data_provider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/provider_fixture_test_util.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// Expected values are compared with M exactly, so no genuine response, design or raw value in
// those tables may be -1. The level lists do not use it: there -1 is a real expected level.
constexpr double M = -1;  // marks an expected missing cell in the tables below
// 0x4 and 0x1 together, 0x5: a missing response is also unusable for residuals, so the two bits
// are expected as a pair.
constexpr uint32_t kResponseMissing =
    CLUSTFIT_STATUS_RESPONSE_MISSING | CLUSTFIT_STATUS_RESPONSE_INVALID;
// 0x80 and 0x1 together, 0x81. The 0x4 bit stays out: here the response is present but does not
// fit its trials.
constexpr uint32_t kTrialsInvalid =
    CLUSTFIT_STATUS_TRIALS_INVALID | CLUSTFIT_STATUS_RESPONSE_INVALID;
constexpr uint32_t kFrequencyInvalid =
    CLUSTFIT_STATUS_FREQ_INVALID | CLUSTFIT_STATUS_FREQ_NOT_COUNTED;

using Fixture = ProviderFixture;

// Sets only the formula; tests that need a weight, subject or other option add it to the returned
// copy.
RequestArgs modelArgs(const char* model) {
  RequestArgs args;
  args.model = model;
  return args;
}

TEST(DataProvider, WalksDesignRowsOfAClassByContinuousInteraction) {
  // g's levels come from the usable rows (0, 1, 4): a, b, c. Row 5's "d" is no level.
  Fixture f(
      "y,g,x\n"
      "1.5,a,2\n"
      "2.5,b,3\n"
      ",a,4\n"
      "3.5,b,\n"
      "4.5,c,1\n"
      ",d,5\n",
      modelArgs("y ~ g + x + g:x"));
  CfDataProvider* p = f.p();
  ASSERT_EQ(p->checkData(p), 0);
  CfModelObject* model = f.model(u"GEE Model");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(f.model(u"REPEATED Model"), nullptr);
  EXPECT_EQ(f.model(u"MISS Model"), nullptr);
  // Intercept 1, g 3, x 1 and g:x 3 make 8: each level of g keeps its own column, with none
  // dropped as a reference level.
  ASSERT_EQ(model->designColumns, 8);
  EXPECT_EQ(model->parameterCount, 8);
  EXPECT_EQ(model->rawColumns, 1);
  ASSERT_EQ(model->effectCount, 4);
  struct EffectCase {
    std::u16string name;
    int32_t first, columns, classCount, otherCount;
  };
  // The first columns are running sums of the widths before them: 0, 0 + 1 = 1, 1 + 3 = 4, 4 + 1 =
  // 5. A change in the number of levels of g moves x and g:x as well.
  const EffectCase effects[] = {
      {u"Intercept", 0, 1, 0, 0}, {u"g", 1, 3, 1, 0}, {u"x", 4, 1, 0, 1}, {u"g:x", 5, 3, 1, 1}};
  for (int32_t e = 0; e < 4; ++e) {
    const CfEffectInfo& info = model->effects[e];
    EXPECT_EQ(std::u16string(info.name, static_cast<size_t>(info.nameLength)), effects[e].name);
    EXPECT_EQ(info.firstColumn, effects[e].first);
    EXPECT_EQ(info.columnCount, effects[e].columns);
    // The width serves as the expected level count too, since each level here owns one column; the
    // intercept and x count as one level.
    EXPECT_EQ(info.levelCount, effects[e].columns);
    EXPECT_EQ(info.classVariableCount, effects[e].classCount);
    EXPECT_EQ(info.otherVariableCount, effects[e].otherCount);
  }
  // An effect refers to its class variables by number, the position in the provider's class
  // variable list; g is the sole one, hence 0.
  EXPECT_EQ(model->effects[3].classVariables[0], 0);
  EXPECT_EQ(std::vector<int32_t>(model->effects[3].levelCombinations,
                                 model->effects[3].levelCombinations + 3),
            (std::vector<int32_t>{0, 1, 2}));

  // These are asked for once and read after every row of both passes, so the provider has to
  // refill the same buffers in place rather than hand out new ones.
  const double* design = nullptr;
  const double* raw = nullptr;
  int32_t classCount = -1;
  // What the out argument points to depends on the kind: a row pointer for the design and raw
  // rows, a plain count for the class count.
  ASSERT_EQ(p->getModelRow(p, model, CLUSTFIT_ROW_DESIGN, &design, 0), 0);
  ASSERT_EQ(p->getModelRow(p, model, CLUSTFIT_ROW_RAW, &raw, 0), 0);
  ASSERT_EQ(p->getModelRow(p, model, CLUSTFIT_ROW_CLASS_COUNT, &classCount, 0), 0);
  EXPECT_EQ(classCount, 1);
  CfVariableObject* response = p->getVariable(p, model, CLUSTFIT_ROLE_RESPONSE, 0, 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(p->getVariable(p, model, CLUSTFIT_ROLE_WEIGHT, 0, 0), nullptr);

  struct Row {
    double y;
    std::vector<double> design;  // Intercept, g=a, g=b, g=c, x, g:x a, b, c
    double raw;
    std::vector<int32_t> levels;  // current level of each effect
    uint32_t status;
  };
  // Missing values spread by effect. With g = b and x = 3 the g:x columns are 0, 3, 0. In the
  // fourth row x is missing, so x and all three g:x columns are missing, not just the one for b,
  // while the g columns keep 0, 1, 0. In the last row "d" is no level, so g and g:x are missing
  // but x still reads 5.
  const Row rows[] = {
      {1.5, {1, 1, 0, 0, 2, 2, 0, 0}, 2, {0, 0, 0, 0}, 0},
      {2.5, {1, 0, 1, 0, 3, 0, 3, 0}, 3, {0, 1, 0, 1}, 0},
      {M, {1, 1, 0, 0, 4, 4, 0, 0}, 4, {0, 0, 0, 0}, kResponseMissing},
      {3.5, {1, 0, 1, 0, M, M, M, M}, M, {0, 1, 0, 1}, CLUSTFIT_STATUS_COVARIATE_MISSING},
      {4.5, {1, 0, 0, 1, 1, 0, 0, 1}, 1, {0, 2, 0, 2}, 0},
      {M,
       {1, M, M, M, 5, M, M, M},
       5,
       {0, -1, 0, -1},
       kResponseMissing | CLUSTFIT_STATUS_COVARIATE_MISSING},
  };
  // Two passes: the engine reads the data again for per-observation statistics.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(p->rewindData(p), 0);
    for (size_t r = 0; r < std::size(rows); ++r) {
      SCOPED_TRACE(r);
      // The order matters: the cursor must stand on a row before the model is evaluated, and the
      // row is completed and its status word read only after that.
      ASSERT_NE(p->nextObservation(p), 0);
      ASSERT_EQ(p->evaluateModel(p, model), 0);
      ASSERT_EQ(p->completeModelRow(p, model, 1, 0), 0);
      EXPECT_EQ(model->statusWord, rows[r].status);
      if (rows[r].y == M) {
        EXPECT_TRUE(isMissing(response->value));
      } else {
        EXPECT_EQ(response->value, rows[r].y);
      }
      for (size_t c = 0; c < 8; ++c) {
        if (rows[r].design[c] == M) {
          EXPECT_TRUE(isMissing(design[c])) << "column " << c;
        } else {
          EXPECT_EQ(design[c], rows[r].design[c]) << "column " << c;
        }
      }
      // Compares the two missing states with each other, so a value where none is expected fails
      // just as a missing one does.
      EXPECT_EQ(rows[r].raw == M, isMissing(raw[0]));
      if (rows[r].raw != M) {
        EXPECT_EQ(raw[0], rows[r].raw);
      }
      for (size_t e = 0; e < 4; ++e) EXPECT_EQ(model->effects[e].currentLevel, rows[r].levels[e]);
    }
    // A zero return marks the end of the data; the rewind at the top of the second pass must make
    // the rows available again from there.
    EXPECT_EQ(p->nextObservation(p), 0);
  }
}

TEST(DataProvider, ClassVariablesComeWithUsableLevelsAndFrequencies) {
  // Usable rows: 0 (a, f 2.7 counts 2), 1 (a, 1), 3 (b, 3); row 2's frequency 0.5 is invalid
  // and row 4's response is missing, so "c" is no level.
  Fixture f(
      "y,g,f\n"
      "1,a,2.7\n"
      "2,a,1\n"
      "3,b,0.5\n"
      "4,b,3\n"
      ",c,1\n",
      [] {
        RequestArgs args = modelArgs("y ~ g");
        args.freq = "f";
        return args;
      }());
  CfDataProvider* p = f.p();
  CfVariableObject* g = p->classVariableAt(p, 0, 0);
  ASSERT_NE(g, nullptr);
  // An index past the last class variable gives null, which lets a caller list them without
  // knowing the count.
  EXPECT_EQ(p->classVariableAt(p, 1, 0), nullptr);
  // Lookup by position and lookup by number must yield the same object, as callers compare and
  // keep these pointers.
  EXPECT_EQ(p->classVariableObject(p, f.model(u"GEE Model"), 0, 0, 0), g);
  EXPECT_EQ(std::string(g->name, static_cast<size_t>(g->nameLength)), "g");
  EXPECT_EQ(g->isClass, 1);
  EXPECT_EQ(g->isNumeric, 0);
  ASSERT_EQ(g->levelCount, 2);
  EXPECT_EQ(std::string(g->levelTexts[0], static_cast<size_t>(g->levelTextLengths[0])), "a");
  EXPECT_EQ(std::string(g->levelTexts[1], static_cast<size_t>(g->levelTextLengths[1])), "b");
  // Level frequencies add the floored frequencies of usable rows: a gets 2 + 1 = 3, and b gets 3
  // from the fourth row alone, its 0.5 row adding nothing.
  EXPECT_EQ(g->levelFrequencies[0], 3);
  EXPECT_EQ(g->levelFrequencies[1], 3);
  EXPECT_EQ(g->levelOrder[0], 0);
  EXPECT_EQ(g->levelOrder[1], 1);
  EXPECT_EQ(g->formattedWidth, 1);
  // The level follows the cursor without any model being evaluated. The third row is unusable
  // through its frequency, yet "b" is a level thanks to the fourth row, so it still gets 1; only
  // "c" is unknown.
  const int32_t expectedLevels[] = {0, 0, 1, 1, kUnknownLevel};
  ASSERT_EQ(p->rewindData(p), 0);
  for (const int32_t level : expectedLevels) {
    ASSERT_NE(p->nextObservation(p), 0);
    EXPECT_EQ(g->levelIndex, level);
  }
}

// All cases share one CSV, one row per case in the same order, so a single index picks the case,
// the data row and the request's usable flag.
TEST(DataProvider, StatusWordsMarkEveryInvalidInput) {
  struct Case {
    const char* name;
    const char* row;  // e,n,x,w,f,o
    uint32_t status;
  };
  // Boundaries worth keeping: events equal to trials are valid, but 0 of 0 is not, because trials
  // must be positive. Missing trials count as invalid trials, not as a missing response. In the
  // last case the bits simply accumulate: 0x5 + 0x20 + 0x8 + 0x110 + 0x200 = 0x33D, without 0x80,
  // as there is no events value to hold against the trials.
  const Case cases[] = {
      {"usable", "1,3,0.5,1,1,0", 0},
      {"events equal to trials", "3,3,0.5,1,1,0", 0},
      {"frequency 2.7 floors to 2", "1,3,0.5,1,2.7,0", 0},
      {"events missing", ",3,0.5,1,1,0", kResponseMissing},
      {"events above trials", "5,3,0.5,1,1,0", kTrialsInvalid},
      {"negative events", "-1,3,0.5,1,1,0", kTrialsInvalid},
      {"trials missing", "1,,0.5,1,1,0", kTrialsInvalid},
      {"trials zero", "0,0,0.5,1,1,0", kTrialsInvalid},
      {"covariate missing", "1,3,,1,1,0", CLUSTFIT_STATUS_COVARIATE_MISSING},
      {"weight zero", "1,3,0.5,0,1,0", CLUSTFIT_STATUS_WEIGHT_INVALID},
      {"weight negative", "1,3,0.5,-1,1,0", CLUSTFIT_STATUS_WEIGHT_INVALID},
      {"weight missing", "1,3,0.5,,1,0", CLUSTFIT_STATUS_WEIGHT_INVALID},
      {"frequency 0.5", "1,3,0.5,1,0.5,0", kFrequencyInvalid},
      {"frequency missing", "1,3,0.5,1,,0", kFrequencyInvalid},
      {"offset missing", "1,3,0.5,1,1,", CLUSTFIT_STATUS_OFFSET_MISSING},
      {"several at once",
       ",3,,0,0.5,",
       kResponseMissing | CLUSTFIT_STATUS_COVARIATE_MISSING | CLUSTFIT_STATUS_WEIGHT_INVALID |
           kFrequencyInvalid | CLUSTFIT_STATUS_OFFSET_MISSING},
  };
  std::string csv = "e,n,x,w,f,o\n";
  for (const Case& c : cases) csv += std::string(c.row) + "\n";
  RequestArgs args = modelArgs("e/n ~ x");
  args.weight = "w";
  args.freq = "f";
  args.offset = "o";
  Fixture f(csv.c_str(), args);
  CfDataProvider* p = f.p();
  CfModelObject* model = f.model(u"GEE Model");
  ASSERT_NE(p->getVariable(p, model, CLUSTFIT_ROLE_TRIALS, 0, 0), nullptr);
  CfVariableObject* frequency = p->getVariable(p, model, CLUSTFIT_ROLE_FREQUENCY, 0, 0);
  ASSERT_NE(frequency, nullptr);
  ASSERT_EQ(p->rewindData(p), 0);
  for (size_t r = 0; r < std::size(cases); ++r) {
    SCOPED_TRACE(cases[r].name);
    ASSERT_NE(p->nextObservation(p), 0);
    ASSERT_EQ(p->evaluateModel(p, model), 0);
    // Ties two separate computations together: the usable flags set while the request is built and
    // the status word formed per row. If they drifted apart, levels would be taken from rows the
    // fit skips, or the reverse.
    EXPECT_EQ(model->statusWord, cases[r].status);
    // The fit can use exactly the rows whose status word is 0 here.
    EXPECT_EQ(f.request.usable[r] != 0, cases[r].status == 0);
  }
  // The frequency is handed over as written; flooring it is the engine's.
  ASSERT_EQ(p->rewindData(p), 0);
  // Three steps from the start land on the third case, whose frequency is 2.7; inserting a case
  // before it changes this count.
  for (int i = 0; i < 3; ++i) ASSERT_NE(p->nextObservation(p), 0);
  EXPECT_EQ(frequency->value, 2.7);
}

TEST(DataProvider, ClassResponseOutsideTheUsableLevelsIsMissing) {
  // "C" occurs only in a row whose covariate is missing, so it is no level of the response.
  Fixture f("y,x\nA,1\n,2\nB,3\nC,\n", modelArgs("y ~ x"));
  CfDataProvider* p = f.p();
  CfModelObject* model = f.model(u"GEE Model");
  CfVariableObject* y = p->getVariable(p, model, CLUSTFIT_ROLE_RESPONSE, 0, 0);
  ASSERT_EQ(y->levelCount, 2);
  // The last row shows how one gap causes another: its missing x makes it unusable, so "C" never
  // becomes a level, and the response is then reported missing beside the covariate.
  const uint32_t expected[] = {
      0, kResponseMissing, 0, kResponseMissing | CLUSTFIT_STATUS_COVARIATE_MISSING};
  ASSERT_EQ(p->rewindData(p), 0);
  for (const uint32_t status : expected) {
    ASSERT_NE(p->nextObservation(p), 0);
    ASSERT_EQ(p->evaluateModel(p, model), 0);
    EXPECT_EQ(model->statusWord, status);
  }
}

TEST(DataProvider, CrossedSubjectEffectAndWithinEffectLevels) {
  // Usable rows (y present, subject and visit present): 0, 1, 2, 3, 5. Levels over them:
  // center A, B; id 2, 10 (numeric order); visit 1, 2. Subject combinations sorted by level:
  // (A,2) 0, (A,10) 1, (B,2) 2; then, in order of first appearance, those only unusable rows
  // have: (C,7) 3 (neither value is a level) and (B,10) 4. Row 6 has no center.
  Fixture f(
      "center,id,visit,y\n"
      "B,2,1,1.0\n"
      "A,10,1,2.0\n"
      "A,2,1,3.0\n"
      "B,2,2,4.0\n"
      "C,7,1,\n"
      "A,10,2,6.0\n"
      ",2,1,7.0\n"
      "B,10,3,\n",
      [] {
        RequestArgs args = modelArgs("y ~ 1");
        args.subjectLists = {"center,id"};
        args.within = "visit";
        return args;
      }());
  CfDataProvider* p = f.p();
  CfModelObject* repeated = f.model(u"REPEATED Model");
  ASSERT_NE(repeated, nullptr);
  ASSERT_EQ(repeated->effectCount, 2);
  const CfEffectInfo& subject = repeated->effects[0];
  const CfEffectInfo& within = repeated->effects[1];
  EXPECT_EQ(std::u16string(subject.name, static_cast<size_t>(subject.nameLength)), u"center:id");
  EXPECT_EQ(subject.classVariableCount, 2);
  EXPECT_EQ(subject.classVariables[0], 0);
  EXPECT_EQ(subject.classVariables[1], 1);
  ASSERT_EQ(subject.levelCount, 5);
  // The combinations lie flat, two entries per subject level in the order center, id: (A,2),
  // (A,10), (B,2), (C,7), (B,10). Neither C nor 7 is a level, so that pair holds two unknown
  // markers, whereas B and 10 are both levels and only their pairing is confined to an unusable
  // row.
  EXPECT_EQ(std::vector<int32_t>(subject.levelCombinations, subject.levelCombinations + 10),
            (std::vector<int32_t>{0, 0, 0, 1, 1, 0, kUnknownLevel, kUnknownLevel, 1, 1}));
  EXPECT_EQ(std::u16string(within.name, static_cast<size_t>(within.nameLength)), u"visit");
  // Visit 3 occurs only in a row without a response: no position of the fit, and that row's
  // level lies past the positions.
  ASSERT_EQ(within.levelCount, 2);
  // Numbering runs on from the subject's variables: center 0, id 1, visit 2.
  EXPECT_EQ(within.classVariables[0], 2);
  // Three entries are read although levelCount is 2: the combinations also cover the extra level
  // given to visit 3.
  EXPECT_EQ(std::vector<int32_t>(within.levelCombinations, within.levelCombinations + 3),
            (std::vector<int32_t>{0, 1, kUnknownLevel}));
  int32_t classCount = 0;
  ASSERT_EQ(p->getModelRow(p, repeated, CLUSTFIT_ROW_CLASS_COUNT, &classCount, 0), 0);
  EXPECT_EQ(classCount, 3);
  const double* design = nullptr;
  // The repeated model has effects but no design row, so asking for one must return an error code.
  EXPECT_NE(p->getModelRow(p, repeated, CLUSTFIT_ROW_DESIGN, &design, 0), 0);

  // Row 6 lacks its center and has no subject level, but its visit 1 is known, so its position is
  // still 0. Row 7 takes the subject level 4 and the position 2, past the two real ones.
  const int32_t subjects[] = {2, 1, 0, 2, 3, 1, -1, 4};
  const int32_t positions[] = {0, 0, 0, 1, 0, 1, 0, 2};
  ASSERT_EQ(p->rewindData(p), 0);
  for (size_t r = 0; r < std::size(subjects); ++r) {
    SCOPED_TRACE(r);
    ASSERT_NE(p->nextObservation(p), 0);
    ASSERT_EQ(p->evaluateModel(p, repeated), 0);
    EXPECT_EQ(subject.currentLevel, subjects[r]);
    EXPECT_EQ(within.currentLevel, positions[r]);
    // Only a missing value sets the status. Rows 4 and 7 carry values that no usable row has, and
    // they still evaluate to 0.
    EXPECT_EQ(repeated->statusWord, r == 6 ? CLUSTFIT_STATUS_COVARIATE_MISSING : 0u);
  }
}

TEST(DataProvider, DescendingResponseListsLevelsInModelledOrder) {
  // Usable rows: no, yes, yes (the missing x drops the last "no").
  Fixture f("y,x\nno,1\nyes,2\nyes,3\nno,\n", [] {
    RequestArgs args = modelArgs("y ~ x");
    args.descending = true;
    return args;
  }());
  CfDataProvider* p = f.p();
  CfModelObject* model = f.model(u"GEE Model");
  CfVariableObject* y = p->getVariable(p, model, CLUSTFIT_ROLE_RESPONSE, 0, 0);
  ASSERT_EQ(y->levelCount, 2);
  EXPECT_EQ(std::string(y->levelTexts[0], static_cast<size_t>(y->levelTextLengths[0])), "yes");
  EXPECT_EQ(std::string(y->levelTexts[1], static_cast<size_t>(y->levelTextLengths[1])), "no");
  // Counts cover usable rows only: "yes" twice and "no" once, although the file has "no" twice.
  EXPECT_EQ(y->levelFrequencies[0], 2);
  EXPECT_EQ(y->levelFrequencies[1], 1);
  // The expected order comes from the same function the request's rules use, so these checks cover
  // how the result is passed on to the variable object, not the ordering rule itself.
  const ResponseOrder expected = orderResponse({.levelCount = 2, .descending = true});
  EXPECT_EQ(y->eventLevel, expected.eventLevel);
  EXPECT_EQ(y->orderKind, expected.orderKind);
  EXPECT_EQ(y->referenceLevel, expected.referenceLevel);
  EXPECT_EQ(y->eventGiven, expected.eventGiven);
  EXPECT_EQ(y->orderFlag, 1);
  // Indexes refer to the modelled order, where yes is 0 and no is 1. The last row is unusable but
  // its "no" is a level through the first row, so it still reads 1.
  const int32_t levels[] = {1, 0, 0, 1};
  ASSERT_EQ(p->rewindData(p), 0);
  for (const int32_t level : levels) {
    ASSERT_NE(p->nextObservation(p), 0);
    EXPECT_EQ(y->levelIndex, level);
  }
}

TEST(DataProvider, SetVariableValueFollowsTheLevels) {
  Fixture f("y,g\n1,3\n2,5\n", [] {
    // C(g) turns the numeric column into a class variable with the levels 3 and 5, at indexes 0
    // and 1.
    RequestArgs args = modelArgs("y ~ C(g)");
    return args;
  }());
  CfDataProvider* p = f.p();
  CfVariableObject* g = p->classVariableAt(p, 0, 0);
  ASSERT_NE(g, nullptr);
  const double five = 5, four = 4, missing = missingValue();
  EXPECT_EQ(p->setVariableValue(p, g, &five), 0);
  EXPECT_EQ(g->levelIndex, 1);
  EXPECT_EQ(g->value, 5);
  // A value between two levels must not be matched to a neighbour. It is accepted with a zero
  // return and leaves the level unknown, which is kept distinct from the missing level checked
  // next.
  EXPECT_EQ(p->setVariableValue(p, g, &four), 0);
  EXPECT_EQ(g->levelIndex, kUnknownLevel);
  EXPECT_EQ(p->setVariableValue(p, g, &missing), 0);
  EXPECT_EQ(g->levelIndex, kMissingLevel);
  // A variable object the provider did not hand out is refused, even though its type is right.
  CfVariableObject stranger{};
  EXPECT_EQ(p->setVariableValue(p, &stranger, &five), CLUSTFIT_HOST_INVALID);
  // Evaluating before the first observation has nothing to evaluate.
  ASSERT_EQ(p->rewindData(p), 0);
  EXPECT_NE(p->evaluateModel(p, f.model(u"GEE Model")), 0);
}

// A provider that gives the cells back gives back only rows its cursor has passed: every row
// still reads its own values, and by the end the pages behind the cursor are gone. The columns
// span several discarding steps (about a million rows each).
TEST(DataProvider, DiscardsOnlyTheRowsItHasPassed) {
  // More than two discarding steps long, so the middle row lies well behind the cursor once the
  // walk ends. A table shorter than one step might never have any pages given back.
  constexpr int64_t kRows = 2'300'000;
  CsvTable table;
  table.source = "big.csv";
  table.rowCount = kRows;
  table.columns.resize(2);
  table.columns[0].name = "y";
  table.columns[1].name = "x";
  for (CsvColumn& column : table.columns) column.numbers.resize(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    // The values identify their row: x is the row number itself, so a cell given back too early
    // would read 0 and be noticed in any row but the first.
    table.columns[0].numbers[static_cast<size_t>(i)] = static_cast<double>(i % 7);
    table.columns[1].numbers[static_cast<size_t>(i)] = static_cast<double>(i);
  }
  RequestArgs args = modelArgs("y ~ x");
  args.dataPath = "big.csv";
  FitRequest request;
  ASSERT_TRUE(buildRequest(table, args, /*threads=*/2, &request).ok());
  std::unique_ptr<DataProvider> provider;
  ASSERT_TRUE(DataProvider::create(table, request, &provider).ok());
  // Switched on only after the request and the provider have been built from the intact table.
  // From here on the data allow a single forward pass, and the rewind below is harmless because no
  // row has been passed yet.
  provider->discardPassedRows(&table);
  CfDataProvider* p = provider->provider();
  const std::u16string name = u"GEE Model";
  CfModelObject* model = p->getModel(p, name.c_str(), static_cast<int64_t>(name.size()));
  ASSERT_NE(model, nullptr);
  const double* design = nullptr;
  ASSERT_EQ(p->getModelRow(p, model, CLUSTFIT_ROW_DESIGN, &design, 0), 0);
  CfVariableObject* response = p->getVariable(p, model, CLUSTFIT_ROLE_RESPONSE, 0, 0);
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(p->rewindData(p), 0);
  int64_t rows = 0;
  int64_t wrong = 0;
  while (p->nextObservation(p) != 0) {
    ASSERT_EQ(p->evaluateModel(p, model), 0);
    // Column 0 of the design is the intercept, so x is in column 1. Mismatches are counted and
    // checked once at the end, which keeps a failure from printing a message for millions of rows.
    if (design[1] != static_cast<double>(rows) || response->value != static_cast<double>(rows % 7))
      ++wrong;
    ++rows;
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(wrong, 0);
  // Rows well inside the passed stretch read as zeros now.
  EXPECT_EQ(table.columns[1].numbers[kRows / 2], 0.0);
  EXPECT_EQ(table.columns[0].numbers[kRows / 2 + 1], 0.0);
}

}  // namespace
}  // namespace clustfit::cli
