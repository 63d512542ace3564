#pragma once

// Failures are values: a fallible operation returns its result or a text
// that names what failed, with the cause after ": ".

#include <expected>
#include <string>
#include <utility>

namespace brannix {

template <class T>
using Result = std::expected<T, std::string>;

// The error side of a Result: `return fail("open {}: {}", ...)` reads best
// with fmt; this is the plain form.
[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace brannix

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define TRY(expr)                                                              \
  ({                                                                           \
    auto try_result_ = (expr);                                                 \
    if (!try_result_) [[unlikely]]                                             \
      return ::std::unexpected<::std::string>(std::move(try_result_).error()); \
    std::move(try_result_).value();                                            \
  })

// TRY_VOID(expr): the same for Result<void>.
#define TRY_VOID(expr)                                                         \
  do {                                                                         \
    auto try_result_ = (expr);                                                 \
    if (!try_result_) [[unlikely]]                                             \
      return ::std::unexpected<::std::string>(std::move(try_result_).error()); \
  } while (0)
