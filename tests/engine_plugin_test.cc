// The engine as the host sees it: loaded by name with the platform loader, one instance per
// fit, worker threads that start with the instance and stop with it, option notes, the
// result-query protocol and weight emission.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "hostkernel/extensions.h"
#include "hostkernel/host_options.h"
#include "hostkernel/journal.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/plugin_loader.h"
#include "hostkernel/table_extension.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/engine.h"

namespace clustfit {
namespace {

// Counts the threads of the whole process, the test's own included, because Linux keeps one entry
// per thread under /proc/self/task. Callers therefore compare two counts instead of reading one as
// a number of workers.
int liveThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    // Thread entries are named by their numeric id, so a leading dot marks just "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Thread count once finished threads have left the process: a joined thread can linger in
// /proc for a moment while the operating system reaps it.
int settledThreads(int expected) {
  int count = liveThreads();
  // Polls at most 200 times with 5 ms pauses, about one second in total. On timeout the last count
  // is returned, so the caller's comparison fails with the real number.
  for (int i = 0; i < 200 && count != expected; ++i) {
    usleep(5000);
    count = liveThreads();
  }
  return count;
}

// Baseline that draws no notes from the engine. The empty braces value-initialise the struct, so
// fields not set here have defined values, and each test changes just the fields it is about.
FitOptions validOptions() {
  FitOptions options{};
  options.threads = 1;
  options.alpha = 0.05;
  options.singular = 1e-7;
  options.penalty = 0.0;
  return options;
}

class EnginePluginTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this method early. GoogleTest then skips the test body but still runs
  // TearDown, which is why TearDown checks factory_ before releasing it.
  void SetUp() override {
    kernel_ = kernel::kernelObject();
    kernel::Plugin plugin;
    std::string error;
    ASSERT_TRUE(kernel::loadPlugin("clustfit", &plugin, &error)) << error;
    auto entry = reinterpret_cast<CfEngineEntry>(kernel::pluginSymbol(plugin, "clustfit"));
    ASSERT_NE(entry, nullptr);
    journal_ = kernel_->createJournal(1024000, 1, nullptr, nullptr, u"test host");
    factory_ = entry(nullptr, journal_);
    ASSERT_NE(factory_, nullptr);
  }

  void TearDown() override {
    // Overrides are set through free functions and are not tied to the fixture object, so without
    // this a processor count set by one test would carry over into the next.
    kernel::clearHostOptionOverrides();
    if (factory_ != nullptr) factory_->releaseFactory(factory_);
    kernel_->release(journal_);
  }

  // May return null, so callers assert on the result first. TearDown does not destroy instances:
  // each test must call destroyInstance through the entry points while the factory still exists.
  EngineInstance* create(const FitOptions& options) {
    return factory_->createInstance(factory_, &options, journal_);
  }

  // Texts of the instance journal's entries, in order.
  static std::vector<std::string> journalTexts(EngineInstance* instance) {
    std::vector<std::string> texts;
    for (const kernel::JournalEntry& entry : kernel::journalEntries(instance->journal)) {
      texts.push_back(kernel::utf16ToUtf8(entry.text));
    }
    return texts;
  }

  const KernelObject* kernel_ = nullptr;
  CfJournal* journal_ = nullptr;
  EngineFactory* factory_ = nullptr;
};

// The implementation version is the project version CMake declares; the interface version is
// the one the host expects.
TEST_F(EnginePluginTest, FactoryAndBuildIdentificationReportTheVersions) {
  int32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(factory_->interfaceVersion(factory_, &a, &b, &c), 0);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({7, 1, 1}));
  EXPECT_EQ(factory_->implementationVersion(factory_, &a, &b, &c), 0);
  EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c),
            CLUSTFIT_PROJECT_VERSION);
  EXPECT_NE(factory_->factoryPool, nullptr);

  kernel::Plugin plugin;
  std::string error;
  // SetUp keeps its plugin handle in a local variable, so the test loads the engine by name again
  // to look up a second symbol.
  ASSERT_TRUE(kernel::loadPlugin("clustfit", &plugin, &error)) << error;
  using Identify = int32_t (*)(void* words[26]);
  auto identify = reinterpret_cast<Identify>(kernel::pluginSymbol(plugin, "qvvercn1"));
  ASSERT_NE(identify, nullptr);
  void* words[26] = {};
  ASSERT_EQ(identify(words), 0);
  EXPECT_STREQ(static_cast<const char*>(words[0]), "clustfit");
  EXPECT_STREQ(static_cast<const char*>(words[1]), CLUSTFIT_PROJECT_VERSION);
  EXPECT_STREQ(static_cast<const char*>(words[8]), "interface 7.1");
  // Slots 9 to 24 must hold non-null strings, since EXPECT_STREQ treats a null pointer as
  // different from an empty string. Slot 25 is the one expected to be null, and slots 2 to 7 are
  // not checked.
  for (int i = 9; i < 25; ++i) EXPECT_STREQ(static_cast<const char*>(words[i]), "") << i;
  EXPECT_EQ(words[25], nullptr);
}

TEST_F(EnginePluginTest, WorkersAreCappedByTheHostProcessorsAndStopOnDestroy) {
  struct Case {
    int threads;
    std::optional<int64_t> cpuCount;
    int expectedWorkers;
  };
  // The expected count is the requested one, raised to at least 1 and capped by the processors: 16
  // on 4 gives 4, 0 on 4 gives 1, and 3 on 8 gives 3. With no processor count from the host, a
  // request for 16 gives 1.
  const Case cases[] = {{16, 4, 4}, {0, 4, 1}, {3, 8, 3}, {16, std::nullopt, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads));
    kernel::overrideHostOption(u"host.cpucount", c.cpuCount);
    const int before = liveThreads();
    FitOptions options = validOptions();
    options.threads = static_cast<uint8_t>(c.threads);
    EngineInstance* instance = create(options);
    ASSERT_NE(instance, nullptr);
    // Read without waiting: the workers must already exist when createInstance returns. After
    // destruction the count may lag, hence settledThreads there.
    EXPECT_EQ(liveThreads() - before, c.expectedWorkers);
    EXPECT_EQ(instance->entryPoints->destroyInstance(instance), 0);
    EXPECT_EQ(settledThreads(before), before);
  }
}

TEST_F(EnginePluginTest, OutOfRangeOptionsAreReplacedWithANote) {
  struct Case {
    const char* name;
    double alpha, singular, penalty;
    std::vector<std::string> notes;
  };
  // Both ends of the alpha range are excluded, as 0 and 1 are each replaced. When several options
  // are bad, the notes come in the order alpha, singular, penalty, whatever the values are.
  const Case cases[] = {
      {"valid", 0.05, 1e-7, 0.0, {}},
      {"alpha 0", 0.0, 1e-7, 0.0, {"The knot separation parameter is reset to 0.05."}},
      {"alpha 1", 1.0, 1e-7, 0.0, {"The knot separation parameter is reset to 0.05."}},
      {"singular", 0.05, 1e-20, 0.0, {"The singular criterion is reset to 1.11022302463e-09."}},
      {"penalty", 0.05, 1e-7, -1.0, {"The penalty parameter for variable reentry is reset to 0."}},
      {"all three",
       2.0,
       0.0,
       -3.0,
       {"The knot separation parameter is reset to 0.05.",
        "The singular criterion is reset to 1.11022302463e-09.",
        "The penalty parameter for variable reentry is reset to 0."}},
  };
  kernel::overrideHostOption(u"host.cpucount", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitOptions options = validOptions();
    options.alpha = c.alpha;
    options.singular = c.singular;
    options.penalty = c.penalty;
    EngineInstance* instance = create(options);
    ASSERT_NE(instance, nullptr);
    std::vector<std::string> notes;
    for (const kernel::JournalEntry& entry : kernel::journalEntries(instance->journal)) {
      // Entries of other severities are left out, so the comparison below covers the exact notes
      // and their order, and the valid case must yield none.
      if (entry.severity == CLUSTFIT_SEVERITY_NOTE)
        notes.push_back(kernel::utf16ToUtf8(entry.text));
    }
    EXPECT_EQ(notes, c.notes);
    instance->entryPoints->destroyInstance(instance);
  }
}

TEST_F(EnginePluginTest, QueryResultFollowsTheSizeProtocol) {
  EngineInstance* instance = create(validOptions());
  ASSERT_NE(instance, nullptr);
  auto query = instance->entryPoints->queryResult;

  // A null buffer with size 0 asks for the length: the call succeeds and writes 4, the bytes
  // needed for the severity.
  uint64_t size = 0;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_WORST_SEVERITY, nullptr, &size), 0);
  EXPECT_EQ(size, 4u);

  int32_t small = 0;
  // Two bytes cannot hold the four-byte value, so the call fails but still updates size to 4,
  // which lets the host allocate and retry.
  size = 2;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_WORST_SEVERITY, &small, &size),
            CLUSTFIT_HOST_BUFFER_SMALL);
  EXPECT_EQ(size, 4u);

  int32_t severity = -1;
  size = 4;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_WORST_SEVERITY, &severity, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(severity, 0);

  // A null buffer with a nonzero size is not a length request, and is answered with the no-value
  // code.
  size = 8;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_WORST_SEVERITY, nullptr, &size),
            CLUSTFIT_HOST_NO_VALUE);

  // Result 4 has nothing to deliver: the length request succeeds with size 0, while a request with
  // a real buffer gets the no-value code.
  size = 0;
  EXPECT_EQ(query(instance, 4, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  uint64_t word = 0;
  size = 8;
  EXPECT_EQ(query(instance, 4, &word, &size), CLUSTFIT_HOST_NO_VALUE);

  void* journal = nullptr;
  size = 8;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_JOURNAL, &journal, &size), 0);
  EXPECT_EQ(journal, instance->journal);

  // The result is a pointer to the options held by the instance, not the struct itself, so size is
  // the 8 bytes of a pointer. It must not be used after destroyInstance.
  const FitOptions* copy = nullptr;
  size = 8;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_OPTIONS, &copy, &size), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_DOUBLE_EQ(copy->alpha, 0.05);
  const int32_t* corrType = nullptr;
  size = 8;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_CORR_TYPE, &corrType, &size), 0);
  // Comparing addresses shows that this result points into the same options copy and is not a
  // separate value.
  EXPECT_EQ(corrType, &copy->corrType);

  // No table was built by the host yet.
  size = 8;
  EXPECT_EQ(query(instance, CLUSTFIT_RESULT_MODEL_INFO, &word, &size), CLUSTFIT_HOST_NO_VALUE);
  instance->entryPoints->destroyInstance(instance);
}

TEST_F(EnginePluginTest, OptionsCopyOwnsItsArraysOnlyWithASubject) {
  const double correlation[4] = {1.0, 0.5, 0.5, 1.0};
  const double starts[2] = {0.25, -1.0};
  // The same options are run twice and differ only in repeated, which decides whether the engine
  // duplicates the two arrays or keeps the caller's pointers.
  for (uint8_t repeated : {0, 1}) {
    SCOPED_TRACE(repeated ? "with subject" : "without subject");
    FitOptions options = validOptions();
    options.repeated = repeated;
    options.corrType = CLUSTFIT_CORR_FIXED;
    // Counts all elements of the 2 x 2 matrix, not its dimension.
    options.userCorrCount = 4;
    options.userCorrValues = correlation;
    options.initialCount = 2;
    options.initialValues = starts;
    options.republished = 0xABCDu;
    EngineInstance* instance = create(options);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->optionWord, 0xABCDu);
    const FitOptions* copy = nullptr;
    uint64_t size = 8;
    ASSERT_EQ(instance->entryPoints->queryResult(instance, CLUSTFIT_RESULT_OPTIONS, &copy, &size),
              0);
    if (repeated) {
      EXPECT_NE(copy->userCorrValues, correlation);
      EXPECT_NE(copy->initialValues, starts);
    } else {
      // Without a subject the copy still refers to the caller's arrays, so they must outlive the
      // instance. Here they are declared outside the loop.
      EXPECT_EQ(copy->userCorrValues, correlation);
      EXPECT_EQ(copy->initialValues, starts);
    }
    EXPECT_EQ(copy->userCorrValues[1], 0.5);
    EXPECT_EQ(copy->initialValues[1], -1.0);
    instance->entryPoints->destroyInstance(instance);
  }
}

// A file-level counter, because emitValue is a plain function pointer and the callback gets no
// context besides the instance and the value.
int emitted = 0;
void countEmitted(EngineInstance*, double) { ++emitted; }

TEST_F(EnginePluginTest, EmitWeightsWithoutWeightingEmitsNothing) {
  EngineInstance* instance = create(validOptions());
  ASSERT_NE(instance, nullptr);
  // The callback must be in place before emitWeights runs, so that any emitted value would be
  // counted.
  instance->hostCallbacks->emitValue = &countEmitted;
  emitted = 0;
  EXPECT_EQ(instance->entryPoints->emitWeights(instance), 0);
  EXPECT_EQ(emitted, 0);
  EXPECT_EQ(instance->entryPoints->resetInstance(instance), 0);
  instance->entryPoints->destroyInstance(instance);
}

TEST_F(EnginePluginTest, AMissingExtensionIsReportedAndTheInstanceStillDestroys) {
  // Makes the extension factory yield null, so that instance creation runs into a missing
  // component.
  kernel::registerExtension(u"qvtab", [] { return static_cast<void*>(nullptr); });
  const int before = liveThreads();
  EngineInstance* instance = create(validOptions());
  // Restored straight after creation and before the first assertion. A failing ASSERT leaves the
  // test at once and would otherwise leave the null factory registered for later tests.
  kernel::registerExtension(u"qvtab", &kernel::createTableExtension);
  // Creation still returns an instance on this failure. The host learns of it from the worst
  // severity and the journal, and has to destroy the instance as usual.
  ASSERT_NE(instance, nullptr);
  int32_t severity = 0;
  uint64_t size = 4;
  instance->entryPoints->queryResult(instance, CLUSTFIT_RESULT_WORST_SEVERITY, &severity, &size);
  EXPECT_EQ(severity, CLUSTFIT_SEVERITY_ERROR);
  EXPECT_EQ(journalTexts(instance),
            std::vector<std::string>({"The GEE failed to initialize a critical component."}));
  EXPECT_EQ(instance->entryPoints->destroyInstance(instance), 0);
  EXPECT_EQ(settledThreads(before), before);
}

TEST_F(EnginePluginTest, NoOptionsGiveNoInstance) {
  EXPECT_EQ(factory_->createInstance(factory_, nullptr, journal_), nullptr);
}

}  // namespace
}  // namespace clustfit
