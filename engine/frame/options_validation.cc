// Option substitution with notes.
#include "engine/frame/options_validation.h"

#include "engine/core/message_reporting.h"
#include "engine/host/message_codes.h"

namespace clustfit::frame {

void validateOptions(core::FitState* state) {
  FitOptions* options = state->options;
  // Written as negated ranges so that a NaN is replaced too.
  if (!(options->alpha > 0.0 && options->alpha < 1.0)) {
    // The default is stored before the note is made, because the note's argument is read back from
    // the options. An alpha of 1.0 fails the open range and is noted as 0.05.
    options->alpha = kDefaultAlpha;
    core::reportMessage(
        state, CLUSTFIT_SEVERITY_NOTE, CLUSTMSG_RESETALPHA, core::doubleArg(options->alpha));
  }
  // The minimum itself is accepted and there is no upper limit. A value of 0 becomes the default
  // of about 1.11e-9, not the smaller minimum.
  if (!(options->singular >= kMinimumSingular)) {
    options->singular = kDefaultSingular;
    core::reportMessage(
        state, CLUSTFIT_SEVERITY_NOTE, CLUSTMSG_RESETSING, core::doubleArg(options->singular));
  }
  if (!(options->penalty >= 0.0)) {
    options->penalty = 0.0;
    core::reportMessage(
        state, CLUSTFIT_SEVERITY_NOTE, CLUSTMSG_RESETGAMMA, core::doubleArg(options->penalty));
  }
}

}  // namespace clustfit::frame
