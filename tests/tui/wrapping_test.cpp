#include "tui/wrapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brannix {
namespace {

// Two cells for the CJK ideographs, none for a combining acute accent,
// one for everything else.
std::size_t test_width(wchar_t c) {
  if (c >= 0x4E00 && c <= 0x9FFF)
    return 2;
  if (c == 0x0301)
    return 0;
  return 1;
}

TEST(WrapLine, RowsOfALineAtAWidth) {
  struct Case {
    const char* name;
    std::wstring line;
    std::size_t columns;
    std::vector<std::wstring> rows;
  };
  const std::vector<Case> cases = {
      {"fits", L"short line", 10, {L"short line"}},
      {"empty", L"", 10, {L""}},
      {"no columns", L"anything", 0, {L""}},
      // Each continuation row is indented by four cells.
      {"hard break without spaces", L"abcdefghijklmnop", 10, {L"abcdefghij", L"    klmnop"}},
      // The break takes the space after the last word that fits.
      {"before a space", L"abcd efgh ijkl", 9, {L"abcd efgh", L"    ijkl"}},
      {"after the last space", L"listing update: GET http://x/y", 20, {L"listing update: GET ", L"    http://x/y"}},
      // A space that would leave the row less than half full is not used.
      {"an early space", L"a bcdefghijkl", 10, {L"a bcdefghi", L"    jkl"}},
      // A wide character that does not fit goes to the next row whole.
      {"wide characters", L"ab日本語", 10, {L"ab日本語"}},
      {"wide characters that do not fit", L"abcd日本語x", 9, {L"abcd日本", L"    語x"}},
      {"combining marks stay with their letter", L"abcdefghi\u0301jk", 9, {L"abcdefghi\u0301", L"    jk"}},
      // A line's own indent, and the continuation's beyond it.
      {"an indented line",
       L"  found /dev/mmcblk0 — boot-capable: true",
       24,
       {L"  found /dev/mmcblk0 — ", L"      boot-capable: true"}},
      // At most half the view.
      {"a deeply indented line", L"          abcdefghij", 12, {L"          ab", L"      cdefgh", L"      ij"}},
      // Too narrow for an indent: continuation rows begin at the edge.
      {"narrow", L"abcdefghijk", 8, {L"abcdefgh", L"ijk"}},
      {"a wide character in a column of one", L"日", 1, {L"日"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_line(c.line, c.columns, test_width), c.rows);
  }
}

// Whatever the width, the rows hold the whole line: no character is lost
// on the way, and no row is wider than the view.
TEST(WrapLine, LosesNothingAtAnyWidth) {
  const std::wstring line =
      L"listing update channels: GET http://127.0.0.1:9/storage/v1/b/brannix/o?prefix=bundles%2F&delimiter=%2F: "
      L"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server 日本";
  for (std::size_t columns = 2; columns <= line.size() + 2; ++columns) {
    SCOPED_TRACE(columns);
    const auto rows = wrap_line(line, columns, test_width);
    std::wstring joined;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(cells_of(rows[i], test_width), columns);
      // The line begins with no space: its continuations are indented by
      // continuation_indent alone, at most half the view.
      const std::size_t indent =
          i == 0 || columns <= 2 * continuation_indent ? 0 : std::min(continuation_indent, columns / 2);
      ASSERT_EQ(rows[i].substr(0, indent), std::wstring(indent, L' '));
      joined += rows[i].substr(indent);
    }
    // Only the spaces the breaks took are gone.
    std::wstring without_spaces;
    for (const wchar_t c : line)
      if (c != L' ')
        without_spaces.push_back(c);
    std::erase(joined, L' ');
    EXPECT_EQ(joined, without_spaces);
  }
}

TEST(Elide, CutsWithAnEllipsisOnlyWhatDoesNotFit) {
  struct Case {
    std::wstring text;
    std::size_t columns;
    std::wstring shown;
  };
  const std::vector<Case> cases = {
      {L"Phase : ready", 20, L"Phase : ready"},
      {L"Phase : ready", 13, L"Phase : ready"},
      {L"Phase : failed: `btrfs receive`", 16, L"Phase : failed:…"},
      {L"日本語", 4, L"日…"},
      {L"abcdef", 1, L"…"},
      {L"abcdef", 0, L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(elide(c.text, c.columns, test_width), c.shown) << c.columns;
}

}  // namespace
}  // namespace brannix
