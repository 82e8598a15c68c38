/*
 * Checks on real pipe descriptors that ownership moves with a UniqueFd, ends at scope exit, close
 * or reset, and that release leaves the number open.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace td::base {
namespace {

// F_GETFD only reads the descriptor's flags, so probing changes nothing; it fails on a closed
// number, but would succeed again if the number were reused.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OwnsOneDescriptorAcrossMovesAndCloses) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int read_end = fds[0];
  const int write_end = fds[1];
  {
    UniqueFd a(read_end);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), read_end);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(read_end));
    UniqueFd w(write_end);
    EXPECT_EQ(w.close(), 0);
    EXPECT_FALSE(w);
    EXPECT_FALSE(is_open(write_end));
    EXPECT_EQ(w.close(), 0);  // closing twice is harmless
  }
  EXPECT_FALSE(is_open(read_end));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd kept(fds[0]);
  const int given = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(given));
  kept.reset(fds[1]);
  ::close(given);
  kept.reset();
  EXPECT_FALSE(is_open(fds[1]));
}

}  // namespace
}  // namespace td::base
