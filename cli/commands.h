// The program's subcommands. Exit statuses: 0 when the worst severity is below 4, 1 after an
// engine error, 2 for a usage or input error.
#pragma once

namespace clustfit::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitEngineError = 1;
inline constexpr int kExitUsage = 2;

// Prints every catalogue entry: index, symbol, signature and text, tab-separated.
int runMessagesCommand();

// Loads the engine, prints its versions, creates an instance with `threads` requested
// workers, prints the worker count and the journal, and destroys the instance.
int runVersionCommand(int threads);

}  // namespace clustfit::cli
