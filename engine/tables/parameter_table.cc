// Parameter estimate tables. Row values: an aliased parameter shows 0, 0, 0, 0 and missing Z and
// ProbZ without consuming an estimate; otherwise s = sqrt(v) (0 unless v > 0), limits b -+ z s
// with z = Phi^-1(1 - alpha/2), and when s > 0 Z = b/s and ProbZ = 2(1 - Phi(|Z|)).
#include "engine/tables/parameter_table.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/core/family_records.h"
#include "engine/core/message_reporting.h"
#include "engine/families/special_functions.h"
#include "engine/host/message_codes.h"
#include "engine/tables/labels.h"
#include "engine/tables/table_writer.h"
#include "include/clustfit/status.h"

namespace clustfit::tables {
namespace {

// Writes one row per parameter into a named table. buildParameterTable measures the name column,
// opens a TableWriter, lets addColumns create the columns and keep their handles in an
// EstimateColumns, and then writes the rows through one RowFiller. The filler holds two cursors,
// one over the active string and one over the estimates, so rows must be written in design column
// order. A row's text cells are set first, the filler then sets its values, and the row is
// committed if an estimate was there for it. A failure at any step returns before finish is
// reached.
struct EstimateColumns {
  CfColumn* name = nullptr;
  std::vector<CfColumn*> levels;
  CfColumn* estimate = nullptr;
  CfColumn* stdErr = nullptr;
  CfColumn* lower = nullptr;
  CfColumn* upper = nullptr;
  CfColumn* z = nullptr;
  CfColumn* probZ = nullptr;
  CfColumn* response = nullptr;  // generalized logits: the level of the block
};

// Walks the active-parameter string and the estimates while the rows are written.
class RowFiller {
 public:
  // The quantile is computed once for the whole table: alpha 0.05 gives normalQuantile(0.975),
  // about 1.96.
  RowFiller(const ParameterTableInput& input, const EstimateColumns& columns)
      : input_(input),
        columns_(columns),
        quantile_(families::normalQuantile(1.0 - input.alpha / 2.0)) {}

  // Values of the row at the current active position; false when the estimates run out.
  bool fillNext() {
    // The length test comes first, so the string is not read past activeLength and such positions
    // fall through to the estimated case.
    const bool aliased =
        position_ < input_.activeLength && input_.parameterActive[position_] == '0';
    // The position moves on for aliased and estimated rows alike, while next_ moves only in
    // fillEstimated. With "110111" the third row is aliased and leaves next_ at 2, so the fourth
    // row takes estimate 2.
    ++position_;
    if (aliased) {
      fillAliased();
      return true;
    }
    return fillEstimated();
  }

  // Values of the next estimate, whatever the active string says.
  bool fillEstimated() {
    // Checked before any cell is set or covariance entry read; the row writers pass the false on
    // without committing the row.
    if (next_ >= input_.estimateCount) return false;
    const double b = input_.estimates[next_];
    // Row j of the packed lower triangle starts at j(j+1)/2 and its diagonal lies j further on,
    // which gives j(j+3)/2: 0, 2, 5, 9 for the first four. The cast makes the product 64-bit,
    // since j(j+3) outgrows int32_t at j = 46340.
    const double v = input_.covariance[static_cast<int64_t>(next_) * (next_ + 3) / 2];
    ++next_;
    // A zero, negative or NaN variance fails the comparison and gives 0, so both limits collapse
    // onto the estimate.
    const double s = v > 0.0 ? std::sqrt(v) : 0.0;
    setDouble(columns_.estimate, b);
    setDouble(columns_.stdErr, s);
    setDouble(columns_.lower, b - quantile_ * s);
    setDouble(columns_.upper, b + quantile_ * s);
    // Guards the division: without a positive standard error there is no Z, and both test cells
    // are set to missing instead.
    if (s > 0.0) {
      const double z = b / s;
      setDouble(columns_.z, z);
      // The absolute value makes the test two-sided. For b = -1.2 and v = 0.09, s is 0.3 and z is
      // -4, and the tail beyond 4 is doubled to about 6.3e-5; with the sign kept the result would
      // be close to 2.
      setDouble(columns_.probZ, 2.0 * (1.0 - families::normalCdf(std::fabs(z))));
    } else {
      setDouble(columns_.z, missingValue());
      setDouble(columns_.probZ, missingValue());
    }
    return true;
  }

  // Passes one design column without writing a row. Cumulative intercepts go through
  // fillEstimated, which leaves position_ alone, so their shared column has to be stepped over
  // separately.
  void skipPosition() { ++position_; }

  // Back to the first active position (the next block of a generalized logit model).
  void restartPositions() { position_ = 0; }

 private:
  // Leaves next_ untouched, so the next estimated row still finds its own estimate.
  void fillAliased() {
    setDouble(columns_.estimate, 0.0);
    setDouble(columns_.stdErr, 0.0);
    setDouble(columns_.lower, 0.0);
    setDouble(columns_.upper, 0.0);
    setDouble(columns_.z, missingValue());
    setDouble(columns_.probZ, missingValue());
  }

  // Both references are borrowed, so the input and the column handles must outlive the filler.
  const ParameterTableInput& input_;
  const EstimateColumns& columns_;
  double quantile_;
  // Index into parameterActive; goes back to 0 for each block of a generalized logit model.
  int32_t position_ = 0;
  // Index of the next unused estimate. It never goes back, so successive blocks take successive
  // runs of estimates.
  int32_t next_ = 0;
};

// Null marks an unknown kind, which buildParameterTable rejects before it opens a table.
const char16_t* tableName(int32_t kind) {
  switch (kind) {
    case kEmpiricalEstimatesTable:
      return u"GEEEmpPEst";
    case kModelEstimatesTable:
      return u"GEEModPEst";
    case kMissModelEstimatesTable:
      return u"MissModelPEst";
    default:
      return nullptr;
  }
}

// The default serves the missingness model, whose standard error has a plain label; unknown kinds
// have been turned away by tableName before this is called.
int32_t stdErrLabel(int32_t kind) {
  switch (kind) {
    case kEmpiricalEstimatesTable:
      return CLUSTMSG_NAME_EMPSTDERR;
    case kModelEstimatesTable:
      return CLUSTMSG_NAME_MODELSTDERR;
    default:
      return CLUSTMSG_NAME_STDERR;
  }
}

// The length is tested before the cast, because a negative one would become a huge size_t.
std::u16string effectName(const CfEffectInfo& effect) {
  if (effect.name == nullptr || effect.nameLength <= 0) return {};
  return std::u16string(effect.name, static_cast<size_t>(effect.nameLength));
}

// Gives null when there is no provider or no callback, and that null goes on to the level text
// helpers. state->options must not be null here; buildParameterTable checks it first. The cast
// only fits the callback's non-const parameter.
CfVariableObject* classVariable(core::FitState* state, const CfModelObject* model, int32_t n) {
  CfDataProvider* provider = state->options->dataProvider;
  if (provider == nullptr || provider->classVariableObject == nullptr) return nullptr;
  return provider->classVariableObject(provider, const_cast<CfModelObject*>(model), 0, 0, n);
}

bool multinomialModel(const ParameterTableInput& input) {
  return input.distribution == static_cast<int32_t>(families::DistributionCode::kMultinomial) &&
         input.responseLevels > 1;
}

// Without the response variable there are no level texts for the blocks, so this is false.
// cumulativeModel is false for that link too, and the effects then appear once, without a Response
// column.
bool generalizedLogitModel(const ParameterTableInput& input) {
  return multinomialModel(input) &&
         input.link == static_cast<int32_t>(families::LinkCode::kGeneralizedLogit) &&
         input.response != nullptr;
}

bool cumulativeModel(const ParameterTableInput& input) {
  return multinomialModel(input) &&
         input.link != static_cast<int32_t>(families::LinkCode::kGeneralizedLogit);
}

std::vector<std::u16string> prevYNames(core::FitState* state, const ParameterTableInput& input) {
  std::vector<std::u16string> names;
  const std::string_view response(
      input.responseName != nullptr ? input.responseName : "",
      static_cast<size_t>(std::max<int64_t>(input.responseNameLength, 0)));
  // Lags count from 1: the name "response" with a count of 2 gives "response_1" and "response_2".
  for (int32_t lag = 1; lag <= input.prevYCount; ++lag) {
    const CfMessageArg args[] = {core::textArg(response), core::intArg(lag)};
    names.push_back(labelText(state, CLUSTMSG_NAME_PREVY, args, 2));
  }
  return names;
}

// Columns in order: the name column, Level1..LevelK, then the six value columns.
bool addColumns(core::FitState* state,
                const ParameterTableInput& input,
                int32_t nameWidth,
                TableWriter& writer,
                EstimateColumns& columns) {
  const CfModelObject* model = input.model;
  // The column's name depends on the kind, but its label is the same for the three tables.
  const char16_t* nameColumn = input.kind == kMissModelEstimatesTable ? u"Parameter" : u"Parm";
  columns.name = writer.addLabelledColumn(
      nameColumn, CLUSTMSG_NAME_PARAMETER, CLUSTFIT_COLUMN_TEXT, nameWidth);
  if (columns.name == nullptr) return false;

  // The effect with the most class variables decides the number of level columns; a model without
  // class variables gets none.
  int32_t levelColumns = 0;
  for (int32_t e = 0; e < model->effectCount; ++e) {
    levelColumns = std::max(levelColumns, model->effects[e].classVariableCount);
  }
  for (int32_t place = 0; place < levelColumns; ++place) {
    int32_t width = 0;
    for (int32_t e = 0; e < model->effectCount; ++e) {
      const CfEffectInfo& effect = model->effects[e];
      // An effect with fewer class variables has no entry at this place, and reading one would run
      // past its array.
      if (effect.classVariableCount <= place) continue;
      width = std::max(width,
                       longestLevelText(classVariable(state, model, effect.classVariables[place])));
    }
    const CfMessageArg args[] = {core::intArg(place + 1)};
    const std::u16string name = formatText(state->locale, u"Level%d", args, 1);
    columns.levels.push_back(
        writer.addColumn(name.c_str(), nullptr, 0, CLUSTFIT_COLUMN_TEXT, width));
    if (columns.levels.back() == nullptr) return false;
  }

  // Placed between the level columns and the values. In other models the handle stays null, which
  // the row writers test before they set the cell.
  if (generalizedLogitModel(input)) {
    columns.response = writer.addColumn(
        u"Response", nullptr, 0, CLUSTFIT_COLUMN_TEXT, longestLevelText(input.response));
    if (columns.response == nullptr) return false;
  }
  // The confidence level in percent for the two limit labels: alpha 0.05 gives 95.
  const CfMessageArg level[] = {core::doubleArg((1.0 - input.alpha) * 100.0)};
  columns.estimate =
      writer.addLabelledColumn(u"Estimate", CLUSTMSG_NAME_ESTIMATE, CLUSTFIT_COLUMN_DOUBLE, 8);
  columns.stdErr =
      writer.addLabelledColumn(u"StdErr", stdErrLabel(input.kind), CLUSTFIT_COLUMN_DOUBLE, 8);
  columns.lower = writer.addLabelledColumn(
      u"LowerCL", CLUSTMSG_NAME_LOWERCL, CLUSTFIT_COLUMN_DOUBLE, 8, level, 1);
  columns.upper = writer.addLabelledColumn(
      u"UpperCL", CLUSTMSG_NAME_UPPERCL, CLUSTFIT_COLUMN_DOUBLE, 8, level, 1);
  columns.z = writer.addLabelledColumn(u"Z", CLUSTMSG_NAME_Z, CLUSTFIT_COLUMN_DOUBLE, 8);
  columns.probZ =
      writer.addLabelledColumn(u"ProbZ", CLUSTMSG_NAME_PROBZ, CLUSTFIT_COLUMN_DOUBLE, 8);
  return columns.estimate != nullptr && columns.stdErr != nullptr && columns.lower != nullptr &&
         columns.upper != nullptr && columns.z != nullptr && columns.probZ != nullptr;
}

// A row named `name` with empty level cells and the next estimate's values.
bool writeNamedRow(TableWriter& writer,
                   const EstimateColumns& columns,
                   RowFiller& filler,
                   std::u16string_view name,
                   bool alwaysEstimated) {
  setWide(columns.name, name);
  // These rows have no levels, so their level cells are set to empty text.
  for (CfColumn* level : columns.levels) setNarrow(level, {});
  if (columns.response != nullptr) setNarrow(columns.response, {});
  if (!(alwaysEstimated ? filler.fillEstimated() : filler.fillNext())) return false;
  writer.commitRow();
  return true;
}

// The rows of one effect, one per level combination; `response` goes into the Response column
// when the table has one.
bool writeEffectRows(core::FitState* state,
                     const CfModelObject* model,
                     const CfEffectInfo& effect,
                     std::string_view response,
                     TableWriter& writer,
                     const EstimateColumns& columns,
                     RowFiller& filler) {
  const std::u16string effectText = effectName(effect);
  // An effect without class variables still needs a levelCount of 1 to get its row; a count of 0
  // writes nothing and uses no position.
  for (int32_t combination = 0; combination < effect.levelCount; ++combination) {
    setWide(columns.name, effectText);
    for (size_t place = 0; place < columns.levels.size(); ++place) {
      const int32_t v = static_cast<int32_t>(place);
      // Cells beyond the effect's own class variables are blanked, as for a main effect in a table
      // that also has an interaction.
      if (v >= effect.classVariableCount) {
        setNarrow(columns.levels[place], {});
        continue;
      }
      // Combinations are stored one after another, classVariableCount indices each. For a
      // two-variable effect, combination 2 and v = 1 read entry 5.
      const int32_t level = effect.levelCombinations[combination * effect.classVariableCount + v];
      setNarrow(columns.levels[place],
                levelText(classVariable(state, model, effect.classVariables[v]), level));
    }
    if (columns.response != nullptr) setNarrow(columns.response, response);
    if (!filler.fillNext()) return false;
    writer.commitRow();
  }
  return true;
}

}  // namespace

core::Status buildParameterTable(core::FitState* state, const ParameterTableInput& input) {
  const char16_t* name = tableName(input.kind);
  const CfModelObject* model = input.model;
  if (name == nullptr || model == nullptr || state->options == nullptr)
    return core::kAlreadyReported;
  // Null arrays are accepted when the count is 0, since the filler then stops before reading them.
  if (input.estimateCount > 0 && (input.estimates == nullptr || input.covariance == nullptr)) {
    return core::kAlreadyReported;
  }

  // The width has to be known before addColumns creates the name column, so effect names and lag
  // names are measured up front.
  int32_t nameWidth = 0;
  for (int32_t e = 0; e < model->effectCount; ++e) {
    nameWidth = std::max(nameWidth, widthOf(effectName(model->effects[e])));
  }
  std::vector<std::u16string> lagNames;
  // The other kinds ignore prevYCount; lagNames stays empty and the last loop writes nothing.
  if (input.kind == kMissModelEstimatesTable && input.prevYCount > 0) {
    lagNames = prevYNames(state, input);
    for (const std::u16string& lag : lagNames) nameWidth = std::max(nameWidth, widthOf(lag));
  }

  TableWriter writer(state);
  if (!writer.open(name, u"")) return core::kAlreadyReported;
  EstimateColumns columns;
  if (!addColumns(state, input, nameWidth, writer, columns)) return core::kAlreadyReported;

  RowFiller filler(input, columns);
  int32_t firstEffect = 0;
  if (cumulativeModel(input) && model->effectCount > 0) {
    // The intercept's design column stands for levels - 1 cumulative intercepts.
    for (int32_t n = 1; n < input.responseLevels; ++n) {
      const CfMessageArg args[] = {core::intArg(n)};
      const std::u16string intercept = formatText(state->locale, u"Intercept%d", args, 1);
      if (!writeNamedRow(writer, columns, filler, intercept, /*alwaysEstimated=*/true))
        return core::kAlreadyReported;
    }
    // The intercept rows took estimates but no position. One step passes their single design
    // column, so the effect after it reads its own flag.
    filler.skipPosition();
    firstEffect = 1;
  }
  // A generalized logit model repeats the effects for every level but the reference.
  const bool logits = generalizedLogitModel(input);
  const int32_t blocks = logits ? input.responseLevels : 1;
  for (int32_t block = 0; block < blocks; ++block) {
    // The reference level has no estimates, so skipping it uses none up.
    if (logits && block == input.referenceLevel) continue;
    // Each block reads the same active flags again while the estimates run on. With 3 levels,
    // reference 2 and two active parameters, block 0 takes estimates 0 and 1 and block 1 takes 2
    // and 3.
    if (logits) filler.restartPositions();
    const std::string_view response = logits ? levelText(input.response, block) : "";
    for (int32_t e = firstEffect; e < model->effectCount; ++e) {
      if (!writeEffectRows(state, model, model->effects[e], response, writer, columns, filler)) {
        return core::kAlreadyReported;
      }
    }
  }
  // Lag rows go through the active string, so their flags must follow those of the effects.
  for (const std::u16string& lag : lagNames) {
    if (!writeNamedRow(writer, columns, filler, lag, /*alwaysEstimated=*/false))
      return core::kAlreadyReported;
  }
  writer.finish();
  return core::Status::ok();
}

}  // namespace clustfit::tables
