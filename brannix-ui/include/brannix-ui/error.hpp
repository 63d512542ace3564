#pragma once

// The display library's errors: what the operating system reported (its
// error kind, an errno value) and a text for people. Errors the OS did not
// report carry the kind std::errc{}.

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace brannix::ui {

struct Error {
  std::errc kind{};
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int error_number);

// An error from an errno value, with the OS's own text.
[[nodiscard]] Error os_error(int error_number);

// An error the OS did not report.
[[nodiscard]] Error other_error(std::string text);

// Either form as the error side of a Result.
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace brannix::ui
