// Score-test hypotheses on small designs, written out by hand from the contrast matrices [I | -1]
// and the averaging rows (1/k, ..., 1/k): selection without interactions, averaging over the
// other variable of a class-by-class interaction (in either variable order), zero at a
// continuous variable of a containing effect, and what counts as a containing effect.
#include "cli/constraint_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/formula.h"

namespace clustfit::cli {
namespace {

// a has the levels A, B, C; b the levels u, v; x is continuous.
constexpr char kData[] =
    "y,a,b,x\n"
    "1.0,A,u,0.5\n"
    "2.0,B,v,1.5\n"
    "3.0,C,u,-1\n"
    "1.5,A,v,2\n";

class ConstraintRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(parseCsvText(kData, "constraint_rows_test.csv", {}, &data_).ok());
    const std::vector<uint8_t> usable(4, 1);
    for (const char* name : {"a", "b"}) {
      levels_[name] = buildClassLevels(data_.columns[data_.findColumn(name)], usable);
    }
  }

  ModelDesign build(const char* text) const {
    Formula formula;
    EXPECT_TRUE(parseFormula(text, &formula).ok()) << text;
    std::vector<DesignVariable> variables = {classVariable("a", levels_.at("a")),
                                             classVariable("b", levels_.at("b")),
                                             continuousVariable(data_.columns[3])};
    ModelDesign design;
    const InputStatus status = ModelDesign::build(formula, variables, &design);
    EXPECT_TRUE(status.ok()) << status.message();
    return design;
  }

  // L of the effect named `effect`.
  static ConstraintRows rowsOf(const ModelDesign& design, const std::string& effect) {
    for (size_t g = 0; g < design.effects().size(); ++g) {
      if (design.effects()[g].name == effect) {
        return effectConstraintRows(design, static_cast<int32_t>(g));
      }
    }
    ADD_FAILURE() << "no effect " << effect;
    return {};
  }

  CsvTable data_;
  std::map<std::string, ClassLevels> levels_;
};

struct Case {
  const char* formula;
  const char* effect;
  int32_t count;
  std::vector<double> values;  // count x columns, by rows
};

TEST_F(ConstraintRowsTest, HypothesesOfSmallDesigns) {
  const double h = 0.5;
  const double t = 1.0 / 3.0;
  const Case cases[] = {
      // Columns: Intercept, a A B C, x.
      {"y ~ a + x", "a", 2, {0, 1, 0, -1, 0, /**/ 0, 0, 1, -1, 0}},
      {"y ~ a + x", "x", 1, {0, 0, 0, 0, 1}},
      // Columns: Intercept, a A B C, b u v, a:b Au Av Bu Bv Cu Cv.
      {"y ~ a + b + a:b", "a", 2, {0, 1, 0, -1, 0, 0, h, h, 0, 0, -h, -h,  //
                                   0, 0, 1, -1, 0, 0, 0, 0, h, h, -h, -h}},
      {"y ~ a + b + a:b", "b", 1, {0, 0, 0, 0, 1, -1, t, -t, t, -t, t, -t}},
      {"y ~ a + b + a:b", "a:b", 2, {0, 0, 0, 0, 0, 0, 1, -1, 0, 0,  -1, 1,  //
                                     0, 0, 0, 0, 0, 0, 0, 0,  1, -1, -1, 1}},
      // The interaction written b:a: its combinations are uA uB uC vA vB vC.
      {"y ~ a + b + b:a", "a", 2, {0, 1, 0, -1, 0, 0, h, 0, -h, h, 0, -h,  //
                                   0, 0, 1, -1, 0, 0, 0, h, -h, 0, h, -h}},
      // Columns: Intercept, a A B C, x, a:x A B C. An extra continuous variable: zero there.
      {"y ~ a + x + a:x", "a", 2, {0, 1, 0, -1, 0, 0, 0, 0, /**/ 0, 0, 1, -1, 0, 0, 0, 0}},
      {"y ~ a + x + a:x", "x", 1, {0, 0, 0, 0, 1, t, t, t}},
      {"y ~ a + x + a:x", "a:x", 2, {0, 0, 0, 0, 0, 1, 0, -1, /**/ 0, 0, 0, 0, 0, 0, 1, -1}},
      // Without an intercept the same rows.
      {"y ~ b + x - 1", "b", 1, {1, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formula) + ", effect " + c.effect);
    const ModelDesign design = build(c.formula);
    const ConstraintRows rows = rowsOf(design, c.effect);
    ASSERT_EQ(rows.count, c.count);
    ASSERT_EQ(rows.values.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_DOUBLE_EQ(rows.values[i], c.values[i]) << "entry " << i;
    }
  }
}

TEST_F(ConstraintRowsTest, TheInterceptHasNoHypothesis) {
  const ModelDesign design = build("y ~ a");
  EXPECT_EQ(effectConstraintRows(design, 0).count, 0);
}

TEST(ContainsEffect, OnlyExtraClassVariablesNotOfTheEffect) {
  // Class variables 0 (a), 1 (b), 2 (c); continuous 0 (x).
  const auto effect = [](std::vector<int32_t> classes, std::vector<int32_t> continuous) {
    DesignEffect e;
    e.variables.assign(classes.size() + continuous.size(), "v");
    e.classVariables = std::move(classes);
    e.continuousVariables = std::move(continuous);
    return e;
  };
  struct Containment {
    DesignEffect outer;
    DesignEffect inner;
    bool contains;
    const char* why;
  };
  const Containment cases[] = {
      {effect({0, 1}, {}), effect({0}, {}), true, "a:b contains a"},
      {effect({1, 0}, {}), effect({0}, {}), true, "b:a contains a"},
      {effect({0, 1, 2}, {}), effect({2, 0}, {}), true, "a:b:c contains c:a"},
      {effect({0, 1}, {0}), effect({0}, {0}), true, "a:b:x contains a:x"},
      {effect({0}, {0}), effect({0}, {}), false, "a:x has an extra continuous x"},
      {effect({}, {0, 0}), effect({}, {0}), false, "x:x has x twice"},
      {effect({0, 0}, {}), effect({0}, {}), false, "a:a has a twice"},
      {effect({0, 1, 1}, {}), effect({0}, {}), false, "a:b:b repeats its extra b"},
      {effect({0}, {}), effect({0}, {}), false, "an effect does not contain itself"},
      {effect({1}, {}), effect({0}, {}), false, "b lacks a"},
      {effect({0, 1}, {}), effect({}, {}), false, "nothing contains the intercept"},
  };
  for (const Containment& c : cases) {
    EXPECT_EQ(containsEffect(c.outer, c.inner), c.contains) << c.why;
  }
}

}  // namespace
}  // namespace clustfit::cli
