// "ResponseProfile": ordered values with the response's levels and counts, and the note on what
// the model estimates. The binary note names the level the intake models as the event; it reads
// the response's ordering fields as the host set them.
#include "engine/tables/response_profile.h"

#include <algorithm>
#include <string>

#include "engine/core/family_records.h"
#include "engine/core/message_reporting.h"
#include "engine/host/message_codes.h"
#include "engine/tables/labels.h"
#include "engine/tables/table_writer.h"

namespace clustfit::tables {
namespace {

using families::DistributionCode;
using families::LinkCode;

// Builds a table of the response's ordered values and counts. buildResponseProfile opens it and
// adds the first column, then hands over to buildEventsTrials, which writes two rows from the
// intake totals, or to buildLevels, which writes one row per level and ends with addResponseNote.
// Both add their remaining columns before the first row, and an error return leaves the table to
// the writer's destructor. modelVariable gives null when the provider, its callback or the model
// is missing, but it reads state->options unchecked, so the entry point tests that first.
CfVariableObject* modelVariable(core::FitState* state, int32_t role) {
  CfDataProvider* provider = state->options->dataProvider;
  if (provider == nullptr || provider->getVariable == nullptr || state->responseModel == nullptr) {
    return nullptr;
  }
  return provider->getVariable(provider, state->responseModel, role, 0, 0);
}

bool validLevel(const CfVariableObject* variable, int32_t level) {
  // Levels count from 0, so a response with two levels accepts 0 and 1.
  return level >= 0 && level < variable->levelCount;
}

// Adds at most one footnote, chosen by distribution, then by link or ordering fields.
// Distributions other than multinomial and binary get none. A level out of range just drops the
// note; the rows already written stay.
void addResponseNote(core::FitState* state, TableWriter& writer, const CfVariableObject* response) {
  const std::string_view name = variableName(response);
  const int32_t distribution = state->options->distribution;
  if (distribution == static_cast<int32_t>(DistributionCode::kMultinomial)) {
    // The generalized logit compares categories with a reference, so its note has to name that
    // level. Any other link gets the fixed text, which takes no arguments.
    if (state->options->link == static_cast<int32_t>(LinkCode::kGeneralizedLogit)) {
      if (!validLevel(response, response->referenceLevel)) return;
      const CfMessageArg args[] = {core::textArg(levelText(response, response->referenceLevel))};
      writer.addFootnote(CLUSTMSG_RESPONSE_AFTERNOTE_GLOGIT, args, 1);
    } else {
      writer.addFootnote(CLUSTMSG_RESPONSE_AFTERNOTE_CLOGIT);
    }
    return;
  }
  if (distribution != static_cast<int32_t>(DistributionCode::kBinary)) return;

  const int32_t reference = response->referenceLevel;
  // Gives the other one of levels 0 and 1: reference 0 gives 1, reference 1 gives 0. A reference
  // of 2 gives -1, which the check below rejects even if the response has three levels.
  const int32_t modeled = 1 - reference;
  if (!validLevel(response, reference) || !validLevel(response, modeled)) return;
  // The longer note, which also tells how to reverse the order, applies only while all three
  // fields are zero. One nonzero field is enough for the short note.
  if (response->orderFlag == 0 && response->orderKind == 0 && response->eventGiven == 0) {
    // The order of the arguments matters: first the name with the modeled level, then the name
    // with the level that would be modeled after a reversal.
    const CfMessageArg args[] = {core::textArg(name),
                                 core::textArg(levelText(response, modeled)),
                                 core::textArg(name),
                                 core::textArg(levelText(response, reference))};
    writer.addFootnote(CLUSTMSG_RESPONSE_AFTERNOTE_PROB_REVERSEORDER, args, 4);
    return;
  }
  // A given event level takes precedence over the derived one. With reference 0 and event level 0
  // the note names level 0, although 1 - 0 would give level 1.
  const int32_t event = response->eventGiven != 0 ? response->eventLevel : modeled;
  if (!validLevel(response, event)) return;
  const CfMessageArg args[] = {core::textArg(name), core::textArg(levelText(response, event))};
  writer.addFootnote(CLUSTMSG_RESPONSE_AFTERNOTE_PROB_DESCORDER, args, 2);
}

// Rows (1, "Event", events) and (2, "Nonevent", trials - events).
core::Status buildEventsTrials(core::FitState* state, TableWriter& writer, CfColumn* ordered) {
  // Both labels depend on the locale and are fetched before the column is created, since the
  // longer one sets its width.
  const std::u16string event = labelText(state, CLUSTMSG_NAME_EVENT);
  const std::u16string nonevent = labelText(state, CLUSTMSG_NAME_NONEVENT);
  CfColumn* outcome = writer.addLabelledColumn(u"Outcome",
                                               CLUSTMSG_NAME_BINARYRESPONSE,
                                               CLUSTFIT_COLUMN_TEXT,
                                               std::max(widthOf(event), widthOf(nonevent)));
  if (outcome == nullptr) return core::kAlreadyReported;
  CfColumn* count =
      writer.addLabelledColumn(u"Count", CLUSTMSG_NAME_TOTALFREQ, CLUSTFIT_COLUMN_DOUBLE, 8);
  if (count == nullptr) return core::kAlreadyReported;

  const intake::IntakeTotals& totals = state->intake.totals;
  setDouble(ordered, 1.0);
  setWide(outcome, event);
  setDouble(count, totals.eventsSum);
  writer.commitRow();
  setDouble(ordered, 2.0);
  setWide(outcome, nonevent);
  // Nonevents are derived, not stored: 7 events in 20 trials give 13.
  setDouble(count, totals.trialsSum - totals.eventsSum);
  writer.commitRow();
  return core::Status::ok();
}

// One row per response level in the variable's order.
core::Status buildLevels(core::FitState* state,
                         TableWriter& writer,
                         CfColumn* ordered,
                         const CfVariableObject* response) {
  std::u16string name;
  // The variable's name is narrow text, but the column calls take UTF-16, so it is converted once
  // for both name and label.
  appendUtf8(variableName(response), name);
  const bool numeric = response->isNumeric != 0;
  // The cell type follows the response: numbers go into a double column of width 8, text into one
  // as wide as the variable's formatted width. The row loop must pick its setter by the same flag.
  CfColumn* value =
      numeric
          ? writer.addColumn(name.c_str(), name.c_str(), widthOf(name), CLUSTFIT_COLUMN_DOUBLE, 8)
          : writer.addColumn(name.c_str(),
                             name.c_str(),
                             widthOf(name),
                             CLUSTFIT_COLUMN_TEXT,
                             response->formattedWidth);
  if (value == nullptr) return core::kAlreadyReported;
  CfColumn* count =
      writer.addLabelledColumn(u"Count", CLUSTMSG_NAME_TOTALFREQ, CLUSTFIT_COLUMN_DOUBLE, 8);
  if (count == nullptr) return core::kAlreadyReported;
  CfColumn* weightCount = nullptr;
  // The column depends on the model having a weight variable, not on the weighted counts being
  // there. Its label is the same as that of Count, so the column name tells the two apart.
  if (modelVariable(state, CLUSTFIT_ROLE_WEIGHT) != nullptr) {
    weightCount = writer.addLabelledColumn(
        u"WeightCount", CLUSTMSG_NAME_TOTALFREQ, CLUSTFIT_COLUMN_DOUBLE, 8);
    if (weightCount == nullptr) return core::kAlreadyReported;
  }

  const double* weightCounts = state->intake.levelWeightCounts;
  for (int32_t level = 0; level < response->levelCount; ++level) {
    setDouble(ordered, static_cast<double>(level + 1));
    if (!numeric) {
      setNarrow(value, levelText(response, level));
    } else if (response->levelValues != nullptr) {
      setDouble(value, response->levelValues[level]);
    }
    if (response->levelFrequencies != nullptr) {
      setDouble(count, static_cast<double>(response->levelFrequencies[level]));
    }
    if (weightCount != nullptr && weightCounts != nullptr) {
      setDouble(weightCount, weightCounts[level]);
    }
    writer.commitRow();
  }
  addResponseNote(state, writer, response);
  return core::Status::ok();
}

}  // namespace

core::Status buildResponseProfile(core::FitState* state) {
  if (state->options == nullptr) return core::kAlreadyReported;
  const CfVariableObject* response = modelVariable(state, CLUSTFIT_ROLE_RESPONSE);
  // A response variable is required for events/trials too, although buildEventsTrials does not use
  // it.
  if (response == nullptr) return core::kAlreadyReported;

  TableWriter writer(state);
  if (!writer.open(u"ResponseProfile", labelText(state, CLUSTMSG_TABLE_RESP)))
    return core::kAlreadyReported;
  CfColumn* ordered = writer.addLabelledColumn(
      u"OrderedValue", CLUSTMSG_NAME_ORDEREDVALUE, CLUSTFIT_COLUMN_INTEGER, 4);
  if (ordered == nullptr) return core::kAlreadyReported;
  CLUSTFIT_RETURN_IF_ERROR(state->options->eventsTrials != 0
                               ? buildEventsTrials(state, writer, ordered)
                               : buildLevels(state, writer, ordered, response));
  writer.finish();
  return core::Status::ok();
}

}  // namespace clustfit::tables
