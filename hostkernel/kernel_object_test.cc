// The service table and the extension registry: version, every service present, one table
// for every thread, release of kernel and foreign records, and extensions by name.
#include "hostkernel/kernel_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hostkernel/extensions.h"

namespace clustfit::kernel {
namespace {

// Reads the kernel's service table as a plug-in would, through the pointer from kernelObject(),
// and then exercises two of its services, release and loadExtension. The extension tests share
// makeFake, which numbers records from gMade, and releaseFake, which counts in gReleased, so a
// test can tell two records apart and see whether a destroy ran. Both counters and the registered
// names last beyond a single test, so checks compare differences and the tests use names of their
// own.
TEST(KernelObject, VersionAndEveryService) {
  const KernelObject* kernel = kernelObject();
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->interfaceMajor, 7u);
  EXPECT_EQ(kernel->interfaceMinor, 1u);
  // Every word after the two version numbers is a service.
  const auto* services = reinterpret_cast<void* const*>(&kernel->release);
  // Counts pointer-sized slots from release to the end of the struct, so adding or dropping a
  // service changes the result and the 24 below has to follow.
  const size_t count = (sizeof(KernelObject) - offsetof(KernelObject, release)) / sizeof(void*);
  EXPECT_EQ(count, 24u);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NE(services[i], nullptr) << "service " << i;
  }
}

TEST(KernelObject, OneTableForEveryThread) {
  std::vector<const KernelObject*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that is already full size, so no lock is needed.
    threads.emplace_back([&seen, i] { seen[i] = kernelObject(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const KernelObject* kernel : seen) {
    EXPECT_EQ(kernel, kernelObject());
  }
}

// An extension record in the ext_*.h style: its own release comes first.
struct FakeExtension {
  void (*release)(FakeExtension* extension);
  // Numbered from 1. It tells two records apart without relying on their addresses.
  int32_t serial;
};

// Atomic because the concurrent test runs makeFake on four threads at once.
std::atomic<int32_t> gMade{0};
std::atomic<int32_t> gReleased{0};

void releaseFake(FakeExtension* extension) {
  gReleased.fetch_add(1);
  delete extension;
}

void* makeFake() { return new FakeExtension{&releaseFake, gMade.fetch_add(1) + 1}; }
void* makeNothing() { return nullptr; }

TEST(KernelObject, ReleaseIgnoresRecordsItDidNotMake) {
  auto* extension = static_cast<FakeExtension*>(makeFake());
  // Other tests release fakes too, so only the change from this value means anything.
  const int32_t releasedBefore = gReleased.load();
  kernelObject()->release(extension);
  EXPECT_EQ(gReleased.load(), releasedBefore);
  // The count alone would miss a record that was freed or overwritten without calling releaseFake.
  EXPECT_EQ(extension->release, &releaseFake);
  extension->release(extension);
  EXPECT_EQ(gReleased.load(), releasedBefore + 1);
}

TEST(Extensions, LoadByNameAndLength) {
  registerExtension(u"hktest", &makeFake);
  const KernelObject* kernel = kernelObject();
  auto* first = static_cast<FakeExtension*>(kernel->loadExtension(u"hktest", 6, 0));
  ASSERT_NE(first, nullptr);
  // Length 6 cuts the name to "hktest"; below, length 5 gives "hktes", which has no factory.
  auto* second = static_cast<FakeExtension*>(kernel->loadExtension(u"hktestXX", 6, 0));
  ASSERT_NE(second, nullptr);
  // Each load makes a new record.
  EXPECT_NE(first->serial, second->serial);
  first->release(first);
  second->release(second);
  EXPECT_EQ(kernel->loadExtension(u"hktest", 5, 0), nullptr);
  EXPECT_EQ(kernel->loadExtension(u"nosuch", 6, 0), nullptr);
  EXPECT_EQ(kernel->loadExtension(nullptr, 0, 0), nullptr);
  // A later registration replaces the factory.
  registerExtension(u"hktest", &makeNothing);
  EXPECT_EQ(kernel->loadExtension(u"hktest", 6, 0), nullptr);
  registerExtension(u"hktest", nullptr);
  EXPECT_EQ(loadExtensionByName(u"hktest"), nullptr);
}

TEST(Extensions, ConcurrentRegistrationAndLoading) {
  std::vector<std::thread> threads;
  std::atomic<int32_t> loaded{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &loaded] {
      // One name per thread, "hkconc0" to "hkconc3": the threads share the registry but never
      // replace each other's factory, so every load must succeed, 4 x 200 = 800 in all.
      const std::u16string name = u"hkconc" + std::u16string(1, static_cast<char16_t>(u'0' + t));
      for (int i = 0; i < 200; ++i) {
        registerExtension(name, &makeFake);
        auto* record = static_cast<FakeExtension*>(loadExtensionByName(name));
        if (record != nullptr) {
          loaded.fetch_add(1);
          record->release(record);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(loaded.load(), 800);
}

}  // namespace
}  // namespace clustfit::kernel
