// The notes, the refusal, the hints and the warnings in the order a reader meets them: the
// notes on the input before the engine's messages, the hints and warnings after them.
#include "cli/fit_messages.h"

#include "cli/commands.h"
#include "cli/dropout_output.h"
#include "cli/fit_checks.h"
#include "cli/fit_hints.h"
#include "include/clustfit/kernel.h"

namespace clustfit::cli {

bool fitWithProgramMessages(const FitInput& input,
                            RunOutput* output,
                            const std::function<int32_t(RunOutput*)>& fit) {
  const std::vector<JournalMessage> notes =
      inputNotes(input.table, input.request, input.computedFailures, input.lines);
  if (InputStatus enough = checkEnoughObservations(input.table, input.request, input.provider);
      !enough.ok()) {
    output->status = kExitEngineError;
    output->worstSeverity = CLUSTFIT_SEVERITY_ERROR;
    output->messages = notes;
    output->messages.push_back({CLUSTFIT_SEVERITY_ERROR, 0, "", enough.message() + "."});
    return false;
  }
  const int32_t estimableParameters = fit(output);
  output->messages.insert(output->messages.begin(), notes.begin(), notes.end());
  addMessageHints(input.table, input.request, input.provider, input.lines, output);
  addDropoutHints(input.table, input.request, input.provider, output);
  addClusterWarnings(input.request, input.provider, estimableParameters, output);
  return true;
}

}  // namespace clustfit::cli
