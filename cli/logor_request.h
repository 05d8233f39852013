// The --logor option: log odds ratios between the binary responses of a cluster (alternating
// logistic regressions) in place of a working correlation. KIND names the pair design:
// exch, group:VAR, grouppair:VAR, positions, cluster:VAR, or a design of the user's: matrix:FILE
// (one design row per pair of positions) or pairs:FILE (one per subject and pair).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/input_status.h"
#include "cli/pair_design_file.h"

namespace clustfit::cli {

// The pair designs of --logor, with the engine's structure numbers.
enum class LogOddsRatioKind : int32_t {
  kNone = 0,
  kCommon = 1,         // exch
  kSameGroup = 2,      // group:VAR
  kGroupPairs = 3,     // grouppair:VAR
  kUserPairs = 4,      // matrix:FILE
  kClusterPairs = 5,   // pairs:FILE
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
  std::string file;            // FILE of matrix and pairs
  PairDesignFile design;       // FILE as read
  // The design resolved against the data (resolveUserPairDesign): the position labels, and the
  // values handed to the engine: matrix rows (a, b, z) for matrix:FILE; pushed rows (the
  // subject's values, a, b, z) for pairs:FILE, pushRowWidth values each.
  std::vector<std::string> positions;
  std::vector<double> pairValues;
  int32_t pushRowWidth = 0;

  bool userDesign() const {
    return kind == LogOddsRatioKind::kUserPairs || kind == LogOddsRatioKind::kClusterPairs;
  }
  int32_t designColumns() const { return static_cast<int32_t>(design.designNames.size()); }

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

// Reads FILE of matrix:FILE and pairs:FILE (a pairs file leads with the `subjectColumns` of
// `table`). Failures name the option, the file and what is wrong.
InputStatus readLogOddsRatioDesign(const CsvTable& table,
                                   const std::vector<int32_t>& subjectColumns,
                                   LogOddsRatioRequest* request);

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
