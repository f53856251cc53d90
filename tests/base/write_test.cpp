#include "base/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A descriptor the node inherits may be non-blocking (a pipe or terminal
// another process set so): a full one is waited for, and the text arrives
// whole, where it used to be cut at the first EAGAIN.
TEST(WriteAllTest, WaitsForAFullNonBlockingDescriptorInsteadOfCuttingTheText) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  // 4 MiB, many times a pipe's buffer, each byte telling its place.
  std::string text(size_t{4} << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<size_t>(n));
    }
  });
  const bool written = base::WriteAll(ends[1], text);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

}  // namespace
