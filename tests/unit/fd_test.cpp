// The shared descriptor helpers: ownership (each descriptor closed exactly once, never after
// release), close-on-exec on every open, full writes through a pipe larger than its buffer,
// and reads that stop at the limit without consuming more.
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace corvanel {
namespace {

using corvanel::testing::TempDir;
using corvanel::testing::writeFile;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

PipeEnds makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << errno;
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFd, OwnershipMovesAndEachDescriptorIsClosedOnce) {
  auto [r, w] = makePipe();
  const int raw = r.get();

  UniqueFd moved(std::move(r));
  EXPECT_FALSE(r.valid());
  EXPECT_EQ(moved.get(), raw);
  r.reset();  // the moved-from handle must not close the descriptor it gave away
  EXPECT_TRUE(isOpen(raw));

  UniqueFd assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(isOpen(raw));
  assigned = UniqueFd(::dup(w.get()));  // assigning over a held descriptor closes it
  EXPECT_FALSE(isOpen(raw));
  EXPECT_TRUE(isOpen(assigned.get()));

  const int released = w.release();
  EXPECT_FALSE(w.valid());
  w.reset();
  EXPECT_TRUE(isOpen(released));
  w.reset(released);
  EXPECT_EQ(w.close(), 0);
  EXPECT_FALSE(isOpen(released));
  EXPECT_EQ(w.close(), 0);  // nothing left to close is not a failure
}

TEST(UniqueFd, CloseReportsTheFailure) {
  auto [r, w] = makePipe();
  ASSERT_EQ(::close(r.get()), 0);  // closed behind the owner's back
  EXPECT_EQ(r.close(), EBADF);
  EXPECT_FALSE(r.valid());
}

TEST(OpenRetry, AddsCloseOnExecAndPassesFlagsModeAndErrno) {
  const TempDir dir;
  const std::string path = dir.file("f");
  UniqueFd fd(openRetry(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(corvanel::testing::fileMode(path), 0600u);

  errno = 0;
  EXPECT_LT(openRetry(path, O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
  EXPECT_EQ(errno, EEXIST);
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndReportsErrno) {
  auto [r, w] = makePipe();
  // Larger than a pipe's buffer, so the writer blocks and resumes while the reader drains.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  int readErr = -1;
  std::thread reader([&] { readErr = readUpTo(r.get(), got, data.size() + 1); });
  const int writeErr = writeAll(w.get(), data);
  w.reset();  // EOF for the reader
  reader.join();
  EXPECT_EQ(writeErr, 0);
  EXPECT_EQ(readErr, 0);
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();

  EXPECT_EQ(writeAll(r.get(), "x"), EBADF);  // the read end cannot be written
  EXPECT_EQ(writeAll(r.get(), ""), 0);       // nothing to write touches nothing
}

TEST(ReadUpTo, AppendsUntilTheLimitWithoutReadingPastIt) {
  auto [r, w] = makePipe();
  ASSERT_EQ(writeAll(w.get(), "cdefgh"), 0);
  std::string out = "ab";
  EXPECT_EQ(readUpTo(r.get(), out, 5), 0);
  EXPECT_EQ(out, "abcde");
  w.reset();
  std::string rest;
  EXPECT_EQ(readUpTo(r.get(), rest, 100), 0);
  EXPECT_EQ(rest, "fgh");

  const TempDir dir;
  const std::string content(10000, 'z');  // several chunks
  writeFile(dir.file("big"), content);
  UniqueFd fd(openRetry(dir.file("big"), O_RDONLY));
  std::string whole;
  EXPECT_EQ(readUpTo(fd.get(), whole, 1 << 20), 0);
  EXPECT_EQ(whole, content);

  std::string none;
  EXPECT_EQ(readUpTo(-1, none, 10), EBADF);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace corvanel
