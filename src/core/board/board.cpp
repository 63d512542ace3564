/*
 * Identifies the board from the device tree's compatible and model properties, read below the root
 * that HostPaths maps. detect reads the NUL-separated compatible list and the model. It picks the
 * SoC entry and maps the list to a board id through the table. A missing or unreadable property
 * leaves the defaults ("unknown board", "unknown", "generic"). fallback_board later chooses whose
 * images a detected id takes.
 */
#include "core/board/board.hpp"

#include <algorithm>

#include <string_view>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/text.hpp"

namespace brannix {

namespace {

struct BoardRow {
  std::string_view compatible;
  std::string_view id;
};

// The two Brannix One rows are two hardware revisions of one device.
constexpr BoardRow board_table[] = {
    {"brannix,one-rev-f0b0c1", "brannix-one"},
    {"brannix,one-rev-f0b1c2", "brannix-one"},
    {"friendlyarm,nanopi-m5", "nanopi-m5"},
    {"friendlyarm,nanopi-r76s", "nanopi-r76s"},
    {"luckfox,omni3576", "omni3576"},
    {"firefly,roc-rk3576-pc", "roc-pc"},
    {"radxa,rock-4d", "rock-4d"},
    {"armsom,sige5", "sige5"},
    {"rockchip,rk3576-evb1-v10", "evb"},
};

constexpr std::string_view device_tree_root = "/proc/device-tree";
// Device-tree properties are small; this only bounds a corrupt one.
constexpr std::size_t property_limit = 1 << 20;

// Empty pieces from consecutive or trailing NULs are dropped: "a\0b\0" gives {"a", "b"}. Each
// piece is decoded lossily, so entries are valid UTF-8.
std::vector<std::string> split_at_nul(std::string_view bytes) {
  std::vector<std::string> entries;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    if (!piece.empty())
      entries.push_back(from_utf8_lossy(piece));
    if (nul == std::string_view::npos)
      break;
    bytes.remove_prefix(nul + 1);
  }
  return entries;
}

}  // namespace

std::optional<std::string> board_id_from_compatible(const std::vector<std::string>& compatible) {
  // The outer loop runs over the entries, so the device tree's order decides and not the table's:
  // the first entry that has a row wins.
  for (const auto& entry : compatible)
    for (const auto& row : board_table)
      if (entry == row.compatible)
        return std::string(row.id);
  return std::nullopt;
}

BoardInfo BoardInfo::detect() {
  return detect(host_paths());
}

BoardInfo BoardInfo::detect(const HostPaths& paths) {
  BoardInfo info;
  const std::string root = paths.real(device_tree_root);

  // A read that fails leaves `compatible` empty, so soc stays "unknown" and id becomes "generic".
  if (auto bytes = read_file(root + "/compatible", "compatible", property_limit))
    info.compatible = split_at_nul(*bytes);

  if (auto bytes = read_file(root + "/model", "model", property_limit)) {
    std::string_view text = *bytes;
    // The model is NUL-terminated; only the text before the first NUL is kept.
    text = text.substr(0, text.find('\0'));
    info.model = from_utf8_lossy(text);
  }
  if (info.model.empty())
    info.model = "unknown board";

  info.soc = "unknown";
  for (const auto& entry : info.compatible) {
    // A substring test in device-tree order: the first entry containing either word becomes the
    // SoC, even when it is a board entry rather than a chip entry.
    if (entry.find("rk35") != std::string::npos || entry.find("rockchip") != std::string::npos) {
      info.soc = entry;
      break;
    }
  }

  info.id = board_id_from_compatible(info.compatible).value_or("generic");
  return info;
}

std::string fallback_board(std::string_view board_id, const std::vector<std::string>& offered) {
  // An exact match of the id among the offered names.
  if (std::find(offered.begin(), offered.end(), board_id) != offered.end())
    return std::string(board_id);
  if (board_id == "brannix-one")
    return "brannix-one";
  return "generic";
}

}  // namespace brannix
