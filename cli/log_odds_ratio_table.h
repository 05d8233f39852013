// "LogOddsRatios": the log odds ratio parameters of an alternating logistic regression fit, one
// row per component with the pairs it covers in words, the estimate, its standard error from the
// joint empirical covariance of (beta, alpha), Wald limits and the Z test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/request.h"
#include "include/clustfit/ext_table.h"
#include "include/clustfit/results.h"

namespace clustfit::cli {

// What component l of the pair design covers, for q components: "all pairs", "same VAR",
// "different VAR", "VAR a with b", "positions A and B" (`positions` the position labels) or
// "VAR = a". `groupLevels` are the level texts of the --logor variable.
std::vector<std::string> logOddsRatioPairTexts(const LogOddsRatioRequest& request,
                                               const std::vector<std::string>& groupLevels,
                                               const std::vector<std::string>& positions,
                                               int32_t q);

// The upper 1 - alpha/2 point of the standard normal distribution.
double normalLimitFactor(double alpha);

// Creates the table from the fit's log odds ratios (gee.logOddsRatioCount rows); none without
// log odds ratios or when the table service refuses. `alpha` sets the confidence level.
CfTable* writeLogOddsRatioTable(CfTableObject* object,
                                const CfGeeResults& gee,
                                const std::vector<std::string>& pairTexts,
                                double alpha);

}  // namespace clustfit::cli
