/*
 * Turns btrfs-layout.toml text into a Layout and picks which override to use. parse_layout runs
 * the TOML parser, then layout_from walks the root table, taking label, options and each subvolume
 * entry, which may be a table or a positional array. Every subvolume name and nodatacow entry is
 * checked by path_component_problem as it is read, and unknown keys are skipped at both levels.
 * load_btrfs_layout and load_archived_btrfs_layout try overrides from the server, media, local
 * paths or an archive, and fall back to the built-in layout on any read or parse failure, so
 * neither returns an error.
 */
#include "core/layout/layout.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/archive/archive.hpp"
#include "core/base/fd.hpp"
#include "core/base/invariant.hpp"
#include "core/base/text.hpp"
#include "core/formats/toml_text.hpp"
#include "core/fetch/fetch.hpp"

namespace brannix {

namespace {

std::string position(const toml::node& node) {
  const auto& begin = node.source().begin;
  return fmt::format(" at line {} column {}", begin.line, begin.column);
}

// What a value is, as the messages name it.
std::string unexpected(const toml::node& node) {
  // Every node type not listed, the date and time kinds included, is reported as "datetime".
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

// Example: the integer 5 where a string belongs gives "invalid type: integer `5`, expected a
// string at line …".
std::string invalid_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", unexpected(node), expected, position(node));
}

Result<std::string> as_text(const toml::node& node) {
  if (const auto* s = node.as_string())
    return s->get();
  return fail(invalid_type(node, "a string"));
}

// A node that is not an array fails before any element is read; otherwise the first element that
// is not a string ends the whole read.
Result<std::vector<std::string>> as_texts(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array)
    return fail(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *array)
    out.push_back(TRY(as_text(item)));
  return out;
}

// Keys other than the four fields are ignored and only name is required, so a table with just name
// gives a Subvolume with no mountpoint, no compression and no nodatacow entries.
Result<Subvolume> subvolume_from_table(const toml::table& table) {
  Subvolume out;
  bool have_name = false;
  for (const auto& [key, value] : table) {
    const std::string_view k = key.str();
    if (k == "name") {
      out.name = TRY(as_text(value));
      have_name = true;
    } else if (k == "mountpoint") {
      out.mountpoint = TRY(as_text(value));
    } else if (k == "compression") {
      out.compression = TRY(as_text(value));
    } else if (k == "nodatacow") {
      out.nodatacow = TRY(as_texts(value));
    }
  }
  if (!have_name)
    return fail(fmt::format("missing field `name`{}", position(table)));
  return out;
}

// The positional form [name, mountpoint, compression, nodatacow], where trailing fields may be
// left off. An empty array or one of five or more elements fails; for example ["@home", "/home"]
// sets name and mountpoint only.
Result<Subvolume> subvolume_from_array(const toml::array& array) {
  constexpr std::size_t fields = 4;
  if (array.empty() || array.size() > fields)
    return fail(
        fmt::format("invalid length {}, expected struct Subvolume with 4 elements{}", array.size(), position(array)));
  Subvolume out;
  out.name = TRY(as_text(array[0]));
  if (array.size() > 1)
    out.mountpoint = TRY(as_text(array[1]));
  if (array.size() > 2)
    out.compression = TRY(as_text(array[2]));
  if (array.size() > 3)
    out.nodatacow = TRY(as_texts(array[3]));
  return out;
}

Result<Subvolume> subvolume_from(const toml::node& node) {
  Subvolume out;
  if (const auto* table = node.as_table())
    out = TRY(subvolume_from_table(*table));
  else if (const auto* array = node.as_array())
    out = TRY(subvolume_from_array(*array));
  else
    return fail(invalid_type(node, "struct Subvolume"));
  // The names are checked after either form is read, so table and array entries get the same
  // errors. The subvolume name must also have no comma, since it later goes into a mount option
  // list, while nodatacow entries may contain one.
  if (const auto why = path_component_problem(out.name, true))
    return fail(
        fmt::format("invalid subvolume name \"{}\": {}{}", replace_control_chars(out.name), *why, position(node)));
  for (const auto& directory : out.nodatacow)
    if (const auto why = path_component_problem(directory, false))
      return fail(fmt::format("invalid nodatacow entry \"{}\" of subvolume \"{}\": {}{}",
                              replace_control_chars(directory), replace_control_chars(out.name), *why, position(node)));
  return out;
}

// Keys other than label, options and subvolume are ignored. Label and options keep their defaults
// when absent, so an empty document gives the default label and options with no subvolumes.
Result<Layout> layout_from(const toml::table& root) {
  Layout out;
  for (const auto& [key, value] : root) {
    const std::string_view k = key.str();
    if (k == "label") {
      out.label = TRY(as_text(value));
    } else if (k == "options") {
      out.options = TRY(as_text(value));
    } else if (k == "subvolume") {
      const auto* array = value.as_array();
      if (!array)
        return fail(invalid_type(value, "a sequence"));
      for (const auto& item : *array)
        out.subvolume.push_back(TRY(subvolume_from(item)));
    }
  }
  return out;
}

// Strips every trailing slash: "/mnt/usb//" becomes "/mnt/usb" and a lone "/" becomes the empty
// string, which still joins to an absolute path below.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.ends_with('/'))
    text.remove_suffix(1);
  return std::string(text);
}

// A file of the local file system as UTF-8 text, bounded like any document.
// Only a regular file: a FIFO or a device in its place would block or
// never end.
Result<std::string> read_local_text(const std::string& path) {
  const Fd file = TRY(open_regular_file(path, path));
  std::string bytes = TRY(read_file(file.get(), path, max_document_size));
  // Text that is not valid UTF-8 is rejected, and the message names the byte offset of the first
  // bad sequence.
  if (const auto bad = invalid_utf8_offset(bytes))
    return fail(fmt::format("decode {}: invalid UTF-8 at byte {}", path, *bad));
  return bytes;
}

}  // namespace

// The checks run in order and the first problem found is the one reported. For example ".." gives
// "it is not a plain name", and "a,b" passes unless option_safe is set.
std::optional<std::string_view> path_component_problem(std::string_view name, bool option_safe) {
  if (name.empty())
    return "it is empty";
  if (name == "." || name == "..")
    return "it is not a plain name";
  if (name.find('/') != std::string_view::npos)
    return "it contains \"/\"";
  // A string_view can hold a NUL, while a C path would end there, so the name would not mean what
  // it says.
  if (name.find('\0') != std::string_view::npos)
    return "it contains a NUL character";
  if (option_safe && name.find(',') != std::string_view::npos)
    return "it contains \",\"";
  return std::nullopt;
}

// The same checks as subvolume_from, but without source positions; the first failing name ends the
// check.
Result<void> check_layout_names(const Layout& layout) {
  for (const auto& subvolume : layout.subvolume) {
    if (const auto why = path_component_problem(subvolume.name, true))
      return fail(fmt::format("invalid subvolume name \"{}\": {}", replace_control_chars(subvolume.name), *why));
    for (const auto& directory : subvolume.nodatacow)
      if (const auto why = path_component_problem(directory, false))
        return fail(fmt::format("invalid nodatacow entry \"{}\" of subvolume \"{}\": {}",
                                replace_control_chars(directory), replace_control_chars(subvolume.name), *why));
  }
  return {};
}

std::string default_layout_label() {
  return "brannixos";
}

std::string default_mount_options() {
  return "compress=zstd,noatime,ssd,discard=async";
}

// Falls back to "boot", the name the built-in layout gives /boot, so a layout without a /boot
// entry still names a boot subvolume.
std::string Layout::boot_subvolume() const {
  for (const auto& s : subvolume)
    if (s.mountpoint == "/boot")
      return s.name;
  return "boot";
}

// Two kinds of failure: a TOML syntax error, reported with the parser's position, and a structure
// or name error from layout_from, which already carries its own position text.
Result<Layout> parse_layout(std::string_view text) {
  const auto root = parse_toml(text);
  if (!root)
    return fail(fmt::format("parsing btrfs layout: {} at line {} column {}", root.error().description,
                            root.error().where.line, root.error().where.column));
  auto layout = layout_from(*root);
  if (!layout)
    return fail(fmt::format("parsing btrfs layout: {}", layout.error()));
  return layout;
}

// Compiled-in text has no other layout to fall back on, so a parse failure ends the process
// instead of returning an error.
Layout compiled_in_layout(std::string_view text) {
  auto layout = parse_layout(text);
  if (!layout)
    die(fmt::format("built-in btrfs layout must be valid: {}", layout.error()));
  return std::move(*layout);
}

Layout builtin_layout() {
  return compiled_in_layout(builtin_layout_text());
}

namespace {

// For example, board "b1" gives "brannixos/b1/btrfs-layout.toml". The same relative path is used
// under a mount point and inside an archive.
std::string layout_member(std::string_view board_id) {
  return fmt::format("brannixos/{}/btrfs-layout.toml", board_id);
}

std::string local_layout_path(const Origin& origin, std::string_view board_id) {
  return fmt::format("{}/{}", without_trailing_slashes(origin.path), layout_member(board_id));
}

}  // namespace

// Accepts exactly one non-empty board component. The length check rules out an empty board, the
// slash check rules out nested paths, and rebuilding the member confirms the match;
// "brannixos/x/y/btrfs-layout.toml" fails.
bool is_layout_member(std::string_view path) {
  constexpr std::string_view head = "brannixos/";
  constexpr std::string_view tail = "/btrfs-layout.toml";
  if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail))
    return false;
  const std::string_view board = path.substr(head.size(), path.size() - head.size() - tail.size());
  return board.find('/') == std::string_view::npos && layout_member(board) == path;
}

LoadedLayout load_btrfs_layout(std::string_view server, std::string_view board_id, const std::vector<Origin>& origins,
                               Stop* stop) {
  std::set<std::string> tried;
  for (const auto& origin : origins) {
    // Each origin label is tried once. Two Local origins both label as "local", so only the first
    // one's path is read, even if their paths differ.
    if (!tried.insert(origin_label(origin)).second)
      continue;
    // Starts as a failure, so the text counts as read only once a branch below has set it.
    Result<std::string> text = fail("");
    std::string source;
    switch (origin.kind) {
      case OriginKind::Server: {
        const std::string location =
            fmt::format("{}/boards/{}/btrfs-layout.toml", without_trailing_slashes(server), board_id);
        // Only the server read gets the stop, so a requested stop can end a slow download; local
        // reads take no stop.
        text = read_location_text(location, {.stop = stop});
        source = fmt::format("server {}", location);
        break;
      }
      case OriginKind::Media:
      case OriginKind::Local: {
        const std::string path = local_layout_path(origin, board_id);
        text = read_local_text(path);
        source = fmt::format("{} {}", origin.kind == OriginKind::Media ? "media" : "local", path);
        break;
      }
    }
    // A read failure, like a parse failure below, moves on to the next origin without reporting
    // anything.
    if (!text)
      continue;
    // A broken override behaves like a missing one.
    if (auto layout = parse_layout(*text))
      return {std::move(*layout), std::move(source)};
  }
  // Reached when no origin gives a layout that parses, including when the origins list is empty.
  return {builtin_layout(), "built-in default"};
}

// Reads the override straight from the archive. A failed read and a missing member both fall back,
// and only text that was found is parsed.
LoadedLayout load_archived_btrfs_layout(const std::string& archive, std::string_view board_id, const Origin& origin) {
  // A broken or unreadable override behaves like a missing one, as in the
  // directory the archive unpacks to.
  if (auto text = read_archive_text(archive, layout_member(board_id)); text && *text)
    if (auto layout = parse_layout(**text))
      return {std::move(*layout), fmt::format("{} {}", origin.kind == OriginKind::Media ? "media" : "local",
                                              local_layout_path(origin, board_id))};
  return {builtin_layout(), "built-in default"};
}

}  // namespace brannix
