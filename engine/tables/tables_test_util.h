// Test-only scaffolding for the table builders: the intake's in-memory provider extended with
// class variables (level texts, numbers, frequencies), a response model with named effects, a
// FitState from the real kernel with a real table object, and readers for the finished tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/core/fit_state.h"
#include "engine/intake/fake_provider_test_util.h"
#include "engine/intake/fit_state_test_util.h"
#include "hostkernel/table_extension.h"
#include "include/clustfit/ext_table.h"
#include "include/clustfit/status.h"

namespace clustfit::tables::testing {

using intake::testing::FakeProvider;
using intake::testing::TestInstance;

// A class variable's level information, kept at stable addresses.
struct ClassVariable {
  std::string name;
  std::vector<std::string> texts;  // as the host formats them (may carry trailing blanks)
  std::vector<double> values;      // numeric variables only
  std::vector<int32_t> frequencies;
  std::vector<const char*> textPointers;
  std::vector<int32_t> textLengths;
  CfVariableObject object{};

  // Points the variable object at the vectors above.
  void bind() {
    textPointers.clear();
    textLengths.clear();
    int32_t widest = 0;
    for (const std::string& text : texts) {
      textPointers.push_back(text.data());
      textLengths.push_back(static_cast<int32_t>(text.size()));
      widest = std::max(widest, static_cast<int32_t>(text.size()));
    }
    object.name = name.c_str();
    object.nameLength = static_cast<int64_t>(name.size());
    object.isClass = 1;
    object.isNumeric = values.empty() ? 0 : 1;
    object.levelCount = static_cast<int32_t>(texts.size());
    object.levelTexts = textPointers.data();
    object.levelTextLengths = textLengths.data();
    object.levelValues = values.empty() ? nullptr : values.data();
    object.levelFrequencies = frequencies.empty() ? nullptr : frequencies.data();
    object.formattedWidth = widest;
  }
};

// One effect of the response model described by value.
struct EffectSpec {
  std::u16string name;
  std::vector<int32_t> classVariables;  // class-variable numbers
  // Level combinations, first variable slowest; empty for a continuous effect (one level).
  std::vector<std::vector<int32_t>> combinations;
};

// The fake provider plus class variables: every operation of the intake's provider is passed
// through, and classVariableAt / classVariableObject serve the variables added here.
class TablesProvider {
 public:
  TablesProvider() {
    record_ = *fake.provider();
    record_.host = this;
    record_.checkData = [](CfDataProvider* p) { return inner(p)->checkData(inner(p)); };
    record_.getModel = [](CfDataProvider* p, const char16_t* name, int64_t length) {
      return inner(p)->getModel(inner(p), name, length);
    };
    record_.getVariable =
        [](CfDataProvider* p, CfModelObject* m, int32_t role, int64_t a, int64_t b) {
          return inner(p)->getVariable(inner(p), m, role, a, b);
        };
    record_.getModelRow =
        [](CfDataProvider* p, CfModelObject* m, int32_t kind, void* out, int64_t r) {
          if (kind == CLUSTFIT_ROW_CLASS_COUNT) {
            *static_cast<int32_t*>(out) = static_cast<int32_t>(self(p)->classVariables_.size());
            return 0;
          }
          return inner(p)->getModelRow(inner(p), m, kind, out, r);
        };
    record_.rewindData = [](CfDataProvider* p) { return inner(p)->rewindData(inner(p)); };
    record_.nextObservation = [](CfDataProvider* p) { return inner(p)->nextObservation(inner(p)); };
    record_.evaluateModel = [](CfDataProvider* p, CfModelObject* m) {
      return inner(p)->evaluateModel(inner(p), m);
    };
    record_.completeModelRow = [](CfDataProvider* p, CfModelObject* m, int32_t mode, int32_t r) {
      return inner(p)->completeModelRow(inner(p), m, mode, r);
    };
    record_.classVariableAt = [](CfDataProvider* p, int32_t index, int32_t) {
      auto& variables = self(p)->classVariables_;
      return index >= 0 && static_cast<size_t>(index) < variables.size()
                 ? &variables[static_cast<size_t>(index)].object
                 : nullptr;
    };
    record_.classVariableObject =
        [](CfDataProvider* p, CfModelObject*, int64_t, int64_t, int32_t number) {
          auto& variables = self(p)->classVariables_;
          return number >= 0 && static_cast<size_t>(number) < variables.size()
                     ? &variables[static_cast<size_t>(number)].object
                     : nullptr;
        };
  }
  TablesProvider(const TablesProvider&) = delete;
  TablesProvider& operator=(const TablesProvider&) = delete;

  CfDataProvider* provider() { return &record_; }

  // Adds a class variable (number = order of addition); numeric when `values` is not empty.
  ClassVariable& addClassVariable(std::string name,
                                  std::vector<std::string> texts,
                                  std::vector<double> values = {},
                                  std::vector<int32_t> frequencies = {}) {
    ClassVariable& variable = classVariables_.emplace_back();
    variable.name = std::move(name);
    variable.texts = std::move(texts);
    variable.values = std::move(values);
    variable.frequencies = std::move(frequencies);
    variable.bind();
    return variable;
  }

  // Replaces the response model's effects (one design column per level combination).
  void setEffects(std::vector<EffectSpec> effects) {
    effects_ = std::move(effects);
    flatCombinations_.clear();
    flatCombinations_.resize(effects_.size());
    std::vector<CfEffectInfo> infos;
    int32_t column = 0;
    for (size_t e = 0; e < effects_.size(); ++e) {
      const EffectSpec& spec = effects_[e];
      for (const auto& combination : spec.combinations) {
        flatCombinations_[e].insert(
            flatCombinations_[e].end(), combination.begin(), combination.end());
      }
      CfEffectInfo info{};
      info.name = spec.name.c_str();
      info.nameLength = static_cast<int64_t>(spec.name.size());
      info.classVariableCount = static_cast<int32_t>(spec.classVariables.size());
      info.otherVariableCount = spec.classVariables.empty() && e > 0 ? 1 : 0;
      info.levelCount =
          spec.combinations.empty() ? 1 : static_cast<int32_t>(spec.combinations.size());
      info.firstColumn = column;
      info.columnCount = info.levelCount;
      info.classVariables = spec.classVariables.empty() ? nullptr : spec.classVariables.data();
      info.levelCombinations = flatCombinations_[e].empty() ? nullptr : flatCombinations_[e].data();
      column += info.levelCount;
      infos.push_back(info);
    }
    fake.setDesignColumns(column);
    fake.setResponseEffects(std::move(infos));
  }

  // The response variable of the fake provider, to set its levels and ordering fields.
  CfVariableObject* response() {
    CfModelObject* model = record_.getModel(&record_, u"GEE Model", 9);
    return record_.getVariable(&record_, model, CLUSTFIT_ROLE_RESPONSE, 0, 0);
  }

  // Makes the response a class variable with these levels (numeric when `values` is not
  // empty); the response keeps its name and ordering fields.
  void setResponseLevels(std::vector<std::string> texts,
                         std::vector<double> values = {},
                         std::vector<int32_t> frequencies = {}) {
    responseLevels_.texts = std::move(texts);
    responseLevels_.values = std::move(values);
    responseLevels_.frequencies = std::move(frequencies);
    responseLevels_.bind();
    CfVariableObject* response = this->response();
    const CfVariableObject keep = *response;
    *response = responseLevels_.object;
    response->name = keep.name;
    response->nameLength = keep.nameLength;
    response->eventLevel = keep.eventLevel;
    response->orderKind = keep.orderKind;
    response->referenceLevel = keep.referenceLevel;
    response->eventGiven = keep.eventGiven;
    response->orderFlag = keep.orderFlag;
  }

  FakeProvider fake;

 private:
  static TablesProvider* self(CfDataProvider* provider) {
    return static_cast<TablesProvider*>(provider->host);
  }
  static CfDataProvider* inner(CfDataProvider* provider) { return self(provider)->fake.provider(); }

  CfDataProvider record_{};
  std::deque<ClassVariable> classVariables_;
  ClassVariable responseLevels_;
  std::vector<EffectSpec> effects_;
  std::vector<std::vector<int32_t>> flatCombinations_;
};

// A TestInstance with the kernel's table object attached, as instance creation leaves it.
class TablesInstance {
 public:
  TablesInstance(const FitOptions& options, CfDataProvider* provider)
      : instance_(options, /*threads=*/1, provider) {
    const KernelObject* kernel = intake::testing::testKernel();
    extension_ = static_cast<CfTableExtension*>(kernel->loadExtension(u"qvtab", 5, 0));
    EXPECT_NE(extension_, nullptr);
    if (extension_ != nullptr) {
      const int64_t tableOptions[4] = {1, 0, 1, reinterpret_cast<int64_t>(state())};
      state()->tableObject = extension_->createTable(extension_, tableOptions, 0);
      state()->tableExtension = extension_;
    }
  }
  ~TablesInstance() {
    if (state()->tableObject != nullptr) state()->tableObject->release(state()->tableObject);
    state()->tableObject = nullptr;
    state()->tableExtension = nullptr;
    if (extension_ != nullptr) extension_->release(extension_);
  }
  TablesInstance(const TablesInstance&) = delete;
  TablesInstance& operator=(const TablesInstance&) = delete;

  core::FitState* state() { return instance_.state(); }
  FitOptions* options() { return instance_.options(); }

  // The table named `name` in the table object, or none.
  const kernel::TableContents* table(const char16_t* name) {
    CfTableObject* object = state()->tableObject;
    CfTable* table = object->findTable(object, name, 0, 0);
    return table == nullptr ? nullptr : &kernel::tableContents(table);
  }
  size_t tableCount() { return kernel::tablesOf(state()->tableObject).size(); }

 private:
  TestInstance instance_;
  CfTableExtension* extension_ = nullptr;
};

// Cell readers by column name; a missing column fails the test.
inline const kernel::TableCell& cell(const kernel::TableContents& table,
                                     size_t row,
                                     const std::string& column) {
  static const kernel::TableCell kNone;
  const int32_t index = table.findColumn(column);
  EXPECT_GE(index, 0) << "no column " << column;
  EXPECT_LT(row, table.rows.size());
  if (index < 0 || row >= table.rows.size()) return kNone;
  return table.rows[row][static_cast<size_t>(index)];
}

inline std::string text(const kernel::TableContents& table, size_t row, const std::string& column) {
  const kernel::TableCell& c = cell(table, row, column);
  EXPECT_TRUE(c.kind == kernel::CellKind::kText || c.kind == kernel::CellKind::kEmpty);
  return c.text;
}

// The cell's number; NaN for an empty or text cell.
inline double number(const kernel::TableContents& table, size_t row, const std::string& column) {
  const kernel::TableCell& c = cell(table, row, column);
  if (c.kind == kernel::CellKind::kInteger) return static_cast<double>(c.integer);
  if (c.kind == kernel::CellKind::kDouble) return c.number;
  ADD_FAILURE() << "cell " << column << " of row " << row << " holds no number";
  return std::nan("");
}

inline bool isMissingCell(const kernel::TableContents& table,
                          size_t row,
                          const std::string& column) {
  const kernel::TableCell& c = cell(table, row, column);
  return c.kind == kernel::CellKind::kDouble && isMissing(c.number);
}

inline std::vector<std::string> columnNames(const kernel::TableContents& table) {
  std::vector<std::string> names;
  for (const kernel::TableColumn& column : table.columns) names.push_back(column.name);
  return names;
}

}  // namespace clustfit::tables::testing
