/*
 * Checks a multinomial fit request and settles its working correlation; requests of other
 * distributions come back untouched. The response levels, the link and the log odds ratio request
 * must already be in the request. The first check that fails ends the run with a message naming
 * the option to change.
 */
#include "cli/multinomial_request.h"

#include <string>

#include "include/clustfit/options.h"

namespace clustfit::cli {

InputStatus resolveMultinomial(const RequestArgs& args, FitRequest* out) {
  if (out->distribution != CLUSTFIT_DIST_MULTINOMIAL) return InputStatus();
  const int32_t levels = out->responseLevels.levelCount();
  if (levels < 3) {
    return InputStatus::error(
        "--dist multinomial: the response '" + out->formula.response + "' has " +
        std::to_string(levels) + (levels == 1 ? " level" : " levels") +
        " among the usable rows; a multinomial response needs at least three" +
        (levels == 2 ? " (use --dist binary for two)" : ""));
  }
  // An empty --corr counts as independence, so both forms reach the log odds ratio checks; --corr
  // ind together with --logor exch passes when the link is cumulative.
  if (!args.corr.empty() && args.corr != "ind") {
    return InputStatus::error("--corr " + args.corr +
                              ": a multinomial response is fitted with --corr ind "
                              "(independence, the default) or, with a cumulative link, "
                              "--logor exch (one global log odds ratio)");
  }
  const LogOddsRatioRequest& logor = out->logOddsRatios;
  if (logor.given()) {
    if (out->link == CLUSTFIT_LINK_GENERALIZED_LOGIT) {
      return InputStatus::error("--logor " + logor.text +
                                ": generalized logits are fitted under independence; the global "
                                "log odds ratio (--logor exch) needs a cumulative link (logit, "
                                "probit, cloglog or loglog)");
    }
    if (logor.kind != LogOddsRatioKind::kCommon) {
      return InputStatus::error("--logor " + logor.text +
                                ": a multinomial response takes one global log odds ratio "
                                "(--logor exch) or independence (--corr ind)");
    }
  } else {
    // Set only without --logor; with an accepted one, corrType and corrParam stay as they came in.
    out->corrType = CLUSTFIT_CORR_INDEPENDENT;
    out->corrParam = 0;
  }
  // Applies with --logor exch too, since an accepted log odds ratio falls through to here.
  if (out->link != CLUSTFIT_LINK_GENERALIZED_LOGIT && !out->formula.intercept) {
    return InputStatus::error(
        "--model: a cumulative model needs the intercept, which carries its cutpoints "
        "(remove '- 1' or use --link glogit)");
  }
  return InputStatus();
}

}  // namespace clustfit::cli
