#pragma once

// Small value types and text helpers shared by many parts: where an artifact
// comes from, one image to write, and the size and time formats of messages
// and menu texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

enum class OriginKind {
  Server,  // the image server or the bucket
  Media,   // a removable medium
  Local,   // a local path
};

struct Origin {
  OriginKind kind = OriginKind::Server;
  std::string name;  // Media: the medium's name
  std::string path;  // Media: its mount point; Local: the path

  [[nodiscard]] static Origin server() { return {}; }
  [[nodiscard]] static Origin media(std::string name, std::string mount_point) {
    return {OriginKind::Media, std::move(name), std::move(mount_point)};
  }
  [[nodiscard]] static Origin local(std::string path) { return {OriginKind::Local, {}, std::move(path)}; }

  friend bool operator==(const Origin&, const Origin&) = default;
};

// One image to write or show.
struct ImageRef {
  std::string location;               // URL or path
  std::optional<std::string> sha256;  // published digest, hexadecimal
  Origin origin;
  std::uint64_t size = 0;

  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

// "server", "media {name}" or "local".
[[nodiscard]] std::string origin_label(const Origin& origin);

// "{} B" below 1024, else one decimal place and KiB..PiB.
[[nodiscard]] std::string format_size(std::uint64_t bytes);

// "2025-01-31T14:05:09Z" -> "2025-01-31 14:05".
[[nodiscard]] std::string short_timestamp(std::string_view timestamp);

// The profile name is "minimal" in any ASCII letter case.
[[nodiscard]] bool is_minimal_profile(std::string_view profile);

// First character upper-cased by the full Unicode mapping.
[[nodiscard]] std::string capitalize(std::string_view text);

// "release-candidate" -> "Release candidate".
[[nodiscard]] std::string humanize(std::string_view text);

// "0000: 01 02 ..." one line per 16 bytes.
[[nodiscard]] std::vector<std::string> hex_dump_lines(std::string_view bytes);

// Upper case of one code point by the full mapping (up to three code points).
[[nodiscard]] std::u32string unicode_upper(char32_t code_point);

}  // namespace brannix
