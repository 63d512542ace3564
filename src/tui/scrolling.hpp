#pragma once

// Cursor and scroll arithmetic of the terminal frontend's lists and text
// panes, kept apart from the toolkit so it can be checked on its own.

#include <cstddef>

namespace brannix {

// The first row shown that keeps `row` in a window of `height` rows,
// moving as little as possible from `offset`.
[[nodiscard]] std::size_t offset_showing(std::size_t row, std::size_t offset, std::size_t height);

// The first row shown of `rows` rows in a window of `height` rows: never
// past the point where the last row is at the bottom.
[[nodiscard]] std::size_t clamp_offset(std::size_t offset, std::size_t rows, std::size_t height);

// The first row shown of a list of `count` rows in a window of `height`
// rows with the cursor on `row`: the cursor row stays in view, and a list
// that fits (or fits once the window grew) shows its rows from the top.
[[nodiscard]] std::size_t list_offset(std::size_t row, std::size_t offset, std::size_t count, std::size_t height);

// The first row shown when the last row sits at the bottom.
[[nodiscard]] std::size_t bottom_offset(std::size_t rows, std::size_t height);

enum class ListMove { Up, Down, PageUp, PageDown, Home, End };

// The cursor after a move in a list of `count` rows whose page is
// `page` rows; stays inside the list (0 in an empty one).
[[nodiscard]] std::size_t moved_cursor(std::size_t cursor, std::size_t count, std::size_t page, ListMove move);

}  // namespace brannix
