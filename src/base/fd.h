// File-descriptor helpers shared by the file, storage, console and process code: an owning
// descriptor, an open that always sets close-on-exec and survives signals, and loops that write
// or read through short transfers and EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace corvanel {

// Owns one descriptor and closes it on destruction. Move-only, so exactly one owner closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, ignoring errors, and takes fd instead.
  void reset(int fd = -1);
  // Closes now and returns errno of a failed close, or 0, for callers that must report it.
  int close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added, retried while a signal interrupts it. -1 and errno on
// failure, like open.
int openRetry(const std::string& path, int flags, mode_t mode = 0);

// Writes all of data; 0 or the errno of the failing write.
int writeAll(int fd, std::string_view data);

// Appends to out what fd yields until EOF or until out holds limit bytes; 0 or the errno of
// the failing read (out then keeps what was read before it).
int readUpTo(int fd, std::string& out, std::size_t limit);

}  // namespace corvanel
