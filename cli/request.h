// The `fit` command's request: the command line as typed (RequestArgs), checked against the
// data file into a FitRequest, and the engine's options record made from it. Every check runs
// before the engine is called; a failure names the option (or variable) and the value, and the
// program exits with status 2.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/class_levels.h"
#include "cli/csv_reader.h"
#include "cli/dropout_options.h"
#include "cli/formula.h"
#include "cli/input_status.h"
#include "cli/logor_request.h"
#include "include/clustfit/options.h"

namespace clustfit::cli {

enum class OutputFormat { kText, kJson, kCsv };

// Distribution and link codes are the options record's (CLUSTFIT_DIST_*, CLUSTFIT_LINK_*).
// Binary and binomial requests both use CLUSTFIT_DIST_BINARY: the engine resolves a two-level
// or events/trials response itself.

// Defaults that the command line may change.
inline constexpr double kDefaultAlpha = 0.05;
inline constexpr int32_t kDefaultMaxIterations = 50;
inline constexpr double kDefaultConvergence = 1e-4;
// Relative pivot tolerance of the engine's factorizations and sweeps.
inline constexpr double kDefaultSingular = 1e-7;
// Smallest admissible mean and distance of a binary mean from 0 and 1. Not an option.
inline constexpr double kMeanEpsilon = 1e-12;
// Characters of a class variable's name kept as a "ParmInfo" column name.
inline constexpr int32_t kClassNameLimit = 256;

// Command-line values as typed. Numbers stay text so that a bad one is reported as written;
// an empty text or an absent optional means "not given".
struct RequestArgs {
  std::string dataPath;
  std::string delimiter = ",";          // --delimiter, one character
  std::string model;                    // --model
  std::vector<std::string> classLists;  // --class, each a comma-separated list
  std::string dist;
  std::string link;
  std::vector<std::string> subjectLists;  // --subject, comma-separated
  std::string within;
  std::string corr;
  std::string logor;  // --logor KIND
  std::string weight;
  std::string freq;
  std::string offset;
  bool descending = false;
  std::optional<std::string> event;
  std::optional<std::string> ref;
  std::optional<std::string> alpha;
  std::optional<std::string> maxIter;
  std::optional<std::string> converge;
  std::optional<std::string> singular;
  std::optional<std::string> scale;
  std::optional<std::string> init;
  std::optional<std::string> threads;
  std::optional<std::string> memory;
  std::string format = "text";
  std::string output;
  std::optional<std::string> obstats;
  std::optional<std::string> sandwich;  // --sandwich robust|md|kc
  bool scoreTests = false;
  bool waldTests = false;
  bool timing = false;    // --timing: seconds per stage on stderr
  bool progress = false;  // --progress: progress lines on stderr even when it is no terminal
  bool quiet = false;     // --quiet: no progress lines
  DropoutArgs dropout;
  // Levels fixed from outside, by variable name: their texts in level order. A fit whose rows
  // are split over several tables gives each table the levels of all of them, so that a table
  // lacking a level still builds the same design columns and positions. It names class
  // variables, the within-subject variable and a class response; never given on the command
  // line.
  std::map<std::string, std::vector<std::string>> fixedLevels;
  // With the class response's fixed levels: the frequencies of each level (same order) over
  // all the tables, for the response profile of a table that holds only some of the rows.
  std::vector<int64_t> fixedResponseCounts;
};

// A request checked against the data: variables resolved to columns, codes and numbers in
// force, every default filled in.
struct FitRequest {
  std::string dataSource;  // the data file as named on the command line
  Formula formula;
  int32_t responseColumn = -1;
  int32_t trialsColumn = -1;  // events/trials responses
  int32_t weightColumn = -1;
  int32_t frequencyColumn = -1;
  int32_t offsetColumn = -1;
  std::vector<int32_t> subjectColumns;  // one crossed subject effect
  int32_t withinColumn = -1;
  // Variables of the right-hand side that are class variables (text columns, --class, C()).
  std::vector<std::string> classNames;
  bool responseIsClass = false;
  std::string distributionName;  // as in --dist: "normal", ..., "multinomial"
  int32_t distribution = CLUSTFIT_DIST_NORMAL;
  int32_t link = CLUSTFIT_LINK_IDENTITY;
  int32_t corrType = CLUSTFIT_CORR_INDEPENDENT;
  int32_t corrParam = 0;                // m of m-dependence; 1 for AR(1)
  std::string corrFile;                 // --corr fixed:FILE
  std::vector<double> userCorrelation;  // d x d, row by row
  LogOddsRatioRequest logOddsRatios;    // --logor, in place of the working correlation
  bool descending = false;
  int32_t eventLevel = -1;      // ascending level index named by --event, or -1
  int32_t referenceLevel = -1;  // ascending level index named by --ref, or -1
  double alpha = kDefaultAlpha;
  int32_t maxIterations = kDefaultMaxIterations;
  double convergence = kDefaultConvergence;
  double singular = kDefaultSingular;
  double meanEpsilon = kMeanEpsilon;
  std::optional<double> scale;        // --scale: the scale is held fixed
  std::vector<double> initialValues;  // --init: the intercept (if any) first, then design order
  bool threadsGiven = false;
  int32_t threads = 1;  // from resolveThreadCount: 1 to 255
  std::optional<int64_t> memoryBytes;
  OutputFormat format = OutputFormat::kText;
  std::string output;
  std::string obstats;      // --obstats FILE: the per-observation statistics; empty for none
  bool scoreTests = false;  // --score-tests
  bool waldTests = false;   // --wald-tests
  // --sandwich: the empirical covariance, the usual sandwich or a small-sample correction.
  int32_t sandwich = CLUSTFIT_SANDWICH_ROBUST;
  // One byte per data row: 1 when the fit can use the row (see usableRows).
  std::vector<uint8_t> usable;
  // One byte per data row: 1 when the row's levels count (the usable rows, and with a dropout
  // model also the scheduled visits whose only missing value is the response).
  std::vector<uint8_t> levelRows;
  DropoutRequest dropout;
  // Levels of a class response over the usable rows, ascending.
  ClassLevels responseLevels;
  // RequestArgs::fixedLevels and fixedResponseCounts.
  std::map<std::string, std::vector<std::string>> fixedLevels;
  std::vector<int64_t> fixedResponseCounts;

  bool repeated() const { return !subjectColumns.empty(); }
  bool isClass(const std::string& name) const;
  // The levels of `column` (class variables, within-subject variable, class response): fixed
  // from outside when fixedLevels names it, else those of the rows marked in `rows`.
  ClassLevels levelsOf(const CsvTable& table, int32_t column, std::span<const uint8_t> rows) const;
};

// What a request fits, for the options that apply to some kinds of fit only.
enum class FitKind {
  kIndependentObservations,  // no subject: a generalized linear model
  kGee,                      // a GEE fit of a single response with a subject effect
  kMultinomial,              // a multinomial response
  kLogOddsRatios,            // a binary response with log odds ratio association
  kDropoutWeighted,          // a GEE fit weighted for dropout
};
FitKind fitKind(const FitRequest& request);

// Why `--sandwich md|kc` cannot be used for a fit of `kind`; empty when it can.
std::string sandwichRefusal(FitKind kind);

// The names of --sandwich: "robust", "md", "kc" by CLUSTFIT_SANDWICH_* code.
std::string sandwichName(int32_t sandwich);

// The one thread count of a run, for reading the data and for the engine's workers: --threads
// when given, never more than `processors` (the host's count, which --threads may only lower),
// else `processors`; always 1 to 255. The program resolves it once, before the data file is
// read, and hands the same count to the reader and to buildRequest.
InputStatus resolveThreadCount(const RequestArgs& args, int64_t processors, int32_t* threads);

// Checks `args` against `table` and fills `out`. `threads` is the count resolveThreadCount
// gave. The first failure is returned; its message names the option or variable and the value.
InputStatus buildRequest(const CsvTable& table,
                         const RequestArgs& args,
                         int32_t threads,
                         FitRequest* out);

// Rows the fit can use: the response (and trials), every variable of the terms, the weight,
// frequency, offset, subject and within-subject variables present and finite; weight > 0;
// frequency >= 1 after flooring; events/trials with trials > 0 and 0 <= events <= trials; a
// numeric response valid for the distribution (Poisson and negative binomial >= 0, gamma and
// inverse Gaussian > 0). Class levels are taken over these rows. See row_exclusions.h for the
// reason of each other row.
std::vector<uint8_t> usableRows(const CsvTable& table, const FitRequest& request);

// Fails when --init gives another number of values than the model has parameters
// (`designColumns`, the intercept included).
InputStatus checkInitialValues(const FitRequest& request, int32_t designColumns);

// The engine's options record for `request`. Pointers in it refer into `request`, which must
// outlive every instance created with it.
FitOptions makeFitOptions(const FitRequest& request, CfDataProvider* provider);

// Parses a size: digits with an optional K, M or G suffix (powers of 1024); false otherwise.
bool parseMemorySize(const std::string& text, int64_t* bytes);

// Reads a fixed working correlation: rows of numbers separated by commas (an optional first row
// of labels is skipped); it must be square, symmetric, with a unit diagonal and entries in
// [-1, 1]. On success `values` holds d x d numbers row by row.
InputStatus readCorrelationFile(const std::string& path, std::vector<double>* values);
// The same over the file's text; `path` names it in messages.
InputStatus readCorrelationText(const std::string& text,
                                const std::string& path,
                                std::vector<double>* values);

}  // namespace clustfit::cli
