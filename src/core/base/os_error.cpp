#include "core/base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brannix {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string errno_message(std::string_view what) {
  return errno_message(what, errno);
}

std::string errno_message(std::string_view what, int error_number) {
  return fmt::format("{}: {}", what, os_error_text(error_number));
}

}  // namespace brannix
