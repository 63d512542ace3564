#pragma once

// The installer state as the frontends see it: always a copy, taken from
// the Controller. Everything in it is a plain value except the bundle
// catalog and the log's lines, which copies share; a change replaces what
// it touches instead of changing it.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/board/board.hpp"
#include "core/bundle/bundle.hpp"
#include "core/bundle/open.hpp"
#include "core/catalog/catalog.hpp"
#include "core/menu/origin.hpp"
#include "core/storage/storage.hpp"
#include "core/ufs/device.hpp"
#include "core/provision/provisioning.hpp"
#include "options.hpp"

namespace brannix {

// Lines the in-state log keeps; a line added to a full log drops the oldest.
inline constexpr std::size_t log_capacity = 500;

// The in-state log: the newest log_capacity lines, oldest first. Copies
// share the lines, so a copy costs the same whatever the log holds; adding
// a line builds a new last block and a new list of blocks and changes
// nothing a copy can see, so copies taken earlier keep what they held.
class LogLines {
  static constexpr std::size_t block_lines = 32;
  struct Block {
    std::array<std::shared_ptr<const std::string>, block_lines> lines;
    std::size_t count = 0;
  };
  using Blocks = std::vector<std::shared_ptr<const Block>>;

 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    Iterator() = default;

    reference operator*() const { return *(*blocks_)[at_ / block_lines]->lines[at_ % block_lines]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }

    Iterator& operator++() { return *this += 1; }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    Iterator& operator--() { return *this -= 1; }
    Iterator operator--(int) {
      Iterator before = *this;
      --*this;
      return before;
    }
    Iterator& operator+=(difference_type n) {
      at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
      return *this;
    }
    Iterator& operator-=(difference_type n) { return *this += -n; }
    friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
    friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
    friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.at_ <=> b.at_; }

   private:
    friend class LogLines;
    Iterator(const Blocks* blocks, std::size_t at) : blocks_(blocks), at_(at) {}

    const Blocks* blocks_ = nullptr;
    std::size_t at_ = 0;  // counted from the first block's first slot
  };
  using const_iterator = Iterator;
  using iterator = Iterator;
  using value_type = std::string;
  using size_type = std::size_t;

  LogLines() = default;
  LogLines(std::initializer_list<std::string> lines);
  explicit LogLines(const std::vector<std::string>& lines);

  // Adds a line; a full log drops its oldest.
  void push_back(std::string line);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const std::string& operator[](std::size_t i) const { return begin()[static_cast<std::ptrdiff_t>(i)]; }
  [[nodiscard]] const std::string& front() const { return (*this)[0]; }
  [[nodiscard]] const std::string& back() const { return (*this)[size_ - 1]; }
  [[nodiscard]] Iterator begin() const { return {blocks_.get(), first_}; }
  [[nodiscard]] Iterator end() const { return {blocks_.get(), first_ + size_}; }

  friend bool operator==(const LogLines& a, const LogLines& b);
  friend bool operator==(const LogLines& a, const std::vector<std::string>& b);

 private:
  std::shared_ptr<const Blocks> blocks_;
  std::size_t first_ = 0;  // the oldest line's slot in the first block
  std::size_t size_ = 0;
};

static_assert(std::random_access_iterator<LogLines::Iterator>);

struct InstallerPhase {
  // In this order; Discovering, Provisioning and Installing are busy.
  enum class Kind : std::uint8_t { Discovering, Ready, Provisioning, Installing, Done, Failed };

  Kind kind = Kind::Discovering;
  std::string message;  // Failed only

  [[nodiscard]] static InstallerPhase discovering() { return {Kind::Discovering, {}}; }
  [[nodiscard]] static InstallerPhase ready() { return {Kind::Ready, {}}; }
  [[nodiscard]] static InstallerPhase provisioning() { return {Kind::Provisioning, {}}; }
  [[nodiscard]] static InstallerPhase installing() { return {Kind::Installing, {}}; }
  [[nodiscard]] static InstallerPhase done() { return {Kind::Done, {}}; }
  [[nodiscard]] static InstallerPhase failed(std::string message) { return {Kind::Failed, std::move(message)}; }

  [[nodiscard]] bool is_busy() const {
    return kind == Kind::Discovering || kind == Kind::Provisioning || kind == Kind::Installing;
  }

  friend bool operator==(const InstallerPhase&, const InstallerPhase&) = default;
};

// How far one list of the bundle catalog has been loaded.
struct LoadState {
  enum class Kind : std::uint8_t { Idle, Loading, Loaded, Failed };

  Kind kind = Kind::Idle;
  std::string message;  // Failed only

  [[nodiscard]] static LoadState idle() { return {Kind::Idle, {}}; }
  [[nodiscard]] static LoadState loading() { return {Kind::Loading, {}}; }
  [[nodiscard]] static LoadState loaded() { return {Kind::Loaded, {}}; }
  [[nodiscard]] static LoadState failed(std::string message) { return {Kind::Failed, std::move(message)}; }

  friend bool operator==(const LoadState&, const LoadState&) = default;
};

// Data a menu screen or row needs. Requests are equal when kind and
// payload are; the Controller starts each distinct one once per catalog
// query.
struct LoadRequest {
  enum class Kind : std::uint8_t {
    UpdateChannels,    // no payload
    ChannelBundles,    // a channel or bucket path
    BucketPrefix,      // a bucket prefix
    LocalBundles,      // no payload
    Bundle,            // a bundle record's source
    UbootManifest,     // a build name
    BootMenuManifest,  // a build name
    RecoveryManifest,  // a build name
    SnapshotDetails,   // a build name
  };

  Kind kind = Kind::UpdateChannels;
  std::string payload;

  [[nodiscard]] static LoadRequest update_channels() { return {Kind::UpdateChannels, {}}; }
  [[nodiscard]] static LoadRequest channel_bundles(std::string path) { return {Kind::ChannelBundles, std::move(path)}; }
  [[nodiscard]] static LoadRequest bucket_prefix(std::string prefix) { return {Kind::BucketPrefix, std::move(prefix)}; }
  [[nodiscard]] static LoadRequest local_bundles() { return {Kind::LocalBundles, {}}; }
  [[nodiscard]] static LoadRequest bundle(std::string source) { return {Kind::Bundle, std::move(source)}; }
  [[nodiscard]] static LoadRequest uboot_manifest(std::string name) { return {Kind::UbootManifest, std::move(name)}; }
  [[nodiscard]] static LoadRequest bootmenu_manifest(std::string name) {
    return {Kind::BootMenuManifest, std::move(name)};
  }
  [[nodiscard]] static LoadRequest recovery_manifest(std::string name) {
    return {Kind::RecoveryManifest, std::move(name)};
  }
  [[nodiscard]] static LoadRequest snapshot_details(std::string name) {
    return {Kind::SnapshotDetails, std::move(name)};
  }

  friend bool operator==(const LoadRequest&, const LoadRequest&) = default;
};

struct LoadRequestHash {
  [[nodiscard]] std::size_t operator()(const LoadRequest& request) const;
};

// One channel's bundles, or the names under one bucket prefix, with how far
// they are loaded.
struct ChannelListing {
  std::vector<LocalBundle> bundles;
  LoadState state;

  friend bool operator==(const ChannelListing&, const ChannelListing&) = default;
};

struct PrefixListing {
  std::vector<std::string> names;
  LoadState state;

  friend bool operator==(const PrefixListing&, const PrefixListing&) = default;
};

// The bundle sources the bundle flow browses.
struct BundleCatalog {
  std::vector<std::string> channels;  // the bucket's update channels
  LoadState channels_state;
  std::vector<LocalBundle> local_bundles;  // local paths and removable media
  LoadState local_state;
  std::unordered_map<std::string, ChannelListing> channel_bundles;  // by channel (or bucket path)
  std::unordered_map<std::string, PrefixListing> prefix_listings;   // by bucket prefix

  // Both lists empty and Idle, both maps empty.
  [[nodiscard]] static std::shared_ptr<const BundleCatalog> empty_shared();

  friend bool operator==(const BundleCatalog&, const BundleCatalog&) = default;
};

// The pending UFS confirmation question.
struct ReprovisionPrompt {
  UfsDevice device;   // what Confirm reprovisions
  std::string title;  // "Reprovision UFS?" or "Provision UFS?"
  std::vector<std::string> lines;
  std::string confirm_label = "Confirm";
  std::string cancel_label = "Cancel";

  friend bool operator==(const ReprovisionPrompt&, const ReprovisionPrompt&) = default;
};

struct InstallerState {
  BoardInfo board;
  std::vector<StorageDevice> targets;
  std::vector<UbootBuild> uboot_builds;
  std::vector<ImageBuild> bootmenu_builds;
  std::vector<ImageBuild> recovery_builds;
  std::vector<SnapshotBuild> snapshot_builds;
  std::optional<std::string> selected_target;  // a device path
  std::optional<std::string> selected_uboot;   // build names (custom flow)
  std::optional<std::string> selected_bootmenu;
  std::optional<std::string> selected_recovery;
  std::optional<std::string> selected_snapshot;
  std::vector<std::string> extra_profiles;     // beside Minimal, in the order added
  bool custom = false;                         // custom flow (catalog) rather than bundle flow
  std::optional<std::string> selected_bundle;  // a LocalBundle's source (bundle flow)
  InstallerPhase phase;
  FetchMode fetch = FetchMode::VerifyFirst;
  float progress = 0.0F;
  LogLines log;
  std::vector<std::string> device_types;
  // Shared between copies: a copy keeps the catalog it was made with, since
  // the Controller replaces rather than changes a shared one.
  std::shared_ptr<const BundleCatalog> catalog = BundleCatalog::empty_shared();
  std::optional<OpenedBundle> bundle;
  std::optional<std::string> bundle_error;  // the last failed read of the chosen bundle
  // The snapshot build (custom flow) or bundle source (bundle flow) whose
  // loaded profiles extra_profiles was chosen from: a reload of it keeps
  // the choice.
  std::optional<std::string> extra_profiles_from;
  bool dry_run = false;
  std::optional<UfsProvisioning> ufs_status;
  std::optional<ReprovisionPrompt> prompt;

  // The choices of the current flow: the opened bundle in the bundle flow,
  // the catalog entries of the selected names in the custom flow. Nothing
  // (nullptr) when they do not resolve.
  [[nodiscard]] const SnapshotBuild* snapshot_build() const;
  [[nodiscard]] const UbootBuild* uboot_build() const;
  [[nodiscard]] const ImageBuild* recovery_build() const;
  [[nodiscard]] const ImageBuild* bootmenu_build() const;
  [[nodiscard]] std::optional<ImageRef> recovery_image() const;
  [[nodiscard]] std::optional<ImageRef> bootmenu_image() const;
  [[nodiscard]] const StorageDevice* target_device() const;

  // Not busy, a target selected, and a u-boot and a snapshot build that
  // resolve, the snapshot build with a Minimal profile.
  [[nodiscard]] bool is_selection_complete() const;

  // A real install has completed: the one state a reboot may leave.
  [[nodiscard]] bool can_reboot() const { return phase.kind == InstallerPhase::Kind::Done && !dry_run; }

  // extra_profiles := every profile of the snapshot build but Minimal, in
  // the build's order; empty without a snapshot build.
  void select_all_extra_profiles();
  // extra_profiles := its entries that the snapshot build offers, in their
  // order; empty without a snapshot build.
  void keep_offered_extra_profiles();
  // The snapshot build's profiles arrived from `source` (a snapshot build
  // name or a bundle source): loaded again, the choice made from it stays
  // (filtered to what it offers now); loaded first, every extra profile
  // is chosen.
  void settle_extra_profiles(const std::string& source);

  // The bundle record of that source among the channel listings and the
  // local bundles.
  [[nodiscard]] const LocalBundle* find_bundle(std::string_view source) const;
};

}  // namespace brannix
