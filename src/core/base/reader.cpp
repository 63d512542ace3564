/*
 * Reads a plain file through read(2), retrying after interruptions, and opens it only as a regular
 * file.
 */
#include "core/base/reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/base/os_error.hpp"

namespace brannix {

Result<std::size_t> FileReader::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    // Any other error ends the read with the system's error text.
    if (errno != EINTR)
      return fail(os_error_text(errno));
  }
}

Result<ReaderBox> open_file(const std::string& path) {
  Fd fd = TRY(open_regular_file(path, path));
  return std::make_unique<FileReader>(std::move(fd));
}

}  // namespace brannix
