#include "brannix-ui/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace brannix::ui {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

Error os_error(int error_number) {
  return Error{static_cast<std::errc>(error_number), os_error_text(error_number)};
}

Error other_error(std::string text) {
  return Error{std::errc{}, std::move(text)};
}

}  // namespace brannix::ui
