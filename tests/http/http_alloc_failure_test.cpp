// The callbacks when the heap is exhausted: this executable replaces operator new with one that
// throws std::bad_alloc while failNew is set, and the callbacks must still accept the bytes
// without letting the exception into libcurl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "http/http_transfer.h"

namespace {

bool failNew = false;

void* allocate(std::size_t size) {
  if (failNew) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return failNew ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return failNew ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace snssms {
namespace {

// Runs call with every operator new failing and returns its result.
template <typename Call>
std::size_t withoutHeap(Call call) {
  failNew = true;
  std::size_t result = 0;
  try {
    result = call();
  } catch (...) {
    failNew = false;
    throw;
  }
  failNew = false;
  return result;
}

class HttpAllocFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // A memory checker that supplies its own operator new makes the failure impossible to inject.
    bool injected = false;
    failNew = true;
    try {
      std::string probe(100, 'x');
      static_cast<void>(probe);
    } catch (const std::bad_alloc&) {
      injected = true;
    }
    failNew = false;
    if (!injected) GTEST_SKIP() << "operator new is not this executable's (memory checker?)";
  }

  // Longer than any short-string buffer, so that copying it needs the heap.
  std::string line = "X-Long: " + std::string(200, 'v') + "\r\n";
  HttpResponse response;
};

TEST_F(HttpAllocFailure, HeaderLineIsAcceptedAndDropped) {
  std::size_t result = 0;
  EXPECT_NO_THROW(
      result = withoutHeap([&] { return onHeaderLine(&line[0], 1, line.size(), &response); }));
  EXPECT_EQ(result, line.size());
  EXPECT_TRUE(response.headers.empty());
  // With the heap back, the same line is stored.
  EXPECT_EQ(onHeaderLine(&line[0], 1, line.size(), &response), line.size());
  EXPECT_EQ(response.headers.count("X-Long"), 1u);
}

TEST_F(HttpAllocFailure, BodyPieceIsAcceptedAndDropped) {
  response.body = "kept";
  std::size_t result = 0;
  EXPECT_NO_THROW(
      result = withoutHeap([&] { return onBodyChunk(&line[0], 1, line.size(), &response); }));
  EXPECT_EQ(result, line.size());
  EXPECT_EQ(response.body, "kept");
}

}  // namespace
}  // namespace snssms
