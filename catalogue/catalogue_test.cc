// The catalogue plug-in as the host sees it: loaded by name through the plug-in loader, its
// factory record, the four lookups with their edge cases, and the factory's failure path.
// Expected entries are written out from the catalogue's published message table.
#include "include/clustfit/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hostkernel/catalogue_client.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/plugin_loader.h"

namespace clustfit::catalogue {
namespace {

using kernel::Plugin;

constexpr int32_t kNotFound = CLUSTFIT_HOST_NOT_FOUND;

// The catalogue's texts are ASCII; anything else shows up as '?' and fails the comparison.
std::string narrow(const char16_t* text) {
  if (text == nullptr) {
    return "<none>";
  }
  std::string out;
  for (; *text != u'\0'; ++text) {
    // Each UTF-16 unit gives exactly one char, so the narrowed text has as many chars as the
    // original has units.
    out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return out;
}

// Every test gets its own record: SetUp loads the plug-in and calls the factory, and TearDown
// hands the record back through its own releaseFactory.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A failed ASSERT leaves SetUp at once, so record_ may still be null when TearDown runs.
    ASSERT_TRUE(kernel::loadPlugin("clustmsgen", &plugin_, &error)) << error;
    factory_ = reinterpret_cast<CfCatalogueFactory>(kernel::pluginSymbol(plugin_, "clustmsgen"));
    ASSERT_NE(factory_, nullptr);
    // The address of argument_ serves only as a recognisable value; the factory stores it without
    // reading it. With a null journal a failed allocation would go unreported and show only as a
    // null record.
    record_ = factory_(&argument_, /*journal=*/nullptr);
    ASSERT_NE(record_, nullptr);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, hence the check.
    if (record_ != nullptr) {
      // This releases the pool that the record itself lives in, so record_ must not be used after
      // this call.
      EXPECT_EQ(record_->releaseFactory(record_), 0);
    }
  }

  Plugin plugin_;
  CfCatalogueFactory factory_ = nullptr;
  CfCatalogue* record_ = nullptr;
  int argument_ = 0;
};

TEST_F(CatalogueTest, FactoryRecordCarriesTagVersionsAndGroup) {
  EXPECT_EQ(record_->tag, 0x6F76656Eu);
  // The same tag seen as bytes: 0x6F76656E is stored low byte first as 6E 65 76 6F, which spells
  // "nevo". This holds on a little-endian machine.
  EXPECT_EQ(std::memcmp(&record_->tag, "nevo", 4), 0);
  EXPECT_EQ(record_->factoryArgument, &argument_);
  EXPECT_NE(record_->pool, nullptr);
  EXPECT_EQ(record_->groupNumber, 233);
  EXPECT_EQ(narrow(record_->groupName), "clustmsg");
  EXPECT_EQ(narrow(record_->language), "en");

  int32_t a = 0, b = 0, c = 0;
  // The outputs are reused for both version calls, which works because each call overwrites all
  // three.
  EXPECT_EQ(record_->interfaceVersion(record_, &a, &b, &c), 0);
  EXPECT_EQ((std::vector<int32_t>{a, b, c}), (std::vector<int32_t>{7, 1, 1}));
  EXPECT_EQ(record_->implementationVersion(record_, &a, &b, &c), 0);
  EXPECT_EQ((std::vector<int32_t>{a, b, c}), (std::vector<int32_t>{1, 1, 1}));
}

// What one id must give from the text and symbol lookups. The text is the raw pattern with its
// placeholders still in it, and the signature names their arguments in order, with an empty string
// for none.
struct EntryCase {
  int32_t id;
  const char* symbol;
  const char* signature;
  const char* text;
};

// At least one entry of every signature, the information entry, both ends of the range and
// the texts whose characters are easy to mangle.
const EntryCase kEntries[] = {
    {0, "QVMSG_AUTO_INFO_ENTRY", "", "name: clustmsg, lang: en, group#:   233, Msg Cnt: 147"},
    {1,
     "CLUSTMSG_NOMEMORY",
     "",
     "Insufficient resources to proceed. Terminating the GEE modeling task."},
    {16, "CLUSTMSG_NAME_LOWERCL", "d", "%g%% Lower Confidence Limit"},
    {19, "CLUSTMSG_NAME_PROBZ", "", "Pr > |Z|"},
    {41, "CLUSTMSG_NAME_PREVY", "fh*i", "%.*hs_%d"},
    {43, "CLUSTMSG_VAL_INT", "i", "%d"},
    {44, "CLUSTMSG_VAL_DBL", "d", "%-12g"},
    {77, "CLUSTMSG_VAL_LINK_POWERMTWO", "", "Power(-2)"},
    {82, "CLUSTMSG_RESPONSE_AFTERNOTE_PROB", "fh*fh*", "Probability modeled is %.*hs='%.*hs'."},
    {83,
     "CLUSTMSG_RESPONSE_AFTERNOTE_PROB_REVERSEORDER",
     "fh*fh*fh*fh*",
     "TASK GEE is modeling the probability that %.*hs='%.*hs'. One way to change this to model "
     "the probability that %.*hs='%.*hs' is to specify the DESCENDING option in the TASK "
     "statement."},
    {85,
     "CLUSTMSG_RESPONSE_AFTERNOTE_GLOGIT",
     "fh*",
     "Logits modeled use '%.*hs' as the reference category."},
    {89, "CLUSTMSG_NOCOMP", "", "The GEE failed to initialize a critical component."},
    {97, "CLUSTMSG_RESETALPHA", "d", "The knot separation parameter is reset to %Bg."},
    {101,
     "CLUSTMSG_BINARYERROR",
     "fh*i",
     "The response variable %.*hs has more than two levels (%d). Exactly two levels are "
     "expected."},
    {112, "CLUSTFIT_KILLTHREAD", "", "Thread exit was forced."},
    {114,
     "CLUSTMSG_GEECONVERGE_FAILURE",
     "i",
     "No convergence of GEE parameter estimates after %d iterations."},
    {115, "CLUSTFIT_LOG_LST_THREAD", "i", "%nLog/Listing results for thread %d."},
    {146,
     "CLUSTMSG_ERR0R_MISSMOD_NOMISS",
     "",
     "No missing observations were detected. The MISSMODEL cannot be fit."},
    {147,
     "CLUSTMSG_ERROR_UNEQUAL_SUBFREQ",
     "",
     "A cluster has been detected with the frequency counts specified by the FREQ statement "
     "unequal within the cluster. The frequency counts must be equal within clusters."},
};

TEST_F(CatalogueTest, RepresentativeEntriesHaveTheirSymbolSignatureAndText) {
  for (const EntryCase& entry : kEntries) {
    // Adds the id to every failure message below, since the loop shares its checks among all
    // entries.
    SCOPED_TRACE(entry.id);
    const char16_t* text = nullptr;
    const char* signature = nullptr;
    const char16_t* symbol = nullptr;
    ASSERT_EQ(record_->lookupText(record_, entry.id, &text, &signature), 0);
    ASSERT_EQ(record_->lookupSymbol(record_, entry.id, &symbol), 0);
    EXPECT_EQ(narrow(text), entry.text);
    // A found entry without arguments has an empty signature; a null one is what the lookup writes
    // for an id it does not find.
    ASSERT_NE(signature, nullptr);
    EXPECT_STREQ(signature, entry.signature);
    EXPECT_EQ(narrow(symbol), entry.symbol);
  }
}

TEST_F(CatalogueTest, TextLookupWithoutSignatureGivesTheText) {
  const char16_t* text = nullptr;
  // Either output may be left out; the lookup fills only those it is given.
  ASSERT_EQ(record_->lookupText(record_, 18, &text, /*outSignature=*/nullptr), 0);
  EXPECT_EQ(narrow(text), "Z");
}

// Argument codes that a text's placeholders spell, in order: %d an integer, the double forms
// a double, %.*hs a counted text; %% and %n take nothing. "?" marks anything else.
std::string signatureOfPlaceholders(const std::string& pattern) {
  // No spelling is the beginning of another, so at most one matches at a given position and their
  // order here does not matter.
  const std::pair<std::string, std::string> codes[] = {{"%%", ""},
                                                       {"%n", ""},
                                                       {"%d", "i"},
                                                       {"%g", "d"},
                                                       {"%-12g", "d"},
                                                       {"%Bg", "d"},
                                                       {"%.*hs", "fh*"}};
  std::string signature;
  // Goes from one '%' to the next. For "%.*hs_%d" the match at 0 takes five characters and gives
  // "fh*"; the search then resumes at 5, finds the '%' at 6 and gives "i", so the result is
  // "fh*i".
  for (size_t i = pattern.find('%'); i != std::string::npos; i = pattern.find('%', i)) {
    // The defaults for an unknown placeholder: step over the '%' alone, so that the scan still
    // moves forward, and leave a "?" in the result.
    size_t length = 1;
    std::string code = "?";
    for (const auto& [spelling, argument] : codes) {
      if (pattern.compare(i, spelling.size(), spelling) == 0) {
        // Skipping the whole spelling matters for "%%": its second '%' must not be taken for the
        // start of a placeholder. "%g%% Lower Confidence Limit" therefore gives just "d".
        length = spelling.size();
        code = argument;
      }
    }
    signature += code;
    i += length;
  }
  return signature;
}

TEST_F(CatalogueTest, EverySignatureMatchesItsPlaceholders) {
  int32_t withArguments = 0;
  // The ids run from 0, the information entry, to 147 without a gap, which makes 148 entries.
  for (int32_t id = 0; id < 148; ++id) {
    SCOPED_TRACE(id);
    const char16_t* text = nullptr;
    const char* signature = nullptr;
    ASSERT_EQ(record_->lookupText(record_, id, &text, &signature), 0);
    const std::string pattern = narrow(text);
    // The right side is a std::string, so the characters are compared and not the pointers.
    EXPECT_EQ(signature, signatureOfPlaceholders(pattern)) << pattern;
    // Adds one for each entry with a non-empty signature. The total checked after the loop catches
    // an entry that gains or loses its arguments in text and signature alike, which the comparison
    // above would let pass.
    withArguments += signature[0] != '\0';
  }
  EXPECT_EQ(withArguments, 28);
}

TEST_F(CatalogueTest, IdsOutsideTheRangesAreNotFound) {
  // 148 is the first id past the last entry. The two int32_t limits check that an extreme id is
  // turned away by the range test before any index is computed from it.
  for (int32_t id : {148, 2048, 2049, 2050, 5000, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(id);
    // The outputs start out non-null, so the null checks below prove that a miss clears them and
    // does not merely leave them alone.
    const char16_t* text = u"stale";
    const char* signature = "stale";
    const char16_t* symbol = u"stale";
    EXPECT_EQ(record_->lookupText(record_, id, &text, &signature), kNotFound);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(record_->lookupSymbol(record_, id, &symbol), kNotFound);
    EXPECT_EQ(symbol, nullptr);
  }
}

TEST_F(CatalogueTest, NextMessageIdFollowsTheRangeAndEndsWithZero) {
  const struct {
    int32_t id;
    // A next id of 0 means either that `id` was the last one, as for 147, or that it is in no
    // range, as for 148 and -1. It cannot be mistaken for a real successor, because 0 is the first
    // id and follows none.
    int32_t next;
  } cases[] = {{0, 1}, {146, 147}, {147, 0}, {148, 0}, {2049, 0}, {5000, 0}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(record_->nextMessageId(record_, c.id), c.next);
  }
  // Starts at 1 because id 0, where the walk begins, counts as visited. From then on the count
  // equals the id expected next: 1, 2 and so on up to 147, which leaves 148.
  int32_t visited = 1;
  for (int32_t id = record_->nextMessageId(record_, 0); id != 0;
       id = record_->nextMessageId(record_, id)) {
    // Being fatal, this also ends the walk if the ids ever repeat, which would otherwise keep the
    // loop running for ever.
    ASSERT_EQ(id, visited);
    ++visited;
  }
  EXPECT_EQ(visited, 148);
}

TEST_F(CatalogueTest, AlternateTableIsAbsent) {
  for (int32_t id : {0, 19, 147, 148, -1}) {
    SCOPED_TRACE(id);
    const char16_t* entry = u"stale";
    // The missing table is reported ahead of an unknown id, so ids inside and outside the range
    // get the same code.
    EXPECT_EQ(record_->lookupAlternate(record_, id, &entry, nullptr), CLUSTFIT_HOST_NO_TABLE);
    EXPECT_EQ(entry, nullptr);
  }
}

// Each function of the record takes the record as its first argument and tests it for null before
// it writes an output or releases anything.
TEST_F(CatalogueTest, RecordOfNoneIsInvalid) {
  const char16_t* text = nullptr;
  const char* signature = nullptr;
  int32_t a = 0;
  EXPECT_EQ(record_->lookupText(nullptr, 1, &text, &signature), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(record_->lookupSymbol(nullptr, 1, &text), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(record_->lookupAlternate(nullptr, 1, &text, &signature), CLUSTFIT_HOST_INVALID);
  // This function returns ids and status codes through the same result, so a caller has to tell
  // the invalid code from an id.
  EXPECT_EQ(record_->nextMessageId(nullptr, 1), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(record_->interfaceVersion(nullptr, &a, &a, &a), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(record_->implementationVersion(nullptr, &a, &a, &a), CLUSTFIT_HOST_INVALID);
  EXPECT_EQ(record_->releaseFactory(nullptr), CLUSTFIT_HOST_INVALID);
}

TEST_F(CatalogueTest, HandOverAndIdentificationHooks) {
  // The loader returns an untyped symbol, so nothing checks these casts: each function type has to
  // agree with the export of that name.
  auto extver =
      reinterpret_cast<CfPluginKernelVersionEntry>(kernel::pluginSymbol(plugin_, "qvextver"));
  auto extent = reinterpret_cast<CfPluginKernelEntry>(kernel::pluginSymbol(plugin_, "qvextent"));
  auto vercn =
      reinterpret_cast<CfPluginIdentificationEntry>(kernel::pluginSymbol(plugin_, "qvvercn1"));
  ASSERT_NE(extver, nullptr);
  ASSERT_NE(extent, nullptr);
  ASSERT_NE(vercn, nullptr);

  int32_t major = 0, minor = 0;
  // Both hand-over hooks store the kernel they are given. Passing the real one leaves the plug-in
  // in a state in which TearDown can still release the record.
  EXPECT_EQ(extver(kernel::kernelObject(), &major, &minor), 0);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(extent(kernel::kernelObject()), 0);
  // A null kernel is refused without being stored, so the kernel set by the call before stays in
  // force.
  EXPECT_EQ(extent(nullptr), CLUSTFIT_HOST_INVALID);

  // The record is 25 texts and a closing null. Starting from a non-null filler shows that the hook
  // really writes that null.
  std::vector<const char16_t*> words(26, u"stale");
  EXPECT_EQ(vercn(words.data()), 0);
  // Words with nothing to say are empty texts and not null, so only the end of the record is null.
  for (int i = 0; i < 25; ++i) {
    EXPECT_NE(words[i], nullptr) << i;
  }
  EXPECT_EQ(words[25], nullptr);
  EXPECT_EQ(narrow(words[0]), "clustmsgen");
  EXPECT_EQ(vercn(nullptr), CLUSTFIT_HOST_INVALID);
}

// A kernel that hands out one pool and records what the factory does with it.
struct RecordingKernel {
  // All members are static because the kernel's entries are plain function pointers that carry no
  // context. The state is therefore shared by all tests, and the fixture below resets the switches
  // and the lists. Only the address of this token is used, as the pool's identity.
  static inline int poolToken = 0;
  static inline bool allocFails = false;
  static inline bool poolFails = false;
  // Stands in for the pool's memory; the factory writes its record here, hence the size and the
  // alignment.
  alignas(8) static inline unsigned char block[sizeof(CfCatalogue)];
  static inline std::u16string poolName;
  // Starts at a value other than the expected 0, so that a 0 can only come from a real poolAlloc
  // call.
  static inline uint32_t allocFlags = 99;
  static inline std::vector<void*> released;
  static inline std::vector<std::pair<int32_t, int64_t>> reports;

  static CfPool* createPool(const uint32_t options[3], CfJournal*, const char16_t* name) {
    EXPECT_EQ(options[0], 0u);
    // The name is kept before the failure switch is looked at, so it is recorded for a refused
    // pool too.
    poolName = name;
    return poolFails ? nullptr : reinterpret_cast<CfPool*>(&poolToken);
  }
  static void* poolAlloc(CfPool*, uint64_t bytes, uint32_t flags) {
    // Pins the size of the record at 17 words of eight bytes, 136 in all; a field added to or
    // dropped from CfCatalogue shows up here.
    EXPECT_EQ(bytes, 17u * 8u);
    allocFlags = flags;
    return allocFails ? nullptr : block;
  }
  // Only notes the pointer. The pool token and the block are static, so there is nothing to free.
  static void release(void* object) { released.push_back(object); }
  static int32_t journalReport(
      CfJournal*, int32_t severity, int64_t code, const CfMessageArg*, int32_t) {
    reports.emplace_back(severity, code);
    return 0;
  }

  static KernelObject make() {
    // Only the four kernel calls that the factory and releaseFactory make are filled in below.
    KernelObject kernel{};
    kernel.interfaceMajor = 7;
    kernel.interfaceMinor = 1;
    kernel.release = release;
    kernel.createPool = createPool;
    kernel.poolAlloc = poolAlloc;
    kernel.journalReport = journalReport;
    return kernel;
  }
};

// Runs the factory against RecordingKernel by swapping the plug-in's process-wide kernel through
// qvextent. The inherited record_ still belongs to the real kernel, which is why the swap comes
// after the base SetUp and is undone before the base TearDown.
class FactoryWithRecordingKernelTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    extent_ = reinterpret_cast<CfPluginKernelEntry>(kernel::pluginSymbol(plugin_, "qvextent"));
    ASSERT_NE(extent_, nullptr);
    // The switches and lists are static and would otherwise carry over from the test before.
    RecordingKernel::allocFails = false;
    RecordingKernel::poolFails = false;
    RecordingKernel::released.clear();
    RecordingKernel::reports.clear();
    ASSERT_EQ(extent_(&recording_), 0);
  }
  void TearDown() override {
    // The catalogue's record was made by the real kernel; it goes back before it is released.
    ASSERT_EQ(extent_(kernel::kernelObject()), 0);
    CatalogueTest::TearDown();
  }

  // The plug-in keeps a pointer to this object, not a copy, so it has to live until TearDown has
  // put the real kernel back.
  KernelObject recording_ = RecordingKernel::make();
  CfPluginKernelEntry extent_ = nullptr;
  int journalToken_ = 0;
  // Neither the factory nor the recording kernel reads through this pointer, so the address of an
  // int is enough for a journal.
  CfJournal* journal() { return reinterpret_cast<CfJournal*>(&journalToken_); }
};

TEST_F(FactoryWithRecordingKernelTest, RecordComesFromItsOwnPoolWithoutZeroFill) {
  CfCatalogue* record = factory_(nullptr, journal());
  ASSERT_EQ(static_cast<void*>(record), static_cast<void*>(RecordingKernel::block));
  EXPECT_EQ(RecordingKernel::poolName, u"QVMsg Pool");
  EXPECT_EQ(RecordingKernel::allocFlags, 0u);
  EXPECT_EQ(record->pool, reinterpret_cast<CfPool*>(&RecordingKernel::poolToken));
  EXPECT_EQ(record->releaseFactory(record), 0);
  // Exactly one release is expected, that of the pool; the record has none of its own because it
  // lies inside the pool.
  EXPECT_EQ(RecordingKernel::released, std::vector<void*>{&RecordingKernel::poolToken});
  EXPECT_TRUE(RecordingKernel::reports.empty());
}

TEST_F(FactoryWithRecordingKernelTest, FailedAllocationIsReportedAndReleasesThePool) {
  RecordingKernel::allocFails = true;
  EXPECT_EQ(factory_(nullptr, journal()), nullptr);
  ASSERT_EQ(RecordingKernel::reports.size(), 1u);
  EXPECT_EQ(RecordingKernel::reports[0].first, 4);
  EXPECT_EQ(static_cast<uint32_t>(RecordingKernel::reports[0].second), 0x803FC002u);
  // The code is a 32-bit status widened with its sign: 0x803FC002 is negative as an int32_t and
  // arrives as 0xFFFFFFFF803FC002. The check before compares the low half only; this one covers
  // the upper half.
  EXPECT_EQ(RecordingKernel::reports[0].second, int64_t{static_cast<int32_t>(0x803FC002u)});
  EXPECT_EQ(RecordingKernel::released, std::vector<void*>{&RecordingKernel::poolToken});

  RecordingKernel::reports.clear();
  // Without a journal the failure looks the same to the caller, but nothing may be reported.
  EXPECT_EQ(factory_(nullptr, /*journal=*/nullptr), nullptr);
  EXPECT_TRUE(RecordingKernel::reports.empty());
}

// When there is no pool the factory leaves at once: it reports nothing itself and has nothing to
// release.
TEST_F(FactoryWithRecordingKernelTest, NoPoolGivesNoRecord) {
  RecordingKernel::poolFails = true;
  EXPECT_EQ(factory_(nullptr, journal()), nullptr);
  EXPECT_TRUE(RecordingKernel::reports.empty());
  EXPECT_TRUE(RecordingKernel::released.empty());
}

}  // namespace
}  // namespace clustfit::catalogue
