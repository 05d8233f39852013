// "NObs": the statistics of the intake totals as rows (Label, N) and, repeated on every row, as
// columns of their own so that the host can address any one of them by name.
#include "engine/tables/nobs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/family_records.h"
#include "engine/host/message_codes.h"
#include "engine/tables/labels.h"
#include "engine/tables/table_writer.h"

namespace clustfit::tables {
namespace {

// Gathers the intake counts that apply to the fit in one list and writes that list out twice, as
// rows and as columns. statisticsOf decides once which statistics appear and in which order, so
// the rows and the columns cannot disagree. buildNObs then adds a column for each entry, keeps its
// handle in `cell`, and only afterwards commits the rows, which need all the handles.
struct Statistic {
  const char16_t* column;
  int32_t code;
  double value;
  bool isRow;  // the missing count is a column only
  std::u16string label;
  CfColumn* cell = nullptr;
};

// Asks the provider whether the response model has a variable in this role. No provider, no lookup
// function or no response model counts as no variable.
bool hasVariable(core::FitState* state, CfDataProvider* provider, int32_t role) {
  if (provider == nullptr || provider->getVariable == nullptr || state->responseModel == nullptr) {
    return false;
  }
  return provider->getVariable(provider, state->responseModel, role, 0, 0) != nullptr;
}

std::vector<Statistic> statisticsOf(core::FitState* state) {
  CfDataProvider* provider = state->options->dataProvider;
  const intake::IntakeTotals& totals = state->intake.totals;
  std::vector<Statistic> statistics;
  // The label is made here as an owned string, because each labelText call formats into the same
  // message buffer and would overwrite a borrowed text.
  const auto add = [&](const char16_t* column, int32_t code, double value, bool isRow) {
    statistics.push_back(Statistic{column, code, value, isRow, labelText(state, code)});
  };
  add(u"NObsRead", CLUSTMSG_NAME_NREAD, static_cast<double>(totals.observationsRead), true);
  add(u"NObsUsed", CLUSTMSG_NAME_NUSED, static_cast<double>(totals.observationsUsed), true);
  if (hasVariable(state, provider, CLUSTFIT_ROLE_FREQUENCY)) {
    add(u"SumFreqsRead", CLUSTMSG_NAME_FREAD, static_cast<double>(totals.frequencyRead), true);
    add(u"SumFreqsUsed", CLUSTMSG_NAME_FUSED, static_cast<double>(totals.frequencyUsed), true);
  }
  if (hasVariable(state, provider, CLUSTFIT_ROLE_WEIGHT)) {
    add(u"SumWeights", CLUSTMSG_NAME_WUSED, totals.weightSum, true);
  }
  // Tested on the distribution asked for in the options, not on whether the totals hold any
  // events, so a binary fit without events still shows a 0.
  if (state->options->distribution == static_cast<int32_t>(families::DistributionCode::kBinary)) {
    add(u"SumEvents", CLUSTMSG_NAME_NEVENTS, totals.eventsSum, true);
    add(u"SumTrials", CLUSTMSG_NAME_NTRIALS, totals.trialsSum, true);
  }
  if (totals.missingCount != 0) {
    add(u"NMiss", CLUSTMSG_NAME_NMISS, static_cast<double>(totals.missingCount), false);
  }
  return statistics;
}

}  // namespace

core::Status buildNObs(core::FitState* state) {
  // Must come first, as statisticsOf reads the options without a check.
  if (state->options == nullptr) return core::kAlreadyReported;
  std::vector<Statistic> statistics = statisticsOf(state);
  int32_t labelWidth = 0;
  for (const Statistic& statistic : statistics) {
    // Only row labels count towards the width; the missing count's label heads a column and never
    // stands in the Label column.
    if (statistic.isRow) labelWidth = std::max(labelWidth, widthOf(statistic.label));
  }

  TableWriter writer(state);
  if (!writer.open(u"NObs", labelText(state, CLUSTMSG_TABLE_NOBS))) return core::kAlreadyReported;
  CfColumn* labelColumn = writer.addColumn(u"Label", u"", 0, CLUSTFIT_COLUMN_TEXT, labelWidth);
  if (labelColumn == nullptr) return core::kAlreadyReported;
  CfColumn* nColumn = writer.addColumn(u"N", u"", 0, CLUSTFIT_COLUMN_DOUBLE, 8);
  if (nColumn == nullptr) return core::kAlreadyReported;
  for (Statistic& statistic : statistics) {
    // Stored in the list itself, hence the non-const loop; the row loop below writes through these
    // handles.
    statistic.cell =
        writer.addLabelledColumn(statistic.column, statistic.code, CLUSTFIT_COLUMN_DOUBLE, 8);
    if (statistic.cell == nullptr) return core::kAlreadyReported;
  }

  for (const Statistic& row : statistics) {
    if (!row.isRow) continue;
    setWide(labelColumn, row.label);
    setDouble(nColumn, row.value);
    // Fills the statistic columns anew for each row, the missing count included, though it has no
    // row of its own.
    for (const Statistic& statistic : statistics) setDouble(statistic.cell, statistic.value);
    writer.commitRow();
  }
  writer.finish();
  return core::Status::ok();
}

}  // namespace clustfit::tables
