// Checking the dropout options against the data, and what they put into the options record.
// Every failure names the option and the value (exit status 2).
#pragma once

#include "cli/csv_reader.h"
#include "cli/input_status.h"
#include "cli/request.h"
#include "include/clustfit/options.h"

namespace clustfit::cli {

// Fills out->dropout from args.dropout, and widens out->levelRows by the scheduled visits that
// were missed (rows whose only missing value is the response). Runs once the usable rows are
// known. Without --dropout-model the other dropout options are refused.
InputStatus resolveDropout(const CsvTable& table, const RequestArgs& args, FitRequest* out);

// The dropout fields of the options record (nothing without a dropout model).
void applyDropoutOptions(const FitRequest& request, FitOptions* options);

}  // namespace clustfit::cli
