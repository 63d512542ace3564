/*
 * Checks BoardInfo::detect and two free helpers. detect reads the device tree's compatible and
 * model files and derives a compatible list, model, SoC and board id. One helper picks a board id
 * from compatible entries, and the other picks a fallback board from what is offered. Each
 * detection case builds a temporary root with proc/device-tree and writes only the files the case
 * gives. The root goes through HostPaths, so detect reads the fixture, not the host. Absent files
 * give "unknown board", "unknown" and "generic".
 */
#include "core/board/board.hpp"

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using namespace std::string_literals;

// One detection case: the raw bytes of each file, or none to leave that file out, and the four
// values detect must derive from them.
struct BoardCase {
  const char* name;
  std::optional<std::string> compatible;  // none: no file
  std::optional<std::string> model;
  std::vector<std::string> want_compatible;
  std::string want_model, want_soc, want_id;
};

// Names each parameterized case by its name field in failure output, instead of dumping its bytes.
void PrintTo(const BoardCase& c, std::ostream* os) {
  *os << c.name;
}

class BoardDetect : public testing::TestWithParam<BoardCase> {};

TEST_P(BoardDetect, FromFixtureDeviceTree) {
  const auto& c = GetParam();
  test::TempDir root;
  // The directory is made even when no file is written, so no_files covers absent files inside an
  // existing device tree; BoardDetectHost covers a root with no device tree at all.
  root.mkdir("proc/device-tree");
  if (c.compatible)
    root.write("proc/device-tree/compatible", *c.compatible);
  if (c.model)
    root.write("proc/device-tree/model", *c.model);
  const BoardInfo info = BoardInfo::detect(HostPaths(root.str()));
  EXPECT_EQ(info.compatible, c.want_compatible);
  EXPECT_EQ(info.model, c.want_model);
  EXPECT_EQ(info.soc, c.want_soc);
  EXPECT_EQ(info.id, c.want_id);
}

// The "s" literals keep the embedded NUL separators, which a plain char pointer would cut at the
// first NUL. The rows show the rules: the SoC is the first entry containing rk35 (rock4d takes its
// second entry). A trailing NUL is stripped from the model, a model of just "\0" becomes "unknown
// board", and spaces and newlines are kept. Empty pieces are dropped, a missing final NUL still
// ends the last entry, and invalid bytes become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardDetect,
    testing::Values(BoardCase{"no_files", {}, {}, {}, "unknown board", "unknown", "generic"},
                    BoardCase{"rock4d",
                              "radxa,rock-4d\0rockchip,rk3576\0"s,
                              "Radxa ROCK 4D\0"s,
                              {"radxa,rock-4d", "rockchip,rk3576"},
                              "Radxa ROCK 4D",
                              "rockchip,rk3576",
                              "rock-4d"},
                    BoardCase{"earlier_entry_wins",
                              "rockchip,rk3576-evb1-v10\0radxa,rock-4d\0"s,
                              "EVB"s,
                              {"rockchip,rk3576-evb1-v10", "radxa,rock-4d"},
                              "EVB",
                              "rockchip,rk3576-evb1-v10",
                              "evb"},
                    BoardCase{"brannix_second_revision",
                              "brannix,one-rev-f0b1c2\0rockchip,rk3576\0"s,
                              "Brannix One"s,
                              {"brannix,one-rev-f0b1c2", "rockchip,rk3576"},
                              "Brannix One",
                              "rockchip,rk3576",
                              "brannix-one"},
                    BoardCase{"brannix_unknown_revision",
                              "brannix,one-rev-ffffff\0"s,
                              {},
                              {"brannix,one-rev-ffffff"},
                              "unknown board",
                              "unknown",
                              "generic"},
                    BoardCase{"empty_pieces_dropped",
                              "\0\0a,b\0\0rk3576-x\0\0"s,
                              "\0"s,
                              {"a,b", "rk3576-x"},
                              "unknown board",
                              "rk3576-x",
                              "generic"},
                    BoardCase{"rk35_substring",
                              "vendor,board-rk3588\0"s,
                              "M"s,
                              {"vendor,board-rk3588"},
                              "M",
                              "vendor,board-rk3588",
                              "generic"},
                    BoardCase{"letter_case_matters",
                              "Radxa,Rock-4d\0"s,
                              " spaced model \n"s,
                              {"Radxa,Rock-4d"},
                              " spaced model \n",
                              "unknown",
                              "generic"},
                    BoardCase{"invalid_utf8", "x\xFFy\0"s, "m\xFE"s, {"x\uFFFDy"}, "m\uFFFD", "unknown", "generic"},
                    BoardCase{
                        "no_trailing_nul", "armsom,sige5"s, "Sige5"s, {"armsom,sige5"}, "Sige5", "unknown", "sige5"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no entries there is no id. Otherwise the first entry that maps to an id wins, so "x" is
// skipped. The id need not be the text after the comma: roc-rk3576-pc gives roc-pc.
TEST(BoardIdFromCompatible, FirstMatchingEntry) {
  EXPECT_EQ(board_id_from_compatible({}), std::nullopt);
  EXPECT_EQ(board_id_from_compatible({"x", "luckfox,omni3576", "radxa,rock-4d"}), "omni3576");
  EXPECT_EQ(board_id_from_compatible({"firefly,roc-rk3576-pc"}), "roc-pc");
  EXPECT_EQ(board_id_from_compatible({"friendlyarm,nanopi-r76s"}), "nanopi-r76s");
}

// The one fallback rule of bundles and custom builds; the catalog adds its
// own case for an empty offer on top.
TEST(FallbackBoard, OwnBoardThenBrannixOneThenGeneric) {
  struct Row {
    std::string board;
    std::vector<std::string> offered;
    std::string chosen;
  };
  // The device's own board is chosen when it is offered. brannix-one keeps itself even when
  // nothing is offered. Any other board falls to generic, whether or not generic is offered.
  const Row rows[] = {
      {"rock-4d", {"generic", "rock-4d"}, "rock-4d"},
      {"rock-4d", {"generic"}, "generic"},
      {"rock-4d", {}, "generic"},
      {"brannix-one", {"generic"}, "brannix-one"},
      {"brannix-one", {}, "brannix-one"},
      {"generic", {"brannix-one"}, "generic"},
      {"Rock-4D", {"rock-4d"}, "generic"},  // names compare exactly
  };
  for (const Row& row : rows)
    EXPECT_EQ(fallback_board(row.board, row.offered), row.chosen) << row.board;
}

// With no proc/device-tree at all, detect still returns the defaults rather than failing.
TEST(BoardDetectHost, MachineWithoutDeviceTreeIsGeneric) {
  test::TempDir empty;
  const BoardInfo info = BoardInfo::detect(HostPaths(empty.str()));
  EXPECT_EQ(info.model, "unknown board");
  EXPECT_EQ(info.soc, "unknown");
  EXPECT_EQ(info.id, "generic");
}

}  // namespace
}  // namespace brannix
