#pragma once
// Helpers of the logging tests: an in-memory file that a logger writes to, and a time zone
// set for one test.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace skiff::logging::test {

// Not a terminal, so a logger writing here uses the plain form.
class CapturedOutput {
 public:
  CapturedOutput() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  ~CapturedOutput() { ::close(fd_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  int fd() const { return fd_; }

  std::string text() const {
    struct stat st {};
    ::fstat(fd_, &st);
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

 private:
  int fd_;
};

// Sets TZ for the life of the object and restores the previous setting.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::chrono::system_clock::time_point at(std::int64_t unixSeconds, int millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(millis));
}

}  // namespace skiff::logging::test
