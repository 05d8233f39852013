// Option substitution with notes.
#include "engine/frame/options_validation.h"

#include "engine/frame/message_reporting.h"
#include "engine/host/message_codes.h"

namespace clustfit::frame {

void validateOptions(FitState* state) {
  FitOptions* options = state->options;
  // Written as negated ranges so that a NaN is replaced too.
  if (!(options->alpha > 0.0 && options->alpha < 1.0)) {
    options->alpha = kDefaultAlpha;
    reportMessage(state, CLUSTFIT_SEVERITY_NOTE, CLUSTMSG_RESETALPHA, doubleArg(options->alpha));
  }
  if (!(options->singular >= kMinimumSingular)) {
    options->singular = kDefaultSingular;
    reportMessage(state, CLUSTFIT_SEVERITY_NOTE, CLUSTMSG_RESETSING,
                  doubleArg(options->singular));
  }
  if (!(options->penalty >= 0.0)) {
    options->penalty = 0.0;
    reportMessage(state, CLUSTFIT_SEVERITY_NOTE, CLUSTMSG_RESETGAMMA,
                  doubleArg(options->penalty));
  }
}

}  // namespace clustfit::frame
