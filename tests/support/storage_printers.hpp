/*
 * PrintTo overloads in the records' namespace, which gtest finds through argument lookup and uses
 * instead of raw bytes when an assertion on these records fails.
 */
#pragma once

// Readable failure output for the storage records.

#include <ostream>

#include "core/removable/media.hpp"
#include "core/removable/mount_table.hpp"
#include "core/removable/process_scan.hpp"
#include "core/storage/storage.hpp"

namespace brannix {

inline void PrintTo(StorageKind kind, std::ostream* out) {
  *out << kind.label();
}

inline void PrintTo(const MountEntry& entry, std::ostream* out) {
  *out << "(" << entry.device << ", " << entry.mount_point << ")";
}

inline void PrintTo(const RemovableMedium& medium, std::ostream* out) {
  *out << "(" << medium.device << ", " << medium.mount_point << ")";
}

inline void PrintTo(const PathUser& user, std::ostream* out) {
  *out << "(" << user.pid << ", " << user.name << ")";
}

}  // namespace brannix
