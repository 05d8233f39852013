// Test-only instance scaffolding for intake: a FitState, its options copy and worker slots
// allocated from a real kernel pool, with the real tree and record-file extensions, and a
// kernel whose journalReport also records every message with its arguments.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/core/fit_state.h"
#include "engine/host/kernel_access.h"
#include "engine/intake/intake_lifecycle.h"
#include "hostkernel/extensions.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/record_extension.h"
#include "hostkernel/tree_extension.h"

namespace clustfit::intake::testing {

// Integer and text arguments go into separate lists, so order is kept within a kind but not
// between kinds. Arguments of another kind are not recorded.
struct RecordedMessage {
  int32_t severity = 0;
  int32_t code = 0;
  std::vector<int64_t> integers;
  std::vector<std::string> texts;
};

// A static inside an inline function gives one mutex for the whole program, created at first use,
// even when several test sources include this header.
inline std::mutex& messageMutex() {
  static std::mutex mutex;
  return mutex;
}
// Shared by the whole program, so hold messageMutex() around each access. A new TestInstance
// empties it, which is why two live instances would mix their messages.
inline std::vector<RecordedMessage>& recordedMessages() {
  static std::vector<RecordedMessage> messages;
  return messages;
}

inline int32_t recordingReport(CfJournal* journal,
                               int32_t severity,
                               int64_t code,
                               const CfMessageArg* args,
                               int32_t argCount) {
  RecordedMessage message;
  message.severity = severity;
  message.code = static_cast<int32_t>(code);
  for (int32_t i = 0; i < argCount; ++i) {
    // Arguments of kinds i, t, i give two integers and one text. The text is copied by its length,
    // so it needs no terminator and outlives the call.
    if (args[i].kind == 'i') message.integers.push_back(args[i].integer);
    if (args[i].kind == 't') message.texts.emplace_back(args[i].text, args[i].textLength);
  }
  {
    // The block ends the lock before the message is forwarded, so the real journal does not run
    // while this mutex is held.
    std::lock_guard lock(messageMutex());
    recordedMessages().push_back(message);
  }
  return kernel::kernelObject()->journalReport(journal, severity, code, args, argCount);
}

// The kernel handed to the engine in these tests: the real one with a recording journalReport.
// Registers the tree and record-file extensions when the kernel does not ship them yet.
inline const KernelObject* testKernel() {
  // Built once, on the first call, so the extensions are probed and registered a single time per
  // program.
  static const KernelObject kernel = [] {
    const KernelObject* real = kernel::kernelObject();
    for (const auto& [name, factory] : {std::pair<std::u16string, kernel::ExtensionFactory>{
                                            u"qvrec", &kernel::createRecordExtension},
                                        std::pair<std::u16string, kernel::ExtensionFactory>{
                                            u"qveavl", &kernel::createTreeExtension}}) {
      // Loading serves as the probe. Null means the name is not known yet and the factory is
      // registered; otherwise the loaded extension is not wanted here and is released through its
      // own type.
      void* extension = real->loadExtension(name.c_str(), static_cast<int64_t>(name.size()), 0);
      if (extension == nullptr) {
        kernel::registerExtension(name, factory);
      } else if (name == u"qvrec") {
        auto* record = static_cast<CfRecordExtension*>(extension);
        record->release(record);
      } else {
        auto* tree = static_cast<CfTreeExtension*>(extension);
        tree->release(tree);
      }
    }
    // Only the copy gets the recording function. recordingReport forwards through the real object,
    // so replacing the entry there would make it call itself.
    KernelObject copy = *real;
    copy.journalReport = &recordingReport;
    return copy;
  }();
  return &kernel;
}

// A FitState as instance creation leaves it, for `threads` workers, reading from `provider`.
class TestInstance {
 public:
  // Set up the provider before this runs: its models are looked up once here, and one that is
  // added later stays null in the state.
  TestInstance(const FitOptions& options, int32_t threads, CfDataProvider* provider) {
    const KernelObject* kernel = testKernel();
    // Installs the recording kernel for the engine before any engine state exists.
    host::setHostKernel(kernel);
    {
      std::lock_guard lock(messageMutex());
      recordedMessages().clear();
    }
    const uint32_t poolOptions[3] = {1, 0, 0};
    pool_ = kernel->createPool(poolOptions, nullptr, u"clustfit instance pool");
    // The state, its options and the worker slots all live in this pool, so releasing the pool is
    // what gives their memory back.
    state_ = new (kernel->poolAlloc(pool_, sizeof(core::FitState), CLUSTFIT_POOL_ZERO_FILL))
        core::FitState{};
    state_->instancePool = pool_;
    state_->options = new (kernel->poolAlloc(pool_, sizeof(FitOptions), CLUSTFIT_POOL_ZERO_FILL))
        FitOptions(options);
    // Set on the pool's copy, so the caller's FitOptions stays as it was.
    state_->options->dataProvider = provider;
    state_->journal = kernel->createJournal(1024000, 1, nullptr, nullptr, u"clustfitJournal");
    state_->formattedMessages = 0;
    state_->treeExtension = static_cast<CfTreeExtension*>(kernel->loadExtension(u"qveavl", 6, 0));
    state_->recordExtension =
        static_cast<CfRecordExtension*>(kernel->loadExtension(u"qvrec", 5, 0));
    // The number after each name is its length in UTF-16 units and must change with the name: "GEE
    // Model" has 9.
    state_->responseModel = provider->getModel(provider, u"GEE Model", 9);
    state_->repeatedModel = provider->getModel(provider, u"REPEATED Model", 14);
    state_->missModel = provider->getModel(provider, u"MISS Model", 10);
    state_->firstView.threadCount = threads;
    // Points into the state itself, so it is valid as long as the state is.
    state_->dataSummary = &state_->firstView;
    state_->workerSlots = static_cast<core::WorkerSlot*>(kernel->poolAlloc(
        pool_, sizeof(core::WorkerSlot) * static_cast<uint64_t>(threads), CLUSTFIT_POOL_ZERO_FILL));
    for (int32_t i = 0; i < threads; ++i) {
      core::WorkerSlot* slot = new (&state_->workerSlots[i]) core::WorkerSlot{};
      slot->index = i;
      slot->fitState = state_;
      slot->active = 1;
    }
  }
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  // Order matters: intake and the workers are released while extensions, journal and state still
  // exist. The pool goes last because `state_` itself lies in it.
  ~TestInstance() {
    const KernelObject* kernel = testKernel();
    releaseIntake(state_);
    releaseWorkers();
    if (state_->treeExtension != nullptr) state_->treeExtension->release(state_->treeExtension);
    if (state_->recordExtension != nullptr) {
      state_->recordExtension->release(state_->recordExtension);
    }
    kernel->release(state_->journal);
    kernel->release(pool_);
  }

  // What the frame's reset does with the workers' per-run data.
  void releaseWorkers() {
    const KernelObject* kernel = testKernel();
    // Reads the thread count back from the state, so it must still equal the number of slots
    // allocated in the constructor.
    for (int32_t i = 0; i < state_->firstView.threadCount; ++i) {
      core::WorkerSlot* slot = &state_->workerSlots[i];
      if (slot->recordFile != nullptr) slot->recordFile->recordClose(&slot->recordFile);
      slot->recordHandle = nullptr;
      kernel->release(slot->workPool);
      // The slot drops its pool together with the buffer, recovery point and row count, so a later
      // run starts from an empty slot.
      slot->workPool = nullptr;
      slot->recoveryPoint = nullptr;
      slot->rowBuffer = nullptr;
      slot->rowCount = 0;
    }
  }

  core::FitState* state() { return state_; }
  FitOptions* options() { return state_->options; }
  core::WorkerSlot& slot(int32_t i) { return state_->workerSlots[i]; }

  static std::vector<RecordedMessage> messages() {
    // Returns a copy made under the lock, so a test can walk it while workers go on reporting.
    std::lock_guard lock(messageMutex());
    return recordedMessages();
  }
  static std::vector<int32_t> messageCodes() {
    std::vector<int32_t> codes;
    for (const RecordedMessage& message : messages()) codes.push_back(message.code);
    return codes;
  }

  // The rows of a worker's record file, read the way the worker passes read them.
  std::vector<std::vector<double>> workerRows(int32_t i) {
    core::WorkerSlot* slot = &state_->workerSlots[i];
    CfRecordFile* file = slot->recordFile;
    int64_t rowBytes = 0;
    file->recordQuery(file, slot->recordHandle, CLUSTFIT_RECORD_ROW_BYTES, &rowBytes, 0);
    // The row width comes from the file, not from the model: 24 bytes make 3 doubles.
    const size_t doubles = static_cast<size_t>(rowBytes / 8);
    std::vector<std::vector<double>> rows;
    // A file on disk is read in blocks. With 250 rows and fetches of 100, 100 and 50, `index` goes
    // 0, 100, 200, 250, and a result below 1 then ends the loop. Rows in memory form one block of
    // `rowCount` rows.
    for (int64_t index = 0;;) {
      const int64_t readable =
          slot->inMemory ? slot->rowCount : file->recordFetch(file, slot->recordHandle, index);
      if (readable < 1) break;
      void* block = nullptr;
      // Asked again after each fetch, so the pointer belongs to the rows just made readable.
      file->recordQuery(file, slot->recordHandle, CLUSTFIT_RECORD_BLOCK_ADDRESS, &block, 0);
      for (int64_t r = 0; r < readable; ++r) {
        const double* row = static_cast<const double*>(block) + static_cast<size_t>(r) * doubles;
        rows.emplace_back(row, row + doubles);
      }
      index += readable;
      // In memory `readable` would stay at `rowCount` for ever, so the single block must end the
      // loop here.
      if (slot->inMemory) break;
    }
    return rows;
  }

 private:
  CfPool* pool_ = nullptr;
  core::FitState* state_ = nullptr;
};

// Restores the record-file memory budget when a test ends.
class RecordBudget {
 public:
  explicit RecordBudget(int64_t bytes) { kernel::setRecordMemoryBudget(bytes); }
  // Sets -1 whatever the budget was before, so guards should not be nested.
  ~RecordBudget() { kernel::setRecordMemoryBudget(-1); }
  RecordBudget(const RecordBudget&) = delete;
  RecordBudget& operator=(const RecordBudget&) = delete;
};

// Cells of a row as the engine stores integers in them.
inline int64_t int64Cell(double cell) {
  int64_t value;
  // Copies the bits and does not convert the number. memcpy does this without breaking the
  // aliasing rules.
  std::memcpy(&value, &cell, 8);
  return value;
}
inline int32_t int32Cell(double cell) {
  int32_t value;
  // Takes the first four bytes of the cell, which on a little-endian machine are its low half.
  std::memcpy(&value, &cell, 4);
  return value;
}
inline double int64AsCell(int64_t value) {
  double cell;
  std::memcpy(&cell, &value, 8);
  return cell;
}
inline double int32AsCell(int32_t value) {
  // Going through uint32_t fills the upper half with zeros: -1 becomes 0x00000000FFFFFFFF, not all
  // ones. int32Cell still reads -1 back on a little-endian machine.
  const int64_t widened = static_cast<uint32_t>(value);
  return int64AsCell(widened);
}

}  // namespace clustfit::intake::testing
