/*
 * Builds an InstallRecord from the installer's state and writes it as compact JSON by hand.
 * build_install_record fills the bundle in bundle mode or the component builds in custom mode.
 * encode_install_record then writes the mode, the bundle object and the components object, and
 * details_members lets a bundle's build details sit in the same object as its name, version and
 * channel.
 */
#include "core/record/install_record.hpp"

#include <fmt/format.h>

namespace brannix {
namespace {

// "{"build":...,"sourcestamps":[...]}" without its braces, to splice into
// another object.
std::string details_members(const BuildDetails& details) {
  // Takes off the first and last characters, the object's braces: "{\"build\":…}" becomes
  // "\"build\":…".
  const std::string whole = encode_build_details(details);
  return whole.substr(1, whole.size() - 2);
}

}  // namespace

InstallRecord build_install_record(const InstallRecordSource& source, const std::optional<BuildDetails>& rootfs,
                                   bool has_bootmenu, bool has_recovery) {
  InstallRecord record;
  record.mode = source.custom ? "custom" : "bundle";
  // Bundle mode never fills components; with no opened bundle the record holds only its mode, and
  // a snapshot without details gives default BuildDetails.
  if (!source.custom) {
    if (source.bundle) {
      const OpenedBundle& opened = *source.bundle;
      record.bundle = InstalledBundle{opened.name, opened.version, opened.channel,
                                      opened.snapshot.details.value_or(BuildDetails{})};
    }
    return record;
  }
  // Each component is added only when its build details are known; boot-menu and recovery also
  // need their flags.
  if (source.uboot && source.uboot->details)
    record.components.emplace("u-boot", *source.uboot->details);
  if (rootfs)
    record.components.emplace("rootfs", *rootfs);
  if (has_bootmenu && source.bootmenu && source.bootmenu->details)
    record.components.emplace("boot-menu", *source.bootmenu->details);
  if (has_recovery && source.recovery && source.recovery->details)
    record.components.emplace("recovery", *source.recovery->details);
  return record;
}

Result<std::string> encode_install_record(const InstallRecord& record) {
  std::string out = fmt::format("{{\"mode\":{}", json_quote(record.mode));
  if (record.bundle) {
    const InstalledBundle& bundle = *record.bundle;
    out += ",\"bundle\":{";
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"name", bundle.name},
                                     {"version", bundle.version},
                                     {"channel", bundle.channel}}) {
      // Empty fields are left out; each kept pair ends in a comma, which the details members
      // follow.
      if (value.empty())
        continue;
      out += fmt::format("{}:{},", json_quote(key), json_quote(value));
    }
    out += details_members(bundle.details);
    out += '}';
  }
  if (!record.components.empty()) {
    out += ",\"components\":{";
    bool first = true;
    // The map iterates by key, so components come out as boot-menu, recovery, rootfs, u-boot.
    for (const auto& [key, details] : record.components) {
      if (!first)
        out += ',';
      first = false;
      out += fmt::format("{}:{}", json_quote(key), encode_build_details(details));
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace brannix
