/*
 * Window and cursor arithmetic on plain row counts; list_offset combines keeping the cursor
 * visible with clamping to the bottom.
 */
#include "tui/scrolling.hpp"

#include <algorithm>

namespace brannix {

std::size_t offset_showing(std::size_t row, std::size_t offset, std::size_t height) {
  // A zero-height window shows nothing, so the offset just follows the row.
  if (height == 0)
    return row;
  if (row < offset)
    return row;
  // Example: row 12, offset 0 and height 10 give 3, showing rows 3 to 12.
  if (row >= offset + height)
    return row - height + 1;
  return offset;
}

std::size_t bottom_offset(std::size_t rows, std::size_t height) {
  return rows > height ? rows - height : 0;
}

std::size_t clamp_offset(std::size_t offset, std::size_t rows, std::size_t height) {
  return std::min(offset, bottom_offset(rows, height));
}

std::size_t list_offset(std::size_t row, std::size_t offset, std::size_t count, std::size_t height) {
  return clamp_offset(offset_showing(row, offset, height), count, height);
}

std::size_t moved_cursor(std::size_t cursor, std::size_t count, std::size_t page, ListMove move) {
  if (count == 0)
    return 0;
  const std::size_t last = count - 1;
  cursor = std::min(cursor, last);
  const std::size_t step = std::max<std::size_t>(page, 1);
  switch (move) {
    case ListMove::Up:
      return cursor == 0 ? 0 : cursor - 1;
    case ListMove::Down:
      return std::min(cursor + 1, last);
    case ListMove::PageUp:
      // Comparing before subtracting or adding keeps the unsigned cursor from wrapping; for
      // example count 20, cursor 15 and page 10 land on 19.
      return cursor > step ? cursor - step : 0;
    case ListMove::PageDown:
      return last - cursor > step ? cursor + step : last;
    case ListMove::Home:
      return 0;
    case ListMove::End:
      return last;
  }
  return cursor;
}

}  // namespace brannix
