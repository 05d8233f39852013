// Progress lines: a ticker thread rewrites the terminal line a few times a second; stage
// changes are shown at once so that short stages are seen too.
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace clustfit::cli {

// Forwards every entry point to the provider it wraps; `nextObservation` also counts.
struct Progress::CountingProvider {
  CfDataProvider self{};  // first, so that the engine's pointer is this record's
  CfDataProvider* inner = nullptr;
  Progress* progress = nullptr;
  int64_t rows = 0;
  // Counts calls since the last rewind, not over the whole run.
  int64_t seen = 0;

  // The cast holds only while `self` is the first member; with another field before it, every
  // forwarder would read the wrong memory.
  static CountingProvider* of(CfDataProvider* provider) {
    return reinterpret_cast<CountingProvider*>(provider);
  }
  static CfDataProvider* in(CfDataProvider* provider) { return of(provider)->inner; }

  // The lambdas capture nothing, so they convert to plain function pointers and reach their state
  // through the pointer they are given. Each passes the inner provider its own pointer, never the
  // wrapper's. An entry point added to CfDataProvider needs a forwarder here too, or it stays
  // null.
  explicit CountingProvider(CfDataProvider* wrapped, Progress* owner, int64_t rowCount)
      : inner(wrapped), progress(owner), rows(rowCount) {
    self.host = wrapped->host;
    self.checkData = [](CfDataProvider* p) { return in(p)->checkData(in(p)); };
    self.getModel = [](CfDataProvider* p, const char16_t* name, int64_t length) {
      return in(p)->getModel(in(p), name, length);
    };
    self.getVariable =
        [](CfDataProvider* p, CfModelObject* model, int32_t role, int64_t r1, int64_t r2) {
          return in(p)->getVariable(in(p), model, role, r1, r2);
        };
    self.getModelRow =
        [](CfDataProvider* p, CfModelObject* model, int32_t kind, void* out, int64_t reserved) {
          return in(p)->getModelRow(in(p), model, kind, out, reserved);
        };
    self.rewindData = [](CfDataProvider* p) {
      // Each pass over the data starts its count again, so a second pass does not run beyond the
      // total.
      of(p)->seen = 0;
      return in(p)->rewindData(in(p));
    };
    self.nextObservation = [](CfDataProvider* p) {
      CountingProvider* counting = of(p);
      // Every 4096 rows is often enough for a line redrawn a few times a second.
      if ((++counting->seen & 4095) == 0)
        counting->progress->advance(counting->seen, counting->rows);
      // The row was counted before this call, and only multiples of 4096 are passed on: with 10000
      // rows the line shows 4096 and then 8192, and never reaches 10000.
      return counting->inner->nextObservation(counting->inner);
    };
    self.evaluateModel = [](CfDataProvider* p, CfModelObject* model) {
      return in(p)->evaluateModel(in(p), model);
    };
    self.completeModelRow =
        [](CfDataProvider* p, CfModelObject* model, int32_t mode, int32_t reserved) {
          return in(p)->completeModelRow(in(p), model, mode, reserved);
        };
    self.classVariableAt = [](CfDataProvider* p, int32_t index, int32_t reserved) {
      return in(p)->classVariableAt(in(p), index, reserved);
    };
    self.classVariableObject =
        [](CfDataProvider* p, CfModelObject* model, int64_t r1, int64_t r2, int32_t number) {
          return in(p)->classVariableObject(in(p), model, r1, r2, number);
        };
    self.setVariableValue = [](CfDataProvider* p, CfVariableObject* variable, const double* value) {
      return in(p)->setVariableValue(in(p), variable, value);
    };
  }
};

Progress::Progress(bool forced, bool quiet) {
  terminal_ = ::isatty(STDERR_FILENO) != 0;
  enabled_ = !quiet && (forced || terminal_);
  // Only a terminal needs the thread; elsewhere lines are written directly by stage and detail.
  if (enabled_ && terminal_) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() { finish(); }

int64_t Progress::bytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  // The file holds lines of a key and a number, read pairwise. If it cannot be opened the first
  // read fails and the loop ends at once.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

void Progress::stage(const std::string& name, int64_t fileBytes) {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = name;
    stageStart_ = std::chrono::steady_clock::now();
    // Reading the system's count costs a few hundred bytes of reading itself, which only a
    // file of some size outweighs.
    fileBytes_ = fileBytes >= (int64_t{1} << 20) ? fileBytes : 0;
    // The process total at the start of the stage, which line() subtracts so that earlier reading
    // does not count.
    readAtStart_ = fileBytes_ > 0 ? bytesReadByProcess() : -1;
    detail_.clear();
    // Cleared so that the new stage does not show the count of the one before.
    done_ = 0;
    total_ = 0;
    show(false);
  }
}

void Progress::advance(int64_t done, int64_t total) {
  if (!enabled_) return;
  // Takes no lock, so the thread pulling rows never waits for drawing. The two values are stored
  // separately, and a redraw in between may pair a new count with an old total, which affects the
  // display only. Nothing is drawn here; the next tick shows it.
  done_.store(done, std::memory_order_relaxed);
  total_.store(total, std::memory_order_relaxed);
}

void Progress::detail(const std::string& text) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  detail_ = text;
  if (terminal_) {
    show(false);
  } else {
    std::fprintf(stderr, "clustfit: %s: %s\n", stage_.c_str(), detail_.c_str());
    std::fflush(stderr);
  }
}

void Progress::finish() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call harmless, such as the destructor's after an explicit finish.
    if (stopping_) return;
    stopping_ = true;
    if (!stage_.empty() && terminal_) show(true);
  }
  // The lock has to be released by now: the ticker must take the mutex again to see stopping_, and
  // joining while holding it would deadlock.
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

CfDataProvider* Progress::countingProvider(CfDataProvider* inner, int64_t rows) {
  if (!enabled_ || inner == nullptr) return inner;
  // Replaces the wrapper of an earlier call, so a pointer returned before is no longer valid. The
  // new one lives as long as this object or until the next such call.
  counting_ = std::make_unique<CountingProvider>(inner, this, rows);
  return &counting_->self;
}

void Progress::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The wait gives up the mutex, which lets stage and detail in between ticks. An early wake-up
    // costs no more than an extra redraw.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    // Tested again after the wait, so that no line is drawn once finish has cleared it.
    if (!stopping_ && !stage_.empty()) show(false);
  }
}

// Expects the caller to hold mutex_, since it reads the stage, the detail and the start time.
std::string Progress::line() {
  std::string text = "clustfit: " + stage_;
  if (!detail_.empty()) text += ": " + detail_;
  char buffer[96];
  const int64_t done = done_.load(std::memory_order_relaxed);
  const int64_t total = total_.load(std::memory_order_relaxed);
  if (fileBytes_ > 0 && readAtStart_ >= 0) {
    // The count covers all reading by the process, not just this file, so it is capped at the file
    // size: 1 MiB read of 4 MiB gives 25%, and 5 MiB gives 100%.
    const int64_t read = bytesReadByProcess() - readAtStart_;
    const double percent =
        100.0 * static_cast<double>(std::min(read, fileBytes_)) / static_cast<double>(fileBytes_);
    std::snprintf(buffer, sizeof buffer, " %3.0f%%", percent);
    text += buffer;
  } else if (total > 0) {
    std::snprintf(buffer,
                  sizeof buffer,
                  ": %lld of %lld (%.0f%%)",
                  static_cast<long long>(done),
                  static_cast<long long>(total),
                  100.0 * static_cast<double>(done) / static_cast<double>(total));
    text += buffer;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stageStart_).count();
  std::snprintf(buffer, sizeof buffer, "  %.1f s", seconds);
  return text + buffer;
}

// Called with mutex_ held, which also keeps lines of different threads from mixing. The carriage
// return goes back to the start of the line and the escape sequence erases what is left to its
// right, so a shorter line leaves no remains of a longer one.
void Progress::show(bool final) {
  if (terminal_) {
    // The line is rewritten in place and cleared when the run is over.
    const std::string text = final ? std::string("\r\x1b[K") : "\r" + line() + "\x1b[K";
    std::fputs(text.c_str(), stderr);
  } else {
    // Elsewhere (a log file) a line per stage, as it starts.
    std::fprintf(stderr, "clustfit: %s\n", stage_.c_str());
  }
  std::fflush(stderr);
}

}  // namespace clustfit::cli
