#pragma once

// The shared skeleton of the installed Btrfs filesystem (label, mount
// options while it is laid out, top-level subvolumes) as TOML data: built
// in, or shipped beside an image as "btrfs-layout.toml".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

class Stop;

struct Subvolume {
  std::string name;  // at the filesystem's top level
  std::optional<std::string> mountpoint;
  std::optional<std::string> compression;  // the subvolume's compression property
  std::vector<std::string> nodatacow;      // directories inside, made without copy-on-write

  friend bool operator==(const Subvolume&, const Subvolume&) = default;
};

[[nodiscard]] std::string default_layout_label();
[[nodiscard]] std::string default_mount_options();

struct Layout {
  std::string label = default_layout_label();
  std::string options = default_mount_options();
  std::vector<Subvolume> subvolume;

  // Name of the first subvolume mounted at "/boot"; "boot" without one.
  [[nodiscard]] std::string boot_subvolume() const;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// Why a name cannot be one path component (empty, "." or "..", a "/" or
// NUL inside) or, with `option_safe`, one value of a mount option list (a
// "," inside); nothing when it can. Layout subvolume names and nodatacow
// entries, and profile names, pass this before they reach a path or a
// "subvol=" option.
[[nodiscard]] std::optional<std::string_view> path_component_problem(std::string_view name, bool option_safe);

// Every subvolume name and nodatacow entry of the layout passes
// path_component_problem: "invalid subvolume name \"{}\": {}" and
// "invalid nodatacow entry \"{}\" of subvolume \"{}\": {}".
[[nodiscard]] Result<void> check_layout_names(const Layout& layout);

// "parsing btrfs layout: {}" on any error. Names that become paths and
// mount arguments later are checked: a subvolume name or nodatacow entry
// must be a single plain name (a subvolume name also without ",").
[[nodiscard]] Result<Layout> parse_layout(std::string_view text);

// The compiled-in text.
[[nodiscard]] std::string_view builtin_layout_text();
// parse_layout of the built-in text; a failure ends the process.
[[nodiscard]] Layout builtin_layout();
// The same for any compiled-in text.
[[nodiscard]] Layout compiled_in_layout(std::string_view text);

struct LoadedLayout {
  Layout layout;
  std::string source;  // "server {}", "media {}", "local {}" or "built-in default"
};

// The first override that can be read and parsed, from the origins in
// order (one try per origin label), else the built-in layout. Never fails;
// a server's read ends at the stop, when one is given.
[[nodiscard]] LoadedLayout load_btrfs_layout(std::string_view server, std::string_view board_id,
                                             const std::vector<Origin>& origins, Stop* stop = nullptr);

// Whether an archive path is one board's override
// (`brannixos/<board>/btrfs-layout.toml`), for any board.
[[nodiscard]] bool is_layout_member(std::string_view path);

// The override an archive bundle carries (`brannixos/<board>/btrfs-layout.toml`),
// read from the archive itself as its manifest is, for a run that unpacks
// nothing: never from what an earlier run unpacked. The source names the
// file the unpack into `origin` would make, as the run that unpacks shows
// it; the built-in layout when the archive has none that parses.
[[nodiscard]] LoadedLayout load_archived_btrfs_layout(const std::string& archive, std::string_view board_id,
                                                      const Origin& origin);

}  // namespace brannix
