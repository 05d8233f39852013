// Notes on the dropout data the engine refused: the subjects are walked as the engine files
// them (rows by subject, then by visit) to find the first one that breaks the rule.
#include "cli/dropout_output.h"

#include <algorithm>
#include <map>
#include <optional>

namespace clustfit::cli {
namespace {

constexpr int32_t kNoteSeverity = 3;

struct SubjectRows {
  // The position comes first in the pair, so the default ordering sorts by visit and then by data
  // row.
  std::vector<std::pair<int32_t, int64_t>> visits;  // (position, data row)
};

std::string subjectText(const CsvTable& table, const FitRequest& request, int64_t row) {
  std::string text;
  for (const int32_t column : request.subjectColumns) {
    if (!text.empty()) text += ",";
    text += table.columns[static_cast<size_t>(column)].cellText(row);
  }
  return text;
}

// Groups the data rows by subject level; the map's key order then gives subjects in level order,
// which decides who counts as first in the searches below.
std::map<int32_t, SubjectRows> subjectsInOrder(const FitRequest& request,
                                               const DataProvider& provider) {
  std::map<int32_t, SubjectRows> subjects;
  const std::vector<int32_t>& subject = provider.subjectLevels().rowLevels;
  const std::vector<int32_t>& within = provider.withinLevels().rowLevels;
  for (size_t row = 0; row < subject.size(); ++row) {
    // Rows without a subject or a visit position are left out. The emptiness test must precede
    // within[row]; with no within levels the result is an empty map and no subject is found.
    if (subject[row] < 0 || within.empty() || within[row] < 0) continue;
    subjects[subject[row]].visits.emplace_back(within[row], static_cast<int64_t>(row));
  }
  for (auto& [level, rows] : subjects) std::stable_sort(rows.visits.begin(), rows.visits.end());
  static_cast<void>(request);
  return subjects;
}

// The first subject with a visit observed after a missed one, or a missed baseline visit.
std::optional<int64_t> nonMonotoneSubject(const FitRequest& request,
                                          const std::map<int32_t, SubjectRows>& subjects) {
  // Walks each subject's visits in order. With prevCount 1, a missed visit at position 0 breaks
  // the rule at once, while seen, missed, seen breaks it at the third visit. The row given back is
  // the subject's first visit and serves only to name the subject.
  for (const auto& [level, rows] : subjects) {
    bool missed = false;
    for (const auto& [position, row] : rows.visits) {
      // A visit counts as observed when its row is usable, so a row excluded for a reason other
      // than the response counts as missed here too.
      const bool observed = request.usable[static_cast<size_t>(row)] != 0;
      if ((observed && missed) || (!observed && position < request.dropout.prevCount)) {
        return rows.visits.front().second;
      }
      missed = missed || !observed;
    }
  }
  return std::nullopt;
}

// The first subject with a dropout covariate missing on a visit at risk.
std::optional<int64_t> missingCovariateSubject(const CsvTable& table,
                                               const FitRequest& request,
                                               const std::map<int32_t, SubjectRows>& subjects) {
  std::vector<const CsvColumn*> columns;
  for (const std::string& name : request.dropout.formula.termVariables()) {
    // The index needs no check: resolveTerms() has already refused names that are not columns of
    // the table.
    columns.push_back(&table.columns[static_cast<size_t>(table.findColumn(name))]);
  }
  for (const auto& [level, rows] : subjects) {
    for (const auto& [position, row] : rows.visits) {
      // Positions count from 0, so the first prevCount visits are the baseline and are not at
      // risk.
      const bool atRisk = position >= request.dropout.prevCount;
      const bool missing = std::any_of(
          columns.begin(), columns.end(), [&](const CsvColumn* c) { return c->isMissingAt(row); });
      if (atRisk && missing) return rows.visits.front().second;
      // Comes after the test above because the first missed visit is itself still at risk; the
      // visits following it are not, so their covariates do not matter.
      if (request.usable[static_cast<size_t>(row)] == 0) break;
    }
  }
  return std::nullopt;
}

}  // namespace

// Scans the messages for the two refusals it can explain and puts a note directly after each. Does
// nothing without a dropout request, and adds no note when the search finds no subject.
void addDropoutHints(const CsvTable& table,
                     const FitRequest& request,
                     const DataProvider& provider,
                     RunOutput* output) {
  if (!request.dropout.requested) return;
  std::vector<JournalMessage>& messages = output->messages;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Refers into the vector, so it must not be read after the insertion below, which may move the
    // messages.
    const std::string& symbol = messages[i].symbol;
    // Fresh for each message, so one with any other symbol leaves it empty and is passed over.
    std::optional<int64_t> row;
    std::string rule;
    if (symbol == "CLUSTMSG_ERROR_NONMONOTONE_MISSING") {
      row = nonMonotoneSubject(request, subjectsInOrder(request, provider));
      rule = "has a visit observed after a missed one, or a missed visit among the first " +
             std::to_string(request.dropout.prevCount);
    } else if (symbol == "CLUSTMSG_ERROR_MISSING_XMISS_MISSMODEL") {
      row = missingCovariateSubject(table, request, subjectsInOrder(request, provider));
      rule = "has a dropout covariate missing on a visit at risk";
    }
    if (!row) continue;
    JournalMessage note;
    note.severity = kNoteSeverity;
    note.text = "Subject " + subjectText(table, request, *row) + " " + rule + ".";
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(note));
    // Steps over the note just inserted, so the scan resumes at the next original message.
    ++i;
  }
}

void addDropoutRows(const FitRequest& request,
                    bool geeFormed,
                    DescribedRows* rows,
                    std::vector<std::string>* notes) {
  const DropoutRequest& dropout = request.dropout;
  if (!dropout.requested) return;
  int64_t missed = 0;
  for (size_t row = 0; row < request.levelRows.size(); ++row) {
    // Rows whose levels count but which are not usable are the missed visits that
    // addMissedVisits() let in. Five such rows set in levelRows with four of them usable give a
    // count of 1.
    if (request.levelRows[row] != 0 && request.usable[row] == 0) ++missed;
  }
  rows->emplace_back("Dropout Weighting",
                     dropout.weighting == kSubjectWeights ? std::string("Subject level")
                                                          : std::string("Observation level"));
  rows->emplace_back("Missed Visits", missed);
  // A limit of 0 stands for no limit and gets no row.
  if (dropout.weightLimit > 0) rows->emplace_back("Weight Limit", dropout.weightLimit);
  if (geeFormed) {
    notes->push_back(
        "No model-based standard errors: the fit is weighted by estimated inverse probabilities "
        "of being observed.");
  }
}

}  // namespace clustfit::cli
