#pragma once
// The process's standard error, sent to a file while a StderrFile lives, so
// that a test can wait for a line the code under test writes in its own time
// (testing::internal::CaptureStderr can only be read once, at its end).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::testsupport {

class StderrFile {
 public:
  StderrFile() {
    std::string tmpl = ::testing::TempDir() + "quorvel-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl.data());
    ::unlink(tmpl.c_str());
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  // All written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace quorvel::testsupport
