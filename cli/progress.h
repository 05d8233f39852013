// Progress of a long run on standard error: the stage (reading the file, intake, the fit, the
// tests) with what is known of its advance and the seconds it has taken. Shown when standard
// error is a terminal or when asked for, never with --quiet; on a terminal one line is rewritten
// in place and cleared at the end, elsewhere each stage gets a line of its own. When progress is
// off nothing is counted, so the run costs the same as without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "include/clustfit/data_provider.h"

namespace clustfit::cli {

class Progress {
 public:
  // On when `forced` or standard error is a terminal, off when `quiet`.
  Progress(bool forced, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }

  // A new stage named `name`. With `fileBytes` of a megabyte or more the stage reads a file of
  // that size and shows the percent read so far (from the bytes this process has read, where
  // the system tells them). Nothing happens when progress is off.
  void stage(const std::string& name, int64_t fileBytes = 0);
  // Advance within the stage: `done` of `total` (rows, tests). Thread-safe.
  void advance(int64_t done, int64_t total);
  // What the stage has just reached, in words (a GEE iteration and its convergence criterion):
  // shown after the stage name, and elsewhere than on a terminal as a line of its own.
  void detail(const std::string& text);
  // Ends the last stage and clears the line.
  void finish();

  // A provider that forwards every call to `inner` and counts the observations the engine
  // pulls, as "done of rows" of the current stage; `inner` itself when progress is off.
  CfDataProvider* countingProvider(CfDataProvider* inner, int64_t rows);

  // The bytes this process has read so far, or -1 where the system does not tell.
  static int64_t bytesReadByProcess();

 private:
  struct CountingProvider;
  void tick();
  std::string line();
  void show(bool final);

  bool enabled_ = false;
  bool terminal_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool stopping_ = false;
  std::string stage_;
  std::string detail_;
  std::chrono::steady_clock::time_point stageStart_;
  int64_t fileBytes_ = 0;
  int64_t readAtStart_ = 0;
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> total_{0};
  std::unique_ptr<CountingProvider> counting_;
};

}  // namespace clustfit::cli
