#pragma once

// How a text longer than its view is laid out on the terminal: a line of a
// log or a dialog wraps onto indented continuation rows, so that a new line
// is still told from a wrapped one; a one-line field is cut with "…". Both
// count terminal cells with the width function they are given (the
// toolkit's in the views), so that they can be checked without it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

// The cells a character takes on the terminal: 0 (a combining mark), 1 or 2.
using CellWidth = std::size_t (*)(wchar_t);

// Cells a continuation row is indented by, beyond the line's own indent:
// more than the two that the log's and the dialogs' own sub-lines take.
inline constexpr std::size_t continuation_indent = 4;

// The rows of one line in a view `columns` cells wide: the line itself
// when it fits, else a first row and continuation rows. A continuation
// row begins with as many spaces as the line begins with plus
// continuation_indent, at most half the view (on a view of no more than
// twice continuation_indent, without any). A row breaks after its last
// space when that leaves it at least half full, else after the last
// character that fits. One empty row for an empty line or a view of no
// columns.
[[nodiscard]] std::vector<std::wstring> wrap_line(std::wstring_view line, std::size_t columns, CellWidth width);

// The text when it fits in `columns` cells, else as much of it as fits
// in one cell less, followed by "…".
[[nodiscard]] std::wstring elide(std::wstring_view text, std::size_t columns, CellWidth width);

// The cells the text takes.
[[nodiscard]] std::size_t cells_of(std::wstring_view text, CellWidth width);

}  // namespace brannix
