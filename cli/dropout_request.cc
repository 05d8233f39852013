// The dropout options. The terms are parsed as the right-hand side of a formula whose
// response is the request's own, so they follow the --model grammar; computed I() terms are
// not offered here.
#include "cli/dropout_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "cli/class_levels.h"
#include "cli/row_exclusions.h"

namespace clustfit::cli {
namespace {

// Keeps the count well inside int32_t, so the narrowing in resolveNumbers() loses nothing.
constexpr int64_t kMostPreviousResponses = 100;

InputStatus optionError(const std::string& option, const std::string& message) {
  return InputStatus::error(option + ": " + message);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Trims blanks and tabs, then requires the number to use up the rest: " 2 " gives 2, while "2.5",
// "+2", blank text and values beyond 64 bits are refused. On false, *value may still have been
// written, as with "12x", so callers must test the result first.
bool parseWholeNumber(const std::string& text, int64_t* value) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  const auto result = std::from_chars(begin, end, *value);
  return result.ec == std::errc() && result.ptr == end;
}

// Needs args.dropout.model to be given, as it is dereferenced at once; resolveDropout() returns
// earlier when it is not.
InputStatus resolveTerms(const CsvTable& table,
                         const RequestArgs& args,
                         const FitRequest& request,
                         DropoutRequest* out) {
  const std::string option = "--dropout-model " + *args.dropout.model;
  const std::string& terms = *args.dropout.model;
  if (terms.find_first_not_of(" \t") == std::string::npos) {
    return optionError("--dropout-model", "terms are required ('1' for the intercept alone)");
  }
  // The parser wants a complete formula, so the request's response is put in front: terms "x + z"
  // with response y are parsed as "y ~ x + z".
  if (InputStatus status = parseFormula(request.formula.response + " ~ " + terms, &out->formula);
      !status.ok()) {
    return optionError(option, status.message());
  }
  if (!out->formula.computed.empty()) {
    return optionError(option, "computed I() terms are not available in the dropout model");
  }
  if (!out->formula.intercept) {
    return optionError(option, "the dropout model always has its intercept");
  }
  for (const std::string& name : out->formula.termVariables()) {
    // addDropoutHints() later indexes the table by these names without checking, so an unknown one
    // has to be stopped here.
    if (table.findColumn(name) < 0) {
      return optionError(
          option, "unknown variable " + quoted(name) + " (not a column of " + table.source + ")");
    }
    if (name == request.formula.response || name == request.formula.trials) {
      return optionError(option,
                         "the response " + quoted(name) +
                             " enters the dropout model as its previous values (--dropout-prev)");
    }
  }
  out->terms = terms;
  return InputStatus();
}

// Options that were not given keep the defaults of DropoutRequest: one previous response,
// observation weights, no limit and no output file.
InputStatus resolveNumbers(const RequestArgs& args, DropoutRequest* out) {
  const DropoutArgs& given = args.dropout;
  if (given.prev) {
    int64_t k = -1;
    // 0 is accepted and means that no previous response enters the model.
    if (!parseWholeNumber(*given.prev, &k) || k < 0 || k > kMostPreviousResponses) {
      return optionError(
          "--dropout-prev " + *given.prev,
          "must be a whole number from 0 to " + std::to_string(kMostPreviousResponses));
    }
    out->prevCount = static_cast<int32_t>(k);
  }
  if (given.weights) {
    if (*given.weights == "obs") {
      out->weighting = kObservationWeights;
    } else if (*given.weights == "subject") {
      out->weighting = kSubjectWeights;
    } else {
      return optionError("--dropout-weights " + *given.weights, "must be obs or subject");
    }
  }
  if (given.limit) {
    double limit = 0;
    // Written as !(limit > 0) so that a NaN is refused as well, which limit <= 0 would let
    // through. Zero has to be refused because the stored value 0 means no limit.
    if (!parseNumberCell(*given.limit, &limit) || !(limit > 0) || !std::isfinite(limit)) {
      return optionError("--weight-limit " + *given.limit, "must be a number greater than 0");
    }
    out->weightLimit = limit;
  }
  if (given.weightsOut) {
    const std::string& path = *given.weightsOut;
    if (path.find_first_not_of(" \t") == std::string::npos) {
      return optionError("--weights-out", "a file name is required");
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code error;
    // A bare file name has an empty parent and is accepted without a folder check. The overload
    // with an error code gives false on a failed lookup instead of throwing, so that too ends in
    // the message below.
    if (!parent.empty() && !std::filesystem::is_directory(parent, error)) {
      return optionError("--weights-out " + path,
                         "the folder " + parent.string() + " does not exist");
    }
    out->weightsOut = path;
  }
  return InputStatus();
}

// The missed visits join the rows whose levels count: they hold a position of their subject.
void addMissedVisits(const CsvTable& table, FitRequest* request) {
  std::vector<int32_t> others = requestColumns(table, *request);
  const int32_t response = request->responseColumn;
  // Takes out every occurrence of the response, so the completeness test that follows judges the
  // remaining columns only.
  others.erase(std::remove(others.begin(), others.end(), response), others.end());
  const std::vector<uint8_t> complete = completeRows(table, others);
  const CsvColumn& column = table.columns[static_cast<size_t>(response)];
  request->levelRows = request->usable;
  for (size_t row = 0; row < request->levelRows.size(); ++row) {
    // All three conditions are needed. A row with the response missing and the other columns
    // present is added; one that also lacks a covariate is not, nor is a row that has its response
    // but was excluded for another reason.
    if (request->usable[row] == 0 && complete[row] != 0 &&
        column.isMissingAt(static_cast<int64_t>(row))) {
      request->levelRows[row] = 1;
    }
  }
}

}  // namespace

InputStatus resolveDropout(const CsvTable& table, const RequestArgs& args, FitRequest* out) {
  // Set before any return, so levelRows matches usable for requests without dropout as well.
  out->levelRows = out->usable;
  const DropoutArgs& given = args.dropout;
  if (!given.model) {
    const std::pair<const std::optional<std::string>*, const char*> others[] = {
        {&given.prev, "--dropout-prev"},
        {&given.weights, "--dropout-weights"},
        {&given.limit, "--weight-limit"},
        {&given.weightsOut, "--weights-out"}};
    // Reports the first stray option in the order listed, with the value it was given.
    for (const auto& [value, name] : others) {
      if (*value) return optionError(std::string(name) + " " + **value, "needs --dropout-model");
    }
    return InputStatus();
  }
  const std::string option = "--dropout-model " + *given.model;
  // These checks depend only on the request already resolved, so an unsuitable design is reported
  // before the terms are parsed.
  if (!out->repeated()) return optionError(option, "needs --subject");
  if (out->withinColumn < 0) return optionError(option, "needs --within (the visit)");
  if (out->distribution == CLUSTFIT_DIST_MULTINOMIAL) {
    return optionError(option, "not available with a multinomial response");
  }
  if (out->formula.eventsTrials()) {
    return optionError(option, "not available with an events/trials response");
  }
  if (out->corrType == CLUSTFIT_CORR_LOGOR) {
    return optionError(option, "not available with log odds ratios (--logor)");
  }
  // Filled as a local and stored only once both resolvers succeed, so an error leaves out->dropout
  // unchanged.
  DropoutRequest dropout;
  dropout.requested = true;
  if (InputStatus status = resolveTerms(table, args, *out, &dropout); !status.ok()) return status;
  if (InputStatus status = resolveNumbers(args, &dropout); !status.ok()) return status;
  out->dropout = std::move(dropout);
  addMissedVisits(table, out);
  return InputStatus();
}

// Copies the checked request into the engine's options and leaves them untouched when no dropout
// model was requested.
void applyDropoutOptions(const FitRequest& request, FitOptions* options) {
  const DropoutRequest& dropout = request.dropout;
  if (!dropout.requested) return;
  options->missModel = 1;
  options->viewCount = 2;
  // The flag follows the count: --dropout-prev 0 gives 0 and 0, --dropout-prev 2 gives 1 and 2.
  options->missPrevY = dropout.prevCount > 0 ? 1 : 0;
  options->missPrevYCount = dropout.prevCount;
  // Passed on unconverted, so kObservationWeights and kSubjectWeights must keep the engine's
  // numbering.
  options->missWeighting = dropout.weighting;
  options->weightLimit = dropout.weightLimit;
}

}  // namespace clustfit::cli
