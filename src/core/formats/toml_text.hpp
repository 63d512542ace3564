#pragma once

// TOML documents through the TOML reader, after a look at the text for what
// the reader cannot take: it recurses once per part of a dotted key with no
// limit (a long enough key overflows the stack), and it builds a node of a
// hundred bytes or more for each value of a few bytes. The bounds lie far
// beyond any real layout or scheme.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace brannix {

inline constexpr std::size_t max_toml_text_size = 1024 * 1024;
inline constexpr std::size_t max_toml_key_parts = 64;
inline constexpr std::size_t max_toml_nesting = 32;

struct TomlFailure {
  std::string description;
  toml::source_position where;
};

// The document, or the reader's message (or the bound's) and where it is.
[[nodiscard]] std::expected<toml::table, TomlFailure> parse_toml(std::string_view text);

}  // namespace brannix
