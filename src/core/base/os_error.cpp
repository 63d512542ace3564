#include "core/base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brannix {

std::string os_error_text(int error_number) {
  // The C library's own English text, whatever locale the process runs
  // in (strerror follows LC_MESSAGES, and the terminal keeps the board's
  // locale): the texts the installer shows are English throughout.
  if (const char* text = strerrordesc_np(error_number))
    return fmt::format("{} (os error {})", text, error_number);
  return fmt::format("Unknown error {} (os error {})", error_number, error_number);
}

std::string errno_message(std::string_view what) {
  return errno_message(what, errno);
}

std::string errno_message(std::string_view what, int error_number) {
  return fmt::format("{}: {}", what, os_error_text(error_number));
}

}  // namespace brannix
