#include "core/formats/toml_text.hpp"

#include <fmt/format.h>

namespace brannix {

namespace {

// Walks the text as the TOML reader would split it into strings, comments
// and the rest, counting the dots of each run between separators (a key's
// parts, or a number's one point) and the depth of open brackets.
class BoundScan {
 public:
  explicit BoundScan(std::string_view text) : text_(text) {}

  std::expected<void, TomlFailure> run() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"' || c == '\'') {
        skip_string(c);
        continue;
      }
      if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n')
          step();
        continue;
      }
      if (c == '.') {
        if (++dots_ >= max_toml_key_parts)
          return failure(fmt::format("a key has more than {} parts", max_toml_key_parts));
      } else if (c == '=' || c == ',' || c == '\n') {
        dots_ = 0;
      } else if (c == '[' || c == '{') {
        dots_ = 0;
        if (++depth_ > max_toml_nesting)
          return failure(fmt::format("values are nested more than {} deep", max_toml_nesting));
      } else if (c == ']' || c == '}') {
        dots_ = 0;
        if (depth_ > 0)
          --depth_;
      }
      step();
    }
    return {};
  }

 private:
  // From an opening quote past the closing one; a basic string's escapes
  // are skipped whole. A one-line string that meets a line end ends there
  // and leaves the complaint to the reader.
  void skip_string(char quote) {
    const std::string_view triple = quote == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
    const bool multi_line = text_.substr(at_, 3) == triple;
    const std::size_t quotes = multi_line ? 3 : 1;
    for (std::size_t i = 0; i < quotes; ++i)
      step();
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (quote == '"' && c == '\\') {
        step();
        if (at_ < text_.size())
          step();
        continue;
      }
      if (!multi_line && c == '\n')
        return;
      if (c == quote && (!multi_line || text_.substr(at_, 3) == triple)) {
        for (std::size_t i = 0; i < quotes; ++i)
          step();
        return;
      }
      step();
    }
  }

  void step() {
    const char c = text_[at_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
      ++column_;  // columns count characters, not the bytes that follow a lead byte
    }
  }

  std::unexpected<TomlFailure> failure(std::string description) const {
    return std::unexpected(TomlFailure{std::move(description), position()});
  }

  toml::source_position position() const {
    return {static_cast<toml::source_index>(line_), static_cast<toml::source_index>(column_)};
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::size_t dots_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<toml::table, TomlFailure> parse_toml(std::string_view text) {
  if (text.size() > max_toml_text_size)
    return std::unexpected(TomlFailure{fmt::format("the text is larger than {} bytes", max_toml_text_size), {1, 1}});
  if (auto bounded = BoundScan(text).run(); !bounded)
    return std::unexpected(std::move(bounded.error()));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(TomlFailure{std::string(error.description()), error.source().begin});
  }
}

}  // namespace brannix
