// The --logor option: log odds ratios between the binary responses of a cluster (alternating
// logistic regressions) in place of a working correlation. KIND names the pair design:
// exch, group:VAR, grouppair:VAR, positions or cluster:VAR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/input_status.h"

namespace clustfit::cli {

// The pair designs of --logor, with the engine's structure numbers.
enum class LogOddsRatioKind : int32_t {
  kNone = 0,
  kCommon = 1,         // exch
  kSameGroup = 2,      // group:VAR
  kGroupPairs = 3,     // grouppair:VAR
  kPositionPairs = 6,  // positions
  kClusterGroup = 7,   // cluster:VAR
};

// --logor as resolved against the data.
struct LogOddsRatioRequest {
  LogOddsRatioKind kind = LogOddsRatioKind::kNone;
  std::string text;            // KIND as typed
  int32_t groupColumn = -1;    // VAR of group and grouppair (varies within clusters)
  int32_t clusterColumn = -1;  // VAR of cluster (constant within clusters)
  std::string variable;        // VAR's name, empty without one

  bool given() const { return kind != LogOddsRatioKind::kNone; }
};

// Parses KIND (`logor` as typed; empty for none) and resolves VAR. `corr` is --corr as typed
// and `repeated` whether --subject was given: --logor replaces --corr and needs a subject.
// Failures name the option and the value.
InputStatus parseLogOddsRatios(const CsvTable& table,
                               const std::string& logor,
                               const std::string& corr,
                               bool repeated,
                               LogOddsRatioRequest* out);

// Fails unless the response is binary (a two-level class response, not events/trials):
// `distributionName` as resolved ("binary", "binomial", ...).
InputStatus checkLogOddsRatioResponse(const LogOddsRatioRequest& request,
                                      const std::string& distributionName,
                                      bool eventsTrials);

// cluster:VAR needs VAR constant over the usable rows of each subject (the subject being the
// combination of `subjectColumns`); the first subject where it is not is named.
InputStatus checkClusterGroupConstant(const CsvTable& table,
                                      const LogOddsRatioRequest& request,
                                      const std::vector<int32_t>& subjectColumns,
                                      const std::vector<uint8_t>& usable);

}  // namespace clustfit::cli
