#pragma once

// A removable medium as it is mounted. The removable-media code finds and
// mounts them; bundle discovery and the catalog read what is on them.

#include <string>

namespace brannix {

struct RemovableMedium {
  std::string device;       // as the mount table names it, e.g. "/dev/sda1"
  std::string mount_point;  // where it is mounted now

  bool operator==(const RemovableMedium&) const = default;
};

}  // namespace brannix
