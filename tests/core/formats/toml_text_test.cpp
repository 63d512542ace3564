/*
 * Checks the limits parse_toml puts on a key's number of dotted parts, on value nesting and on
 * document size, and which dots do not count toward the part limit. Failures are rendered as
 * "line:column: description", so one table fixes both the message and where it is reported.
 */
#include "core/formats/toml_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace brannix {
namespace {

// Formats a failure as "line:column: description" and a success as "ok", so expected outcomes in
// the table are plain strings.
std::string outcome(std::string_view text) {
  const auto parsed = parse_toml(text);
  if (parsed)
    return "ok";
  return fmt::format("{}:{}: {}", parsed.error().where.line, parsed.error().where.column, parsed.error().description);
}

// Gives "k.k.k" for 3 parts: 2·parts − 1 characters, with the dot after part i at column 2i. A key
// one part too long is therefore reported at its max-th dot, column 2·max.
std::string key_of(std::size_t parts) {
  std::string key = "k";
  for (std::size_t i = 1; i < parts; ++i)
    key += ".k";
  return key;
}

// "v = " is four characters, so the bracket that goes one level too deep, number max + 1, sits at
// column max + 5.
std::string nested(std::size_t depth) {
  return "v = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
}

TEST(TomlText, BoundsKeyPartsNestingAndSize) {
  const std::string too_many_parts = fmt::format("a key has more than {} parts", max_toml_key_parts);
  const std::string too_deep = fmt::format("values are nested more than {} deep", max_toml_nesting);
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"longest key", key_of(max_toml_key_parts) + " = 1\n", "ok"},
      {"key one part too long", key_of(max_toml_key_parts + 1) + " = 1\n",
       fmt::format("1:{}: {}", 2 * max_toml_key_parts, too_many_parts)},
      {"the crashing key", "x = 1\n" + key_of(50000) + " = 1\n",
       fmt::format("2:{}: {}", 2 * max_toml_key_parts, too_many_parts)},
      {"in a table header", "[" + key_of(max_toml_key_parts + 1) + "]\n",
       fmt::format("1:{}: {}", 2 * max_toml_key_parts + 1, too_many_parts)},
      {"in an inline table", "t = { " + key_of(max_toml_key_parts + 1) + " = 1 }\n",
       fmt::format("1:{}: {}", 2 * max_toml_key_parts + 6, too_many_parts)},
      {"quoted parts", "\"é\"" + std::string(max_toml_key_parts, '.') + "\n",
       fmt::format("1:{}: {}", max_toml_key_parts + 3, too_many_parts)},
      // Dots inside strings and comments, and the points of many numbers,
      // are not parts of a key.
      {"dots in texts", "a = \"" + std::string(500, '.') + "\"\nb = '" + std::string(500, '.') + "'\n", "ok"},
      {"dots in multi-line texts",
       "a = \"\"\"\n" + std::string(500, '.') + "\\\"\"\"\n\"\"\"\nb = '''\n" + std::string(500, '.') + "\n'''\n",
       "ok"},
      {"escaped quote", "a = \"\\\"" + std::string(500, '.') + "\"\n", "ok"},
      {"dots in a comment", "# " + std::string(500, '.') + "\na = 1\n", "ok"},
      {"many numbers",
       "a = [" +
           [] {
             // Two hundred numbers of the form "1.5" add two hundred decimal points; none of them
             // may count as a key part.
             std::string list;
             for (int i = 0; i < 200; ++i)
               list += "1.5, ";
             return list;
           }() +
           "2.5]\n",
       "ok"},
      {"deepest nesting", nested(max_toml_nesting), "ok"},
      {"one level deeper", nested(max_toml_nesting + 1), fmt::format("1:{}: {}", max_toml_nesting + 5, too_deep)},
      {"the reader's own limit is never reached", nested(100000),
       fmt::format("1:{}: {}", max_toml_nesting + 5, too_deep)},
      {"largest text", "a = \"" + std::string(max_toml_text_size - 7, 'x') + "\"\n", "ok"},
      {"text one byte too large", "a = \"" + std::string(max_toml_text_size - 6, 'x') + "\"\n",
       fmt::format("1:1: the text is larger than {} bytes", max_toml_text_size)},
      {"the reader's messages pass through", "a = \n", "1:5: "},
  };
  // An expected outcome ending in ": " holds only the position. The description belongs to the
  // underlying reader, so the test requires that prefix plus some text after it. For the size
  // rows, 5 + (max − 7) + 2 makes the whole document exactly max_toml_text_size bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(c.text);
    if (c.outcome.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.outcome) && got.size() > c.outcome.size()) << got;
    else
      EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace brannix
