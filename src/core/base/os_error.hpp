#pragma once

#include <string>
#include <string_view>

namespace brannix {

// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int error_number);

// "{what}: {os error text}", with errno read at the call.
[[nodiscard]] std::string errno_message(std::string_view what);
[[nodiscard]] std::string errno_message(std::string_view what, int error_number);

}  // namespace brannix
