#include "brannix-ui/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace brannix::ui {

std::string os_error_text(int error_number) {
  // The C library's own English text, whatever locale the process runs
  // in (strerror follows LC_MESSAGES, and the terminal keeps the board's
  // locale): the texts the installer shows are English throughout.
  if (const char* text = strerrordesc_np(error_number))
    return fmt::format("{} (os error {})", text, error_number);
  return fmt::format("Unknown error {} (os error {})", error_number, error_number);
}

Error os_error(int error_number) {
  return Error{static_cast<std::errc>(error_number), os_error_text(error_number)};
}

Error other_error(std::string text) {
  return Error{std::errc{}, std::move(text)};
}

}  // namespace brannix::ui
