#include "tui/wrapping.hpp"

#include <algorithm>

namespace brannix {

namespace {

// The end of the longest run from `begin` that fits in `columns` cells
// (combining marks after the last character that fits go with it).
std::size_t fitting_end(std::wstring_view text, std::size_t begin, std::size_t columns, CellWidth width) {
  std::size_t used = 0;
  std::size_t end = begin;
  for (; end < text.size(); ++end) {
    const std::size_t cells = width(text[end]);
    if (used + cells > columns)
      break;
    used += cells;
  }
  return end;
}

}  // namespace

std::size_t cells_of(std::wstring_view text, CellWidth width) {
  std::size_t cells = 0;
  for (const wchar_t c : text)
    cells += width(c);
  return cells;
}

std::vector<std::wstring> wrap_line(std::wstring_view line, std::size_t columns, CellWidth width) {
  if (columns == 0 || cells_of(line, width) <= columns)
    return {std::wstring(columns == 0 ? std::wstring_view() : line)};
  const std::size_t own = std::min(line.find_first_not_of(L' '), line.size());
  const std::size_t indent = columns > 2 * continuation_indent ? std::min(own + continuation_indent, columns / 2) : 0;
  std::vector<std::wstring> rows;
  std::size_t begin = 0;
  while (begin < line.size()) {
    const bool first = rows.empty();
    const std::size_t room = first ? columns : columns - indent;
    std::size_t end = fitting_end(line, begin, room, width);
    std::size_t next = end;
    if (end == line.size()) {
      // The rest fits.
    } else if (end == begin) {
      // A character wider than the row: it goes on a row of its own.
      next = end = begin + 1;
    } else if (line[end] == L' ') {
      // The row ends just before a space, which the break takes.
      next = end + 1;
    } else if (const std::size_t space = line.rfind(L' ', end - 1);
               space != std::wstring_view::npos && space > std::max(begin, own) &&
               2 * cells_of(line.substr(begin, space + 1 - begin), width) >= room) {
      next = end = space + 1;
    }
    std::wstring row(first ? 0 : indent, L' ');
    row.append(line.substr(begin, end - begin));
    rows.push_back(std::move(row));
    begin = next;
  }
  return rows;
}

std::wstring elide(std::wstring_view text, std::size_t columns, CellWidth width) {
  if (cells_of(text, width) <= columns)
    return std::wstring(text);
  if (columns == 0)
    return {};
  std::wstring cut(text.substr(0, fitting_end(text, 0, columns - 1, width)));
  cut.push_back(L'…');
  return cut;
}

}  // namespace brannix
