#pragma once

// What an install put on the target: the bundle (bundle flow) or the build
// of each component (custom flow), as one compact JSON text for the
// metadata partition. Written, never read back.

#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/result.hpp"
#include "core/bundle/open.hpp"
#include "core/catalog/catalog.hpp"
#include "core/formats/json_formats.hpp"

namespace brannix {

struct InstalledBundle {
  std::string name;
  std::string version;
  std::string channel;
  BuildDetails details;  // written as "build" and "sourcestamps" inside the bundle object

  friend bool operator==(const InstalledBundle&, const InstalledBundle&) = default;
};

struct InstallRecord {
  std::string mode;  // "bundle" or "custom"
  std::optional<InstalledBundle> bundle;
  // "boot-menu", "recovery", "rootfs", "u-boot"; ordered by key.
  std::map<std::string, BuildDetails> components;

  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// The parts of the installer state a record is made of.
struct InstallRecordSource {
  bool custom = false;
  const OpenedBundle* bundle = nullptr;
  const UbootBuild* uboot = nullptr;
  const ImageBuild* bootmenu = nullptr;
  const ImageBuild* recovery = nullptr;
};

// `rootfs`: the rootfs build's details, when known. `has_bootmenu`: the
// install writes a boot-menu image; `has_recovery`: it writes a recovery
// image to a recovery unit.
[[nodiscard]] InstallRecord build_install_record(const InstallRecordSource& source,
                                                 const std::optional<BuildDetails>& rootfs, bool has_bootmenu,
                                                 bool has_recovery);

namespace detail {
template <class T>
const auto* as_pointer(const T& value) {
  if constexpr (std::is_pointer_v<T>)
    return value;
  else
    return value ? &*value : nullptr;  // std::optional
}
}  // namespace detail

// The same from a copy of the installer state: its `custom` flag, opened
// `bundle` and the chosen u-boot, boot-menu and recovery builds.
template <class State>
requires requires(const State& state) {
  state.custom;
  state.bundle;
  state.uboot_build();
  state.bootmenu_build();
  state.recovery_build();
}
[[nodiscard]] InstallRecord build_install_record(const State& state, const std::optional<BuildDetails>& rootfs,
                                                 bool has_bootmenu, bool has_recovery) {
  const auto uboot = state.uboot_build();
  const auto bootmenu = state.bootmenu_build();
  const auto recovery = state.recovery_build();
  const InstallRecordSource source{state.custom, detail::as_pointer(state.bundle), detail::as_pointer(uboot),
                                   detail::as_pointer(bootmenu), detail::as_pointer(recovery)};
  return build_install_record(source, rootfs, has_bootmenu, has_recovery);
}

// Compact JSON; "encode the install record: {}" should the writer fail.
[[nodiscard]] Result<std::string> encode_install_record(const InstallRecord& record);

}  // namespace brannix
