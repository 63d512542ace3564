#pragma once

// Small text tests on names that come from the kernel.

#include <string_view>

namespace brannix::ui {

// Well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace brannix::ui
