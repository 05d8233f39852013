// The program's data provider: the CSV data of a checked request, seen by the engine through a
// CfDataProvider. It owns every model, effect and variable object it hands out; they stay valid
// until it is destroyed. Models: "GEE Model" (the response model: design rows, covariates,
// effects, variables by role), "REPEATED Model" (the subject effect, then the within-subject
// effect; only with a subject) and, with a dropout model, "MISS Model" (its design rows; 0x20 in
// its StatusWord when one of its variables is missing).
//
// StatusWord of the response model for the current row (0 = usable):
//   0x4   the response is missing: its cell is missing, a class response's value is not a level
//         of the usable rows, or the events value of an events/trials response is missing
//   0x80  events/trials: the trials value is missing or not positive, or the events value lies
//         outside 0 .. trials
//   0x1   the response is unusable for residuals; set whenever 0x4 or 0x80 is set
//   0x20  a variable of the design (continuous, or class with a missing or unknown level) is
//         missing; the design row then holds the missing value in that effect's columns
//   0x8   the weight is missing or not positive
//   0x10  the frequency is missing or below 1 after flooring (2.7 counts as 2; 0.5 is invalid)
//   0x100 the frequency is not counted as read (set together with 0x10)
//   0x200 the offset is missing
// A row with an infinite value gets the bit of the variable concerned (0x20 for a variable of the
// design), as if the value were missing.
// The repeated-measures model's StatusWord is 0x20 when a subject or within-subject variable is
// missing. The within-subject effect's levels are those of the usable rows; a row whose value
// no usable row has gets a level past them.
// The engine calls every operation from one thread at a time.
//
// What the per-observation statistics (--obstats) make of the bits: 0x20 leaves the row all
// missing; 0x200 (offset missing) too, as the linear predictor cannot be formed; 0x1 keeps the
// prediction, its limits and the linear predictor but drops both residuals; 0x80 drops the
// residuals of an events/trials response (0x1 is set with it as well).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/class_levels.h"
#include "cli/csv_reader.h"
#include "cli/design.h"
#include "cli/input_status.h"
#include "cli/repeated_levels.h"
#include "cli/request.h"
#include "cli/response_order.h"
#include "include/clustfit/data_provider.h"

namespace clustfit::cli {

class DataProvider {
 public:
  // Builds the levels, the design and the models of `request` over `table`; both must outlive
  // the provider. Fails (exit status 2) when an effect has too many level combinations.
  static InputStatus create(const CsvTable& table,
                            const FitRequest& request,
                            std::unique_ptr<DataProvider>* out);
  ~DataProvider();
  DataProvider(const DataProvider&) = delete;
  DataProvider& operator=(const DataProvider&) = delete;

  // From the next row on, the numeric cells of `table` (the table the provider was made over)
  // are given back to the system once the cursor has passed them: for a run that reads the
  // data once and reads no cell afterwards. Every row read after a rewind would read zeros.
  void discardPassedRows(CsvTable* table) { discardTable_ = table; }

  // The C view handed to the engine in FitOptions::dataProvider. Its operations forward to the
  // members below; none lets an exception escape (they give CLUSTFIT_HOST_NO_MEMORY or none).
  CfDataProvider* provider() { return &provider_; }

  const ModelDesign& design() const { return design_; }
  const FitRequest& request() const { return *request_; }
  // The data row of the current observation: -1 before the first, rowCount after the last.
  int64_t currentRow() const { return row_; }
  // The response's ordering (class responses; empty order otherwise).
  const ResponseOrder& responseOrder() const { return responseOrder_; }
  // Levels of the subject effect (with a subject).
  const RepeatedLevels& subjectLevels() const { return subjectLevels_; }
  // Levels of the within-subject effect (with one).
  const RepeatedLevels& withinLevels() const { return withinLevels_; }
  // Levels of the --logor grouping variable (with one).
  const RepeatedLevels& pairGroupLevels() const { return pairGroupLevels_; }
  // The levels of the class variable on data column `column` (the usable rows' levels), or
  // none when that column is no class variable of the request.
  const ClassLevels* classLevels(int32_t column) const;

  // The operations of CfDataProvider.
  int32_t checkData() const;
  CfModelObject* model(std::u16string_view name);
  CfVariableObject* variable(const CfModelObject* model, int32_t role);
  int32_t modelRow(const CfModelObject* model, int32_t kind, void* out);
  int32_t rewind();
  int32_t next();
  int32_t evaluate(CfModelObject* model);
  int32_t completeRow(CfModelObject* model);
  CfVariableObject* classVariableAt(int32_t index);
  CfVariableObject* classVariableObject(int32_t number);
  int32_t setValue(CfVariableObject* variable, const double* value);

 private:
  struct Variable;
  struct Model;

  DataProvider() = default;
  InputStatus build(const CsvTable& table, const FitRequest& request);
  Variable* addClassVariable(int32_t column);
  Variable* roleVariable(int32_t column);
  InputStatus buildResponseModel();
  InputStatus buildRepeatedModel();
  InputStatus buildMissModel();
  void evaluateMissModel();
  // The rows whose levels count: the usable rows, widened by the missed visits of a dropout
  // model.
  const std::vector<uint8_t>& levelRows() const;
  void evaluateResponseModel();
  void evaluateRepeatedModel();
  // The status of a row that passes the value checks but that the request cannot use: one of
  // its numbers is infinite.
  uint32_t infiniteValueStatus() const;
  Model* modelOf(const CfModelObject* object);

  const CsvTable* table_ = nullptr;
  const FitRequest* request_ = nullptr;
  CfDataProvider provider_{};
  int64_t row_ = -1;  // the current observation; -1 before the first and after the last
  // With discardPassedRows: the table, and the rows before this one are given back.
  CsvTable* discardTable_ = nullptr;
  int64_t discarded_ = 0;
  void discardPassed();
  // Pair rows: the subject variables hold values the engine set; the repeated model evaluates
  // to their subject until the data are read again.
  bool valuesSet_ = false;
  // The subject combination of the values set, -1 when the data have no such subject.
  int32_t setSubjectLevel() const;

  // Class variables of the request in first-appearance order (right-hand side, subject,
  // within-subject); their numbers are their positions here. A class response is not listed:
  // its levels are described by its own variable object (the response profile).
  std::vector<std::unique_ptr<Variable>> classVariables_;
  // Variables by role (none when the request has no such variable).
  std::unique_ptr<Variable> response_;
  std::unique_ptr<Variable> trials_;
  std::unique_ptr<Variable> offset_;
  std::unique_ptr<Variable> weight_;
  std::unique_ptr<Variable> frequency_;
  ResponseOrder responseOrder_;

  ModelDesign design_;
  RepeatedLevels subjectLevels_;
  RepeatedLevels withinLevels_;
  // The --logor grouping variable: of the rows (group, grouppair) or of the clusters (cluster),
  // the repeated model's effect after the within-subject effect.
  RepeatedLevels pairGroupLevels_;
  std::unique_ptr<Model> responseModel_;
  std::unique_ptr<Model> repeatedModel_;
  ModelDesign missDesign_;
  std::unique_ptr<Model> missModel_;
};

}  // namespace clustfit::cli
