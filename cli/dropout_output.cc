#include "cli/dropout_output.h"

namespace clustfit::cli {

void addDropoutRows(const FitRequest& request,
                    bool geeFormed,
                    DescribedRows* rows,
                    std::vector<std::string>* notes) {
  const DropoutRequest& dropout = request.dropout;
  if (!dropout.requested) return;
  int64_t missed = 0;
  for (size_t row = 0; row < request.levelRows.size(); ++row) {
    if (request.levelRows[row] != 0 && request.usable[row] == 0) ++missed;
  }
  rows->emplace_back("Dropout Weighting",
                     dropout.weighting == kSubjectWeights ? std::string("Subject level")
                                                          : std::string("Observation level"));
  rows->emplace_back("Missed Visits", missed);
  if (dropout.weightLimit > 0) rows->emplace_back("Weight Limit", dropout.weightLimit);
  if (geeFormed) {
    notes->push_back(
        "No model-based standard errors: the fit is weighted by estimated inverse probabilities "
        "of being observed.");
  }
}

}  // namespace clustfit::cli
