// The clustfit program: subcommands `messages` (print the message catalogue) and `version`
// (load the engine, create and destroy an instance, report versions and worker threads).
#include <CLI/CLI.hpp>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"clustfit: marginal models for clustered data by generalized estimating equations"};
  app.require_subcommand(1);
  CLI::App* messages =
      app.add_subcommand("messages", "Print the message catalogue, one entry a line");
  CLI::App* version = app.add_subcommand("version", "Load the engine and print its versions");
  int threads = 0;
  version->add_option("--threads", threads, "Worker threads to request")->check(CLI::NonNegativeNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    // Usage errors exit with status 2, like every other input error.
    return code == 0 ? 0 : clustfit::cli::kExitUsage;
  }
  if (messages->parsed()) return clustfit::cli::runMessagesCommand();
  if (version->parsed()) return clustfit::cli::runVersionCommand(threads);
  return clustfit::cli::kExitUsage;
}
