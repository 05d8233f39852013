// Pushed subject values follow the provider's convention: a numeric subject variable gets its
// value, a text one its level index.
#include "cli/pair_design_data.h"

#include <map>
#include <string>
#include <vector>

#include "cli/host_tables.h"

namespace clustfit::cli {
namespace {

InputStatus designError(const LogOddsRatioRequest& logor, const std::string& message) {
  return InputStatus::error("--logor " + logor.text + ": " + message);
}

// Rows of the file per used subject (combination index), and the values to push for it.
struct SubjectRows {
  std::vector<int64_t> rows;
  std::vector<double> pushed;  // one value per subject variable
  std::string text;            // the subject as written, for messages
};

// Maps each used combination of subject levels to its index, then looks up the levels of every
// design row in that map. A combination without rows keeps an empty entry, which the caller turns
// into an error.
InputStatus groupBySubject(const FitRequest& request,
                           const DataProvider& provider,
                           std::vector<SubjectRows>* subjects) {
  const LogOddsRatioRequest& logor = request.logOddsRatios;
  const RepeatedLevels& levels = provider.subjectLevels();
  const auto k = static_cast<size_t>(levels.variableCount);
  std::map<std::vector<int32_t>, int32_t> combination;
  for (int32_t c = 0; c < levels.usableLevelCount; ++c) {
    // The combinations lie in one flat array with variableCount levels each: with 2 variables,
    // combination 3 starts at 6.
    const auto at = levels.combinations.begin() + static_cast<int64_t>(c) * levels.variableCount;
    combination.emplace(std::vector<int32_t>(at, at + levels.variableCount), c);
  }
  subjects->assign(static_cast<size_t>(levels.usableLevelCount), SubjectRows{});
  for (size_t r = 0; r < logor.design.rows.size(); ++r) {
    const PairDesignRow& row = logor.design.rows[r];
    std::vector<int32_t> key;
    std::vector<double> pushed;
    for (size_t v = 0; v < k && v < row.subject.size(); ++v) {
      const ClassLevels* variable = provider.classLevels(request.subjectColumns[v]);
      const int32_t level = variable != nullptr ? variable->findLevel(row.subject[v]) : -1;
      // An unknown subject value leaves the key short, which the size test below catches, so
      // design rows for subjects outside the data are skipped without an error.
      if (level < 0) break;
      key.push_back(level);
      pushed.push_back(variable->numeric ? variable->values[static_cast<size_t>(level)]
                                         : static_cast<double>(level));
    }
    const auto found = key.size() == k ? combination.find(key) : combination.end();
    if (found == combination.end()) continue;
    SubjectRows& subject = (*subjects)[static_cast<size_t>(found->second)];
    // The first row of a subject supplies its pushed values and text. Later rows matched the same
    // levels, so their pushed values would be the same.
    if (subject.rows.empty()) {
      subject.pushed = pushed;
      for (const std::string& part : row.subject) {
        subject.text += (subject.text.empty() ? "" : ",") + part;
      }
    }
    subject.rows.push_back(static_cast<int64_t>(r));
  }
  return InputStatus();
}

// The subject of combination c in words, for a subject the file lacks.
std::string subjectText(const FitRequest& request, const DataProvider& provider, int32_t c) {
  const RepeatedLevels& levels = provider.subjectLevels();
  std::string text;
  for (int32_t v = 0; v < levels.variableCount; ++v) {
    const ClassLevels* variable =
        provider.classLevels(request.subjectColumns[static_cast<size_t>(v)]);
    const int32_t level =
        levels.combinations[static_cast<size_t>(c) * levels.variableCount + static_cast<size_t>(v)];
    text += (text.empty() ? "" : ",");
    if (variable != nullptr && level >= 0 && level < variable->levelCount()) {
      text += variable->texts[static_cast<size_t>(level)];
    }
  }
  return text;
}

}  // namespace

// Turns the design file into the flat pairValues. A kUserPairs design is resolved once, as a
// single block; another user design is resolved per subject, each output row starting with that
// subject's values. The provider must know its subject levels by then. Without a user design
// nothing changes.
InputStatus resolveUserPairDesign(const DataProvider& provider, FitRequest* request) {
  LogOddsRatioRequest& logor = request->logOddsRatios;
  if (!logor.userDesign()) return InputStatus();
  const std::vector<std::string> within = request->withinColumn >= 0
                                              ? withinLevelTexts(*request, provider)
                                              : std::vector<std::string>();
  if (InputStatus status = pairDesignPositions(logor.design, within, &logor.positions);
      !status.ok()) {
    return designError(logor, status.message());
  }
  // Values are appended further down, so leftovers from an earlier call must go first.
  logor.pairValues.clear();
  if (logor.kind == LogOddsRatioKind::kUserPairs) {
    std::vector<int64_t> rows(logor.design.rows.size());
    // One block covers the whole design, so it takes the row indices 0, 1, 2 and so on, with an
    // empty subject text.
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int64_t>(r);
    if (InputStatus status =
            resolvePairBlock(logor.design, rows, logor.positions, "", &logor.pairValues);
        !status.ok()) {
      return designError(logor, status.message());
    }
    return InputStatus();
  }
  std::vector<SubjectRows> subjects;
  if (InputStatus status = groupBySubject(*request, provider, &subjects); !status.ok()) {
    return status;
  }
  const int32_t q = logor.designColumns();
  const auto k = static_cast<int32_t>(request->subjectColumns.size());
  // Each pushed row holds k subject values, the 2 leading values of a block row and q design
  // values: k = 1 and q = 3 give 6.
  logor.pushRowWidth = k + 2 + q;
  std::vector<double> block;
  for (size_t c = 0; c < subjects.size(); ++c) {
    const SubjectRows& subject = subjects[c];
    // Each used subject needs its own rows. The message takes its text from the provider's levels
    // because subject.text is filled only from a design row.
    if (subject.rows.empty()) {
      return designError(logor,
                         logor.file + " has no design rows for subject " +
                             subjectText(*request, provider, static_cast<int32_t>(c)));
    }
    if (InputStatus status =
            resolvePairBlock(logor.design, subject.rows, logor.positions, subject.text, &block);
        !status.ok()) {
      return designError(logor, status.message());
    }
    const size_t width = static_cast<size_t>(2 + q);
    // Walks the block one row of 2 + q values at a time: with q = 3 a block of 10 values gives
    // rows at 0 and 5. The bound stops before a partial row, and subjects follow in combination
    // order.
    for (size_t at = 0; at + width <= block.size(); at += width) {
      logor.pairValues.insert(logor.pairValues.end(), subject.pushed.begin(), subject.pushed.end());
      logor.pairValues.insert(logor.pairValues.end(),
                              block.begin() + static_cast<int64_t>(at),
                              block.begin() + static_cast<int64_t>(at + width));
    }
  }
  return InputStatus();
}

}  // namespace clustfit::cli
