/*
 * Checks the layout of design columns and the values filled into them against results worked out
 * by hand. The fixture writes a small CSV, reads it back and builds class levels from its usable
 * rows; each test then parses a formula and builds a design over those bindings. The designs point
 * into the fixture's table and levels, so they are valid only while the fixture lives. One test
 * covers the layout, two cover row filling and level lookup, and the last covers a term that names
 * no column.
 */
#include "cli/design.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// A tiny data set with a text class (trt), a numeric class (g, through C()) and two
// continuous variables. Rows 3 (z missing) and 4 (trt missing) are not usable.
constexpr char kData[] =
    "y,trt,x,g,z\n"
    "1.0,B,2.5,2,4\n"
    "0.5,A,-1,1,0.5\n"
    "2.0,C,3,1,2\n"
    "3.0,C,0.5,2,NA\n"
    "1.5,,1,2,1\n";

class DesignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = ::testing::TempDir() + "design_test.csv";
    {
      // The inner scope closes the stream, so the text is on disk before readCsvFile() opens the
      // file.
      std::ofstream file(path, std::ios::binary);
      file << kData;
    }
    ASSERT_TRUE(readCsvFile(path, {}, &data_).ok());
    // Levels are built from rows 0 to 2 only. These already contain A, B and C for trt and 1 and 2
    // for g, so row 3 can still be given levels although it is not usable.
    const std::vector<uint8_t> usable = {1, 1, 1, 0, 0};
    for (const char* name : {"trt", "g"}) {
      levels_[name] = buildClassLevels(data_.columns[data_.findColumn(name)], usable);
    }
  }

  // Bindings as the program makes them: the named class variables with their levels, every
  // other column continuous.
  std::vector<DesignVariable> bind(const std::vector<std::string>& classNames) const {
    // Binds all columns, the response y included; build() ignores those that no term uses. A name
    // in classNames must be one that SetUp() built levels for, as at() throws otherwise.
    std::vector<DesignVariable> variables;
    for (const CsvColumn& column : data_.columns) {
      const bool isClass =
          std::find(classNames.begin(), classNames.end(), column.name) != classNames.end();
      variables.push_back(isClass ? classVariable(column.name, levels_.at(column.name))
                                  : continuousVariable(column));
    }
    return variables;
  }

  // Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
  // function returning a design cannot do. After a failure the test therefore carries on with
  // whatever design it has.
  ModelDesign build(const char* text) const {
    Formula formula;
    EXPECT_TRUE(parseFormula(text, &formula).ok());
    ModelDesign design;
    const InputStatus status = ModelDesign::build(formula, bind({"trt", "g"}), &design);
    EXPECT_TRUE(status.ok()) << status.message();
    return design;
  }

  // Both members own the arrays that the bindings point to, so they must not change once a design
  // has been built.
  CsvTable data_;
  std::map<std::string, ClassLevels> levels_;
};

TEST_F(DesignTest, EffectsAndColumns) {
  // Has no column count of its own: the loop below compares columnCount with levelCount, which
  // must be equal.
  struct Effect {
    std::string name;
    std::vector<int32_t> classVariables;
    std::vector<int32_t> continuousVariables;
    int32_t levelCount;
    int32_t firstColumn;
    std::vector<int32_t> combinations;
  };
  struct Case {
    const char* formula;
    int32_t columnCount;
    std::vector<std::string> classNames;
    std::vector<std::string> continuousNames;
    std::vector<Effect> effects;
  };
  // The first formula needs 1 + 3 + 1 + 3 + 6 + 1 = 15 columns. The second drops the intercept, so
  // g starts at column 0. The third needs 1 + 2 + 6 = 9 and writes g before trt, so trt varies
  // fastest in its combinations.
  const Case cases[] = {
      {"y ~ trt*x + trt:C(g) + x:z",
       15,
       {"trt", "g"},
       {"x", "z"},
       {{"Intercept", {}, {}, 1, 0, {}},
        {"trt", {0}, {}, 3, 1, {0, 1, 2}},
        {"x", {}, {0}, 1, 4, {}},
        {"trt:x", {0}, {0}, 3, 5, {0, 1, 2}},
        {"trt:g", {0, 1}, {}, 6, 8, {0, 0, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1}},
        {"x:z", {}, {0, 1}, 1, 14, {}}}},
      {"y ~ C(g) + x - 1",
       3,
       {"g"},
       {"x"},
       {{"g", {0}, {}, 2, 0, {0, 1}}, {"x", {}, {0}, 1, 2, {}}}},
      // Continuous written first: the class-variable list still starts with g.
      {"y ~ z:C(g):x + g:trt",
       9,
       {"g", "trt"},
       {"z", "x"},
       {{"Intercept", {}, {}, 1, 0, {}},
        {"z:g:x", {0}, {0, 1}, 2, 1, {0, 1}},
        {"g:trt", {0, 1}, {}, 6, 3, {0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const ModelDesign design = build(c.formula);
    EXPECT_EQ(design.columnCount(), c.columnCount);
    std::vector<std::string> names;
    for (const DesignVariable& v : design.classVariables()) names.push_back(v.name);
    EXPECT_EQ(names, c.classNames);
    names.clear();
    for (const DesignVariable& v : design.continuousVariables()) names.push_back(v.name);
    EXPECT_EQ(names, c.continuousNames);
    // Fatal on a mismatch, since the loop indexes both lists by the same e.
    ASSERT_EQ(design.effects().size(), c.effects.size());
    for (size_t e = 0; e < c.effects.size(); ++e) {
      const DesignEffect& got = design.effects()[e];
      const Effect& want = c.effects[e];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.classVariables, want.classVariables);
      EXPECT_EQ(got.continuousVariables, want.continuousVariables);
      EXPECT_EQ(got.levelCount, want.levelCount);
      EXPECT_EQ(got.columnCount, want.levelCount);
      EXPECT_EQ(got.firstColumn, want.firstColumn);
      EXPECT_EQ(got.combinations, want.combinations);
    }
  }
}

TEST_F(DesignTest, RowsCellByCell) {
  const ModelDesign design = build("y ~ trt*x + trt:C(g) + x:z");
  const double m = missingValue();
  struct Row {
    bool complete;
    std::vector<double> cells;
  };
  // Columns: Intercept | trt A B C | x | trt:x A B C | trt:g A1 A2 B1 B2 C1 C2 | x:z
  const Row rows[] = {
      {true, {1, 0, 1, 0, 2.5, 0, 2.5, 0, 0, 0, 0, 1, 0, 0, 10}},
      {true, {1, 1, 0, 0, -1, -1, 0, 0, 1, 0, 0, 0, 0, 0, -0.5}},
      {true, {1, 0, 0, 1, 3, 0, 0, 3, 0, 0, 0, 0, 1, 0, 6}},
      {false, {1, 0, 0, 1, 0.5, 0, 0, 0.5, 0, 0, 0, 0, 0, 1, m}},
      {false, {1, m, m, m, 1, m, m, m, m, m, m, m, m, m, 1}},
  };
  // One buffer serves all five rows, so a cell left over from the previous row would show up as a
  // wrong value.
  std::vector<double> out(static_cast<size_t>(design.columnCount()));
  for (int64_t r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    // Row 0 is trt B, x 2.5, g 2, z 4: trt:g lands in column 8 + 1*2 + 1 = 11 and x:z is 10. Row 4
    // lacks trt, so the three effects with trt are missing while x and x:z are still filled.
    EXPECT_EQ(design.fillRow(r, out.data()), rows[r].complete);
    for (size_t c = 0; c < out.size(); ++c) {
      // Missing cells are tested with isMissing(), so the comparison does not depend on how a
      // missing value is represented.
      if (isMissing(rows[r].cells[c])) {
        EXPECT_TRUE(isMissing(out[c])) << "column " << c;
      } else {
        EXPECT_EQ(out[c], rows[r].cells[c]) << "column " << c;
      }
    }
  }
}

TEST_F(DesignTest, CovariateRowsAndEffectLevels) {
  const ModelDesign design = build("y ~ trt*x + trt:C(g) + x:z");
  // Two cells, for x and z in order of first appearance in the formula.
  double raw[2];
  EXPECT_TRUE(design.fillCovariates(0, raw));
  EXPECT_EQ(raw[0], 2.5);
  EXPECT_EQ(raw[1], 4);
  // Row 3 lacks only z, so the call gives false but x is still written.
  EXPECT_FALSE(design.fillCovariates(3, raw));
  EXPECT_EQ(raw[0], 0.5);
  EXPECT_TRUE(isMissing(raw[1]));

  // Effect 4 is trt:g: row 0 is (B, 2), combination 1*2 + 1.
  EXPECT_EQ(design.effectLevel(4, 0), 3);
  // Row 2 is (C, 1), combination 2*2 + 0.
  EXPECT_EQ(design.effectLevel(4, 2), 4);
  EXPECT_EQ(design.effectLevel(4, 4), -1);
  EXPECT_EQ(design.effectLevel(2, 4), 0);  // x has no class variable
  EXPECT_EQ(design.effectLevel(0, 0), 0);  // Intercept
}

TEST_F(DesignTest, UnknownVariableFails) {
  Formula formula;
  ASSERT_TRUE(parseFormula("y ~ x + w", &formula).ok());
  ModelDesign design;
  // x is bound as a column, so the first term passes and the failure comes from the second.
  const InputStatus status = ModelDesign::build(formula, bind({}), &design);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "unknown variable 'w'");
}

}  // namespace
}  // namespace clustfit::cli
