// `clustfit fit DATA.csv --model "..." [options]`: reads the data, checks the request, builds the
// data provider and the options record, drives the engine's entry points, collects the engine's
// and the host's tables with the journal's messages, and prints or exports them.
#pragma once

#include "cli/request.h"

namespace clustfit::cli {

// Runs one fit; gives the exit status: 0 when the worst severity is below 4, 1 after an engine
// error (or an engine build that cannot fit yet), 2 for a usage or input error (reported on
// stderr as "clustfit: <option>: <message>").
int runFitCommand(const RequestArgs& args);

}  // namespace clustfit::cli
