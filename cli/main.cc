// The clustfit program: subcommands `fit` (fit a model to a CSV file), `messages` (print the
// message catalogue) and `version` (load the engine, create and destroy an instance, report
// versions and worker threads).
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/fit_command.h"

namespace {

// Options whose value stays text until the request checks it, so that a bad value is reported
// with the option's name and the value as typed.
struct TextOption {
  CLI::Option* option = nullptr;
  std::string value;

  std::optional<std::string> given() const {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
  }
};

struct FitOptionsBinding {
  clustfit::cli::RequestArgs args;
  TextOption event, ref, alpha, maxIter, converge, singular, scale, init, threads, memory, obstats,
      sandwich;
  TextOption dropoutModel, dropoutPrev, dropoutWeights, weightLimit, weightsOut;

  void bind(CLI::App* fit) {
    fit->add_option("data", args.dataPath, "CSV data file with a header row")->required();
    fit->add_option("--model", args.model, "Formula \"RESPONSE ~ TERMS\"")->required();
    fit->add_option("--class", args.classLists, "Numeric variables to treat as class variables")
        ->allow_extra_args(false);
    fit->add_option(
        "--dist", args.dist, "normal|poisson|binary|binomial|gamma|igaussian|negbin|multinomial");
    fit->add_option(
        "--link", args.link, "identity|logit|probit|log|cloglog|loglog|reciprocal|power-2|glogit");
    fit->add_option("--subject", args.subjectLists, "Subject variable(s): VAR[,VAR...]")
        ->allow_extra_args(false);
    fit->add_option("--within", args.within, "Within-subject variable");
    fit->add_option("--corr", args.corr, "ind|exch|ar1|unstr|mdep:M|fixed:FILE");
    fit->add_option("--logor",
                    args.logor,
                    "Log odds ratios of a binary response in place of --corr: "
                    "exch|group:VAR|grouppair:VAR|positions|cluster:VAR");
    fit->add_option("--weight", args.weight, "Weight variable");
    fit->add_option("--freq", args.freq, "Frequency variable");
    fit->add_option("--offset", args.offset, "Offset variable");
    fit->add_flag("--descending", args.descending, "Reverse the order of the response levels");
    addText(fit, &event, "--event", "Response level whose probability is modelled");
    addText(fit, &ref, "--ref", "Reference response level");
    addText(fit, &alpha, "--alpha", "Confidence limits at level 1 - A (default 0.05)");
    addText(fit, &maxIter, "--max-iter", "Largest number of GEE iterations (default 50)");
    addText(fit, &converge, "--converge", "GEE convergence criterion (default 1e-4)");
    addText(fit, &singular, "--singular", "Singularity tolerance (default 1e-7)");
    addText(fit, &scale, "--scale", "Hold the scale parameter at VALUE");
    addText(fit,
            &sandwich,
            "--sandwich",
            "Empirical covariance: robust (the usual sandwich, default), md (Mancl-DeRouen) or kc "
            "(Kauermann-Carroll)");
    addText(fit, &init, "--init", "Starting values: intercept first, then design order");
    addText(fit, &threads, "--threads", "Threads to read and fit with (default: all processors)");
    addText(fit, &memory, "--memory", "Memory for data rows: SIZE with K, M or G");
    fit->add_option("--format", args.format, "text|json|csv (default text)");
    fit->add_option("--output", args.output, "Output file (text, json) or directory (csv)");
    fit->add_option("--delimiter", args.delimiter, "Field separator of the data file");
    addText(fit, &obstats, "--obstats", "Write per-observation statistics to FILE");
    fit->add_flag("--score-tests", args.scoreTests, "Generalized score tests per effect");
    addText(fit, &dropoutModel, "--dropout-model", "Terms of the dropout model (weighted GEE)");
    addText(fit, &dropoutPrev, "--dropout-prev", "Previous responses in the dropout model (1)");
    addText(fit, &dropoutWeights, "--dropout-weights", "obs|subject (default obs)");
    addText(fit, &weightLimit, "--weight-limit", "Largest inverse-probability weight");
    addText(fit, &weightsOut, "--weights-out", "Write the inverse-probability weights to FILE");
    fit->add_flag("--wald-tests", args.waldTests, "Wald tests per effect");
    fit->add_flag(
        "--progress", args.progress, "Show progress on stderr even when it is not a terminal");
    fit->add_flag("--quiet", args.quiet, "Show no progress");
    fit->add_flag("--timing",
                  args.timing,
                  "Print the seconds of each stage (read, intake, fit, total) on stderr");
  }

  static void addText(CLI::App* app, TextOption* text, const char* name, const char* help) {
    // Values such as "-2" must reach the request's checks rather than look like options.
    text->option = app->add_option(name, text->value, help)->allow_extra_args(false);
  }

  clustfit::cli::RequestArgs finish() {
    args.event = event.given();
    args.ref = ref.given();
    args.alpha = alpha.given();
    args.maxIter = maxIter.given();
    args.converge = converge.given();
    args.singular = singular.given();
    args.scale = scale.given();
    args.init = init.given();
    args.threads = threads.given();
    args.memory = memory.given();
    args.obstats = obstats.given();
    args.sandwich = sandwich.given();
    args.dropout = {dropoutModel.given(),
                    dropoutPrev.given(),
                    dropoutWeights.given(),
                    weightLimit.given(),
                    weightsOut.given()};
    return args;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The engine runs its own worker threads and calls BLAS only on short vectors; a BLAS
  // thread pool would just spin beside the workers. A value the user set is kept.
  setenv("OPENBLAS_NUM_THREADS", "1", /*overwrite=*/0);
  CLI::App app{"clustfit: marginal models for clustered data by generalized estimating equations"};
  app.require_subcommand(1);
  CLI::App* fit = app.add_subcommand("fit", "Fit a model: clustfit fit DATA.csv --model \"y ~ x\"");
  FitOptionsBinding binding;
  binding.bind(fit);
  CLI::App* messages =
      app.add_subcommand("messages", "Print the message catalogue, one entry a line");
  CLI::App* version = app.add_subcommand("version", "Load the engine and print its versions");
  int threads = 0;
  version->add_option("--threads", threads, "Worker threads to request")
      ->check(CLI::NonNegativeNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    // Usage errors exit with status 2, like every other input error.
    return code == 0 ? 0 : clustfit::cli::kExitUsage;
  }
  if (fit->parsed()) return clustfit::cli::runFitCommand(binding.finish());
  if (messages->parsed()) return clustfit::cli::runMessagesCommand();
  if (version->parsed()) return clustfit::cli::runVersionCommand(threads);
  return clustfit::cli::kExitUsage;
}
