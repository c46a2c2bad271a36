/*
 * Wraps std::tmpfile so a test can hand a real descriptor to code under test and read back what
 * was written. The object owns the FILE handle for its whole life, and copying is deleted so that
 * no two objects close the same handle.
 */
#pragma once
// An unnamed temporary file, gone when the object goes: for calls that read
// or write an open descriptor.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::testsupport {

class ScratchFile {
 public:
  ScratchFile() : file_(std::tmpfile()) {
    if (!file_) throw std::runtime_error("scratch file: cannot create");
  }
  explicit ScratchFile(const std::string& contents) : ScratchFile() {
    // pwrite leaves the descriptor's offset at 0, so code handed fd() reads the contents from the
    // start.
    if (::pwrite(fd(), contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size())) {
      throw std::runtime_error("scratch file: cannot write");
    }
  }
  // fclose also closes the descriptor fd() returned, so no caller may keep that descriptor past
  // the object.
  ~ScratchFile() { std::fclose(file_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int fd() const { return ::fileno(file_); }

  // Reads st_size bytes with pread, looping over short reads, without moving the offset. An empty
  // file gives "". A file that shrinks while being read gets a 0 return and throws.
  std::string contents() const {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) throw std::runtime_error("scratch file: cannot stat");
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) throw std::runtime_error("scratch file: cannot read");
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace quorvel::testsupport
