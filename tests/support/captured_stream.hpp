#pragma once

// A stdio stream whose bytes a test reads back, for code that prints to a
// FILE* it is given.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brannix::test {

class CapturedStream {
 public:
  CapturedStream() : file_(open_memstream(&data_, &size_)) {}
  ~CapturedStream() {
    if (file_)
      std::fclose(file_);
    std::free(data_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  [[nodiscard]] std::FILE* file() const { return file_; }

  // Everything written so far.
  [[nodiscard]] std::string text() const {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace brannix::test
