#pragma once

// The menu both frontends show, frontend-neutral: a state copy becomes the
// screen to draw (a ScreenView of MenuItems), each frontend keeps its own
// navigation stack, and an activated row becomes a selection or an
// operation on the Controller plus what the stack should do. Views are
// built afresh from every state copy and never cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/controller/state.hpp"
#include "core/ufs/device.hpp"
#include "options.hpp"

namespace brannix {

class Controller;

struct MenuScreen {
  // In this order.
  enum class Kind : std::uint8_t {
    Main,
    Source,
    ChannelBundles,  // path: a channel, or a bucket path of three or more parts
    BucketPrefix,    // path: a bucket prefix
    LocalBundles,
    Custom,
    UbootBuilds,
    BootMenuBuilds,
    RecoveryBuilds,
    SnapshotBuilds,
    TargetDevice,
    Profiles,
    Fetch,
  };

  Kind kind = Kind::Main;
  std::string path;  // ChannelBundles and BucketPrefix only

  [[nodiscard]] static MenuScreen channel_bundles(std::string path) { return {Kind::ChannelBundles, std::move(path)}; }
  [[nodiscard]] static MenuScreen bucket_prefix(std::string path) { return {Kind::BucketPrefix, std::move(path)}; }

  friend bool operator==(const MenuScreen&, const MenuScreen&) = default;
};

// What activating a row asks of the navigation stack.
struct NavOutcome {
  enum class Kind : std::uint8_t { Stay, Push, Back, Home };

  Kind kind = Kind::Stay;
  MenuScreen screen;  // Push only

  [[nodiscard]] static NavOutcome stay() { return {}; }
  [[nodiscard]] static NavOutcome push(MenuScreen screen) { return {Kind::Push, std::move(screen)}; }
  [[nodiscard]] static NavOutcome back() { return {Kind::Back, {}}; }
  [[nodiscard]] static NavOutcome home() { return {Kind::Home, {}}; }

  friend bool operator==(const NavOutcome&, const NavOutcome&) = default;
};

struct NavEntry {
  MenuScreen screen;
  std::size_t cursor = 0;  // the selected row on that screen

  friend bool operator==(const NavEntry&, const NavEntry&) = default;
};

// One frontend's way through the menu. Never empty; the first entry is
// always Main. Each frontend keeps its own behind its own mutex.
class NavStack {
 public:
  // Main, cursor 0.
  NavStack();

  // Removes the top entry; false (and nothing changes) at the root.
  bool back();
  void apply(const NavOutcome& outcome);

  // The current screen's entry. A stack emptied by a move ends the process.
  [[nodiscard]] const NavEntry& top() const;
  void set_cursor(std::size_t cursor);
  [[nodiscard]] const std::vector<NavEntry>& entries() const { return entries_; }
  [[nodiscard]] std::size_t depth() const { return entries_.size(); }

  friend bool operator==(const NavStack&, const NavStack&) = default;

 private:
  std::vector<NavEntry> entries_;
};

// The cursor limited to the last row; 0 without rows.
[[nodiscard]] std::size_t clamp_cursor(std::size_t cursor, std::size_t row_count);

// What the details pane shows for a row.
struct DetailsRef {
  // In this order.
  enum class Kind : std::uint8_t { Uboot, BootMenu, Recovery, Snapshot, Bundle, Ufs };

  Kind kind = Kind::Bundle;
  // Uboot..Snapshot: the catalog build name; Ufs: the device label
  // (UfsDevice::label); Bundle: empty.
  std::string name;

  [[nodiscard]] static DetailsRef uboot(std::string name) { return {Kind::Uboot, std::move(name)}; }
  [[nodiscard]] static DetailsRef bootmenu(std::string name) { return {Kind::BootMenu, std::move(name)}; }
  [[nodiscard]] static DetailsRef recovery(std::string name) { return {Kind::Recovery, std::move(name)}; }
  [[nodiscard]] static DetailsRef snapshot(std::string name) { return {Kind::Snapshot, std::move(name)}; }
  [[nodiscard]] static DetailsRef bundle() { return {Kind::Bundle, {}}; }
  [[nodiscard]] static DetailsRef ufs(std::string label) { return {Kind::Ufs, std::move(label)}; }

  friend bool operator==(const DetailsRef&, const DetailsRef&) = default;
};

struct MenuAction {
  // In this order; the number is the action's position.
  enum class Kind : std::uint8_t {
    Navigate,        // screen
    SelectTarget,    // text: the device path
    SelectUboot,     // text: the build name
    SelectBootMenu,  // text: the build name
    SelectRecovery,  // text: the build name
    SelectSnapshot,  // text: the build name
    SelectBundle,    // text: the bundle record's source
    SetFetchMode,    // fetch
    ToggleProfile,   // text: the profile name; on
    SetAllProfiles,  // on
    StartInstall,
    ProvisionUfs,  // device
  };

  Kind kind = Kind::StartInstall;
  MenuScreen screen;
  std::string text;
  FetchMode fetch = FetchMode::VerifyFirst;
  bool on = false;
  UfsDevice device;

  [[nodiscard]] static MenuAction navigate(MenuScreen screen);
  [[nodiscard]] static MenuAction select_target(std::string path);
  [[nodiscard]] static MenuAction select_uboot(std::string name);
  [[nodiscard]] static MenuAction select_bootmenu(std::string name);
  [[nodiscard]] static MenuAction select_recovery(std::string name);
  [[nodiscard]] static MenuAction select_snapshot(std::string name);
  [[nodiscard]] static MenuAction select_bundle(std::string source);
  [[nodiscard]] static MenuAction set_fetch_mode(FetchMode mode);
  [[nodiscard]] static MenuAction toggle_profile(std::string name, bool on);
  [[nodiscard]] static MenuAction set_all_profiles(bool on);
  [[nodiscard]] static MenuAction start_install();
  [[nodiscard]] static MenuAction provision_ufs(UfsDevice device);

  friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

// A small image hint beside a row; the terminal frontend ignores it.
enum class SourceMark : std::uint8_t {
  None,
  Remote,  // the image server or the bucket
  Local,   // a local path or a removable medium
};

enum class CheckState : std::uint8_t {
  None,       // no box
  Unchecked,  // "[ ] "
  Checked,    // "[x] "
};

// One row.
struct MenuItem {
  std::optional<DetailsRef> details;
  std::optional<LoadRequest> load;  // what the row's details need, prefetched while visible
  std::string label;
  std::string detail;                // shown beside the label; may be empty
  std::optional<MenuAction> action;  // a row without one does nothing
  bool current = false;              // stands for the value chosen now
  bool submenu = false;              // opens a screen: exactly when the action is Navigate
  bool muted = false;                // shown de-emphasised
  SourceMark source_mark = SourceMark::None;
  CheckState check = CheckState::None;

  MenuItem(std::string label, std::optional<MenuAction> action);

  [[nodiscard]] MenuItem with_detail(std::string text) &&;

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

enum class ScreenKind : std::uint8_t {
  Menu,          // rows open other screens or start things
  SingleChoice,  // picking a row selects it and goes back
  MultiChoice,   // rows are toggles
};

// One built screen.
struct ScreenView {
  std::optional<std::size_t> initial_cursor;  // the first current row
  std::optional<LoadRequest> load;            // what the screen needs
  MenuScreen screen;
  std::string title;
  std::string breadcrumb;  // the title unless the screen sets a path
  std::vector<MenuItem> rows;
  bool loading = false;      // the list behind an empty screen is still being fetched
  bool refreshable = false;  // the catalog query renews the content
  ScreenKind kind = ScreenKind::Menu;

  // Breadcrumb = title, no load request, not loading or refreshable, the
  // initial cursor on the first current row.
  ScreenView(MenuScreen screen, std::string title, ScreenKind kind, std::vector<MenuItem> rows);

  friend bool operator==(const ScreenView&, const ScreenView&) = default;
};

// The screen's view from one state copy.
[[nodiscard]] ScreenView build_screen_rows(const MenuScreen& screen, const InstallerState& state);
// The view of the stack's top entry.
[[nodiscard]] ScreenView current_screen(const NavStack& stack, const InstallerState& state);

// The one muted placeholder row of an empty list: "(loading…)",
// "(no {noun} found)" or "(failed: {message})".
[[nodiscard]] std::vector<MenuItem> placeholder_rows(const LoadState& state, std::string_view noun);

// Carries out the action of the view's row and returns what the stack
// should do; a row past the end, or one without action, gives Stay.
NavOutcome activate_row(Controller& controller, const ScreenView& view, std::size_t row);

// Pass the view's, or the row's, load request to the Controller.
void request_screen_load(Controller& controller, const ScreenView& view);
void request_row_load(Controller& controller, const ScreenView& view, std::size_t row);

// The details pane: its title and body.
struct DetailsText {
  std::string title;
  std::string body;

  friend bool operator==(const DetailsText&, const DetailsText&) = default;
};

// What the details pane shows for a row's DetailsRef, from one state copy.
[[nodiscard]] DetailsText details_text(const InstallerState& state, const DetailsRef& details);

// Change detection: two views with equal signatures look the same in the
// terminal frontend.
[[nodiscard]] std::string screen_signature(const ScreenView& view);

// The label padded to 9 characters, then the detail.
[[nodiscard]] std::string two_column_row_text(const MenuItem& item);

}  // namespace brannix
