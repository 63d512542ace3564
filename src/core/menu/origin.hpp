#pragma once

// Where an artifact comes from and one image to write: values every layer
// passes around.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

  // Media and Local are read as files, the server over the network.
  // Whether an artifact or a bundle is local is decided here, never by the
  // text of its location.
  [[nodiscard]] bool is_local() const { return kind != OriginKind::Server; }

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

}  // namespace brannix
