/*
 * Parameterized tests pin down four scrolling helpers: where a window's first row must go to show
 * a row, how far a text may scroll, where a list's window goes around its cursor, and where a
 * cursor lands after a key. Each suite lists named cases whose names become the test names, and
 * each case is one call checked against the expected result.
 */
#include "tui/scrolling.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brannix {
namespace {

struct OffsetCase {
  std::string name;
  std::size_t row, offset, height, expected;
};

class OffsetShowing : public ::testing::TestWithParam<OffsetCase> {};

// Scrolls only when the row falls outside rows offset to offset+height-1; below it the row becomes
// the last shown, so 20 with height 10 gives 11.
TEST_P(OffsetShowing, KeepsTheRowInViewMovingAsLittleAsPossible) {
  const auto& c = GetParam();
  EXPECT_EQ(offset_showing(c.row, c.offset, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OffsetShowing, ::testing::Values(
  OffsetCase{"AlreadyVisible", 5, 3, 10, 3},
  OffsetCase{"AboveTheWindow", 2, 3, 10, 2},
  OffsetCase{"BelowTheWindow", 20, 3, 10, 11},
  OffsetCase{"LastRowOfTheWindow", 12, 3, 10, 3},
  OffsetCase{"FirstRowPastTheWindow", 13, 3, 10, 4},
  OffsetCase{"NoRoomAtAll", 7, 0, 0, 7}
), [](const auto& info) { return info.param.name; });

struct ClampCase {
  std::string name;
  std::size_t offset, rows, height, expected;
};

class ClampOffset : public ::testing::TestWithParam<ClampCase> {};

// The largest offset is rows minus height and never less than zero: 30 rows in a 10-row window
// give 20.
TEST_P(ClampOffset, NeverScrollsPastTheLastRow) {
  const auto& c = GetParam();
  EXPECT_EQ(clamp_offset(c.offset, c.rows, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClampOffset, ::testing::Values(
  ClampCase{"Inside", 4, 30, 10, 4},
  ClampCase{"PastTheEnd", 25, 30, 10, 20},
  ClampCase{"TextShorterThanTheWindow", 5, 3, 10, 0},
  ClampCase{"TextEmptied", 100, 0, 10, 0}
), [](const auto& info) { return info.param.name; });

struct ListCase {
  std::string name;
  std::size_t row, offset, count, height, expected;
};

class ListOffset : public ::testing::TestWithParam<ListCase> {};

// The cursor row is kept in view, and the offset is also held within the list so that rows below
// its end are not shown.
TEST_P(ListOffset, ShowsTheCursorAndUsesTheRoomThereIs) {
  const auto& c = GetParam();
  EXPECT_EQ(list_offset(c.row, c.offset, c.count, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ListOffset, ::testing::Values(
  // A list laid out one row high with the cursor on its third row, then
  // given room for all of them: its first row is at the top again.
  ListCase{"GrownWindowShowsTheTop", 2, 2, 3, 26, 0},
  ListCase{"CursorBelowTheWindow", 40, 0, 50, 10, 31},
  ListCase{"CursorAboveTheWindow", 3, 20, 50, 10, 3},
  ListCase{"ShrunkListScrollsBack", 9, 40, 12, 10, 2},
  ListCase{"OneRowWindowFollowsTheCursor", 2, 0, 3, 1, 2}
), [](const auto& info) { return info.param.name; });

struct MoveCase {
  std::string name;
  std::size_t cursor, count, page;
  ListMove move;
  std::size_t expected;
};

class MovedCursor : public ::testing::TestWithParam<MoveCase> {};

// A cursor past the list's end is first put on its last row, so 9 in a 4-row list goes Up to 2.
TEST_P(MovedCursor, StaysInsideTheList) {
  const auto& c = GetParam();
  EXPECT_EQ(moved_cursor(c.cursor, c.count, c.page, c.move), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, MovedCursor, ::testing::Values(
  MoveCase{"UpAtTheTop", 0, 5, 3, ListMove::Up, 0},
  MoveCase{"Up", 3, 5, 3, ListMove::Up, 2},
  MoveCase{"DownAtTheBottom", 4, 5, 3, ListMove::Down, 4},
  MoveCase{"Down", 1, 5, 3, ListMove::Down, 2},
  MoveCase{"PageUpPastTheTop", 2, 50, 10, ListMove::PageUp, 0},
  MoveCase{"PageUp", 25, 50, 10, ListMove::PageUp, 15},
  MoveCase{"PageDownPastTheBottom", 45, 50, 10, ListMove::PageDown, 49},
  MoveCase{"PageDown", 5, 50, 10, ListMove::PageDown, 15},
  MoveCase{"PageOfZeroMovesOne", 5, 50, 0, ListMove::PageDown, 6},
  MoveCase{"Home", 7, 50, 10, ListMove::Home, 0},
  MoveCase{"End", 7, 50, 10, ListMove::End, 49},
  MoveCase{"EmptyList", 3, 0, 10, ListMove::Down, 0},
  MoveCase{"CursorPastAShrunkList", 9, 4, 10, ListMove::Up, 2}
), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
