/*
 * Implements the installer state's derived answers and its log storage. Each accessor resolving a
 * choice branches on custom: the custom flow looks the selected names up in the catalog build
 * lists, and the bundle flow reads the opened bundle. is_selection_complete builds on uboot_build
 * and snapshot_build. settle_extra_profiles compares the source with extra_profiles_from to decide
 * whether extra_profiles is filtered or rebuilt. LogLines::push_back builds a new block list and
 * swaps it in, so no copy taken earlier sees the change.
 */
#include "core/controller/state.hpp"

#include <algorithm>
#include <functional>

#include "core/menu/texts.hpp"

namespace brannix {

namespace {

// The chosen build of a list; none without a choice.
template <class Build>
const Build* chosen(const std::vector<Build>& builds, const std::optional<std::string>& name) {
  return name ? find_build(builds, *name) : nullptr;
}

}  // namespace

std::size_t LoadRequestHash::operator()(const LoadRequest& request) const {
  const std::size_t kind = static_cast<std::size_t>(request.kind);
  // Kind is added after scaling, so two requests with the same payload but different kinds hash to
  // neighbouring values.
  return std::hash<std::string>{}(request.payload) * 31 + kind;
}

LogLines::LogLines(std::initializer_list<std::string> lines) {
  for (const std::string& line : lines)
    push_back(line);
}

LogLines::LogLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    push_back(line);
}

void LogLines::push_back(std::string line) {
  auto blocks = std::make_shared<Blocks>();
  // A fresh list is filled from the old one rather than appended to in place, because the old list
  // may be held by copies.
  blocks->reserve((blocks_ ? blocks_->size() : 0) + 1);
  if (blocks_)
    blocks->assign(blocks_->begin(), blocks_->end());
  auto text = std::make_shared<const std::string>(std::move(line));
  // A count of zero or a full last block starts a new block; for example, first_ 0 and size_ 32
  // gives 32 % 32 == 0.
  if ((first_ + size_) % block_lines == 0) {
    auto block = std::make_shared<Block>();
    block->lines[0] = std::move(text);
    block->count = 1;
    blocks->push_back(std::move(block));
  } else {
    // The last block may be shared: it is copied, never changed.
    auto block = std::make_shared<Block>(*blocks->back());
    block->lines[block->count++] = std::move(text);
    blocks->back() = std::move(block);
  }
  // Once full, the window slides instead of growing; first_ 31 becoming 32 drops the whole first
  // block and restarts at slot 0.
  if (size_ < log_capacity) {
    ++size_;
  } else if (++first_ == block_lines) {
    blocks->erase(blocks->begin());
    first_ = 0;
  }
  blocks_ = std::move(blocks);
}

bool operator==(const LogLines& a, const LogLines& b) {
  return std::ranges::equal(a, b);
}

bool operator==(const LogLines& a, const std::vector<std::string>& b) {
  return std::ranges::equal(a, b);
}

std::shared_ptr<const BundleCatalog> BundleCatalog::empty_shared() {
  return std::make_shared<const BundleCatalog>();
}

const SnapshotBuild* InstallerState::snapshot_build() const {
  if (custom)
    return chosen(snapshot_builds, selected_snapshot);
  // In the bundle flow, a missing opened bundle means no build.
  return bundle ? &bundle->snapshot : nullptr;
}

const UbootBuild* InstallerState::uboot_build() const {
  if (custom)
    return chosen(uboot_builds, selected_uboot);
  return bundle ? &bundle->uboot : nullptr;
}

const ImageBuild* InstallerState::recovery_build() const {
  // The bundle flow has no recovery or boot menu build entries; its images come from the bundle's
  // own refs in recovery_image and bootmenu_image.
  return custom ? chosen(recovery_builds, selected_recovery) : nullptr;
}

const ImageBuild* InstallerState::bootmenu_build() const {
  return custom ? chosen(bootmenu_builds, selected_bootmenu) : nullptr;
}

std::optional<ImageRef> InstallerState::recovery_image() const {
  if (!custom)
    return bundle ? bundle->recovery : std::nullopt;
  const ImageBuild* build = recovery_build();
  return build ? build->image_ref() : std::nullopt;
}

std::optional<ImageRef> InstallerState::bootmenu_image() const {
  if (!custom)
    return bundle ? bundle->bootmenu : std::nullopt;
  // A named boot menu build that does not resolve yields nothing; it does not fall back to the
  // u-boot build's boot menu.
  if (selected_bootmenu) {
    const ImageBuild* build = bootmenu_build();
    return build ? build->image_ref() : std::nullopt;
  }
  const UbootBuild* uboot = uboot_build();
  return uboot ? uboot->bootmenu : std::nullopt;
}

const StorageDevice* InstallerState::target_device() const {
  if (!selected_target)
    return nullptr;
  const auto found = std::ranges::find(targets, *selected_target, &StorageDevice::path);
  // A selected path that is no longer among the targets resolves to nullptr.
  return found == targets.end() ? nullptr : &*found;
}

bool InstallerState::is_selection_complete() const {
  if (phase.is_busy() || !selected_target || uboot_build() == nullptr)
    return false;
  const SnapshotBuild* snapshot = snapshot_build();
  // Having Minimal is required, since extra_profiles lists only the profiles beside Minimal.
  return snapshot != nullptr && std::ranges::any_of(snapshot->profiles, [](const SnapshotProfile& profile) {
           return is_minimal_profile(profile.name);
         });
}

void InstallerState::select_all_extra_profiles() {
  std::vector<std::string> names;
  if (const SnapshotBuild* snapshot = snapshot_build()) {
    for (const SnapshotProfile& profile : snapshot->profiles)
      if (!is_minimal_profile(profile.name))
        names.push_back(profile.name);
  }
  extra_profiles = std::move(names);
}

void InstallerState::keep_offered_extra_profiles() {
  const SnapshotBuild* snapshot = snapshot_build();
  // Without a snapshot build, every entry is erased.
  std::erase_if(extra_profiles, [&](const std::string& name) {
    return snapshot == nullptr ||
           std::ranges::find(snapshot->profiles, name, &SnapshotProfile::name) == snapshot->profiles.end();
  });
}

void InstallerState::settle_extra_profiles(const std::string& source) {
  // For example, a reload from the same build "X" keeps the still-offered extras, while switching
  // to "Y" selects all of Y's extras.
  if (extra_profiles_from == source)
    keep_offered_extra_profiles();
  else
    select_all_extra_profiles();
  extra_profiles_from = source;
}

const LocalBundle* InstallerState::find_bundle(std::string_view source) const {
  // Channel listings are searched before local bundles, and the map's order decides which listing
  // wins if a source appears in several.
  for (const auto& [path, listing] : catalog->channel_bundles) {
    const auto found = std::ranges::find(listing.bundles, source, &LocalBundle::source);
    if (found != listing.bundles.end())
      return &*found;
  }
  const auto found = std::ranges::find(catalog->local_bundles, source, &LocalBundle::source);
  return found == catalog->local_bundles.end() ? nullptr : &*found;
}

}  // namespace brannix
