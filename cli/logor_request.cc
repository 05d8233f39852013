// --logor KIND: the kind's name, then VAR after a colon for the kinds that group rows or
// clusters.
#include "cli/logor_request.h"

#include <map>

namespace clustfit::cli {
namespace {

InputStatus logorError(const std::string& value, const std::string& message) {
  return InputStatus::error("--logor " + value + ": " + message);
}

constexpr const char* kKinds =
    "exch, group:VAR, grouppair:VAR, positions, cluster:VAR, matrix:FILE or pairs:FILE";

}  // namespace

InputStatus parseLogOddsRatios(const CsvTable& table,
                               const std::string& logor,
                               const std::string& corr,
                               bool repeated,
                               LogOddsRatioRequest* out) {
  *out = LogOddsRatioRequest{};
  if (logor.empty()) return InputStatus();
  out->text = logor;
  if (!corr.empty()) {
    return logorError(logor, "models the association in place of --corr; give one of the two");
  }
  const size_t colon = logor.find(':');
  const std::string name = logor.substr(0, colon);
  const std::string variable = colon == std::string::npos ? "" : logor.substr(colon + 1);
  const bool wantsVariable = name == "group" || name == "grouppair" || name == "cluster";
  const bool wantsFile = name == "matrix" || name == "pairs";
  if (wantsFile) {
    if (variable.empty()) return logorError(logor, name + " needs a file (" + name + ":FILE)");
    out->kind = name == "matrix" ? LogOddsRatioKind::kUserPairs : LogOddsRatioKind::kClusterPairs;
    out->file = variable;
  } else if (name == "exch" && colon == std::string::npos) {
    out->kind = LogOddsRatioKind::kCommon;
  } else if (name == "positions" && colon == std::string::npos) {
    out->kind = LogOddsRatioKind::kPositionPairs;
  } else if (wantsVariable && colon != std::string::npos) {
    if (variable.empty()) return logorError(logor, "a variable name is required after the colon");
    const int32_t column = table.findColumn(variable);
    if (column < 0) {
      return logorError(
          logor, "unknown variable \"" + variable + "\" (not a column of " + table.source + ")");
    }
    out->variable = variable;
    if (name == "cluster") {
      out->kind = LogOddsRatioKind::kClusterGroup;
      out->clusterColumn = column;
    } else {
      out->kind = name == "group" ? LogOddsRatioKind::kSameGroup : LogOddsRatioKind::kGroupPairs;
      out->groupColumn = column;
    }
  } else if (wantsVariable) {
    return logorError(logor, name + " needs a variable (" + name + ":VAR)");
  } else {
    return logorError(logor, std::string("unknown log odds ratio structure (use ") + kKinds + ")");
  }
  if (!repeated) return logorError(logor, "needs --subject");
  return InputStatus();
}

InputStatus readLogOddsRatioDesign(const CsvTable& table,
                                   const std::vector<int32_t>& subjectColumns,
                                   LogOddsRatioRequest* request) {
  if (!request->userDesign()) return InputStatus();
  std::vector<std::string> subjects;
  if (request->kind == LogOddsRatioKind::kClusterPairs) {
    for (const int32_t column : subjectColumns) {
      subjects.push_back(table.columns[static_cast<size_t>(column)].name);
    }
  }
  if (InputStatus status = readPairDesignFile(request->file, subjects, &request->design);
      !status.ok()) {
    return logorError(request->text, status.message());
  }
  return InputStatus();
}

InputStatus checkLogOddsRatioResponse(const LogOddsRatioRequest& request,
                                      const std::string& distributionName,
                                      bool eventsTrials) {
  if (!request.given()) return InputStatus();
  // A multinomial response's association is checked with its link.
  if (distributionName == "multinomial") return InputStatus();
  if (distributionName != "binary" || eventsTrials) {
    return logorError(request.text,
                      "log odds ratios need a binary response (--dist binary with a two-level "
                      "response) or an ordinal one (--dist multinomial with --logor exch); the "
                      "response here is " +
                          (eventsTrials ? std::string("events/trials") : distributionName));
  }
  return InputStatus();
}

InputStatus checkClusterGroupConstant(const CsvTable& table,
                                      const LogOddsRatioRequest& request,
                                      const std::vector<int32_t>& subjectColumns,
                                      const std::vector<uint8_t>& usable) {
  if (request.kind != LogOddsRatioKind::kClusterGroup || request.clusterColumn < 0) {
    return InputStatus();
  }
  const CsvColumn& group = table.columns[static_cast<size_t>(request.clusterColumn)];
  std::map<std::vector<std::string>, std::string> seen;
  for (size_t row = 0; row < usable.size(); ++row) {
    if (usable[row] == 0) continue;
    std::vector<std::string> subject;
    for (const int32_t column : subjectColumns) {
      subject.push_back(
          table.columns[static_cast<size_t>(column)].cellText(static_cast<int64_t>(row)));
    }
    const std::string level = group.cellText(static_cast<int64_t>(row));
    const auto [at, added] = seen.emplace(subject, level);
    if (!added && at->second != level) {
      std::string name;
      for (const std::string& part : subject) name += (name.empty() ? "" : ",") + part;
      return logorError(request.text,
                        request.variable + " must be constant within each subject; subject " +
                            name + " has " + at->second + " and " + level);
    }
  }
  return InputStatus();
}

}  // namespace clustfit::cli
