#pragma once

// The board the installer runs on, identified once at start-up from the
// device tree. Identification never fails: an unknown board is "generic".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

class HostPaths;

struct BoardInfo {
  std::vector<std::string> compatible;  // device-tree order, most specific first
  std::string model;                    // or "unknown board"
  std::string soc;                      // first RK35 / Rockchip entry, or "unknown"
  std::string id;                       // board table id, or "generic"

  // Reads /proc/device-tree through the process-wide host paths.
  [[nodiscard]] static BoardInfo detect();
  [[nodiscard]] static BoardInfo detect(const HostPaths& paths);

  friend bool operator==(const BoardInfo&, const BoardInfo&) = default;
};

// The board id of the first compatible entry that has a table row.
[[nodiscard]] std::optional<std::string> board_id_from_compatible(const std::vector<std::string>& compatible);

// Whose images a board takes from those `offered`: its own when offered;
// otherwise "brannix-one" for that board (the maker's own board never falls
// back to another's images), else "generic".
[[nodiscard]] std::string fallback_board(std::string_view board_id, const std::vector<std::string>& offered);

}  // namespace brannix
