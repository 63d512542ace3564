#pragma once

// InstallerWindow: the root of the on-device interface. It holds the
// installer's state as the pages show it (written by the glue), the
// callbacks through which the interface asks the glue to act, the key
// handler, and the four pages, of which `screen` chooses the visible one.

#include <memory>
#include <string>

#include <toolkit/toolkit.hpp>

#include "core/base/result.hpp"
#include "gui/ui/gui_row.hpp"
#include "gui/ui/root_properties.hpp"

namespace brannix {

class MainPage;
class SelectionPage;
class DetailsPage;
class DialogPage;

inline constexpr int window_width = 256;
inline constexpr int window_height = 144;
inline constexpr float window_font_size = 16;
inline constexpr std::string_view window_title = "BrannixOS Installer";

class InstallerWindow {
 public:
  ~InstallerWindow();
  InstallerWindow(const InstallerWindow&) = delete;
  InstallerWindow& operator=(const InstallerWindow&) = delete;

  // Properties, one per entry of BRANNIX_ROOT_PROPERTIES (see there for
  // their initial values). The glue writes them; the key handler moves the
  // selection and scroll values and the page choice.
#define BRANNIX_ROOT_MEMBER(type, name, initial, key) tk::Property<type> name;
  BRANNIX_ROOT_PROPERTIES(BRANNIX_ROOT_MEMBER)
#undef BRANNIX_ROOT_MEMBER

  // Callbacks; one without a handler does nothing.
  tk::Callback<int> activate;
  tk::Callback<> go_back;
  tk::Callback<> confirm;
  tk::Callback<> cancel;
  tk::Callback<int> selection_changed;
  tk::Callback<int, int> rows_shown;
  tk::Callback<> request_reboot;
  tk::Callback<> start_install;
  tk::Callback<> refresh;
  tk::Callback<int> open_details;
  tk::Callback<std::string, int, int, int> key_debug;

  // Rows of `list-rows`, 0 without a model.
  [[nodiscard]] int list_row_count() const;
  // First row of the eight-row list window that follows `cursor`.
  [[nodiscard]] int list_first_visible_row() const;

  // The toolkit window the root is shown in (show, key events, render).
  [[nodiscard]] const std::shared_ptr<tk::Window>& window() const {
    return window_handle;
  }

  // The page instances that exist now; null while a page is absent.
  [[nodiscard]] MainPage* main_page() const;
  [[nodiscard]] SelectionPage* selection_page() const;
  [[nodiscard]] DetailsPage* details_page() const;
  [[nodiscard]] DialogPage* dialog_page() const;

 private:
  friend Result<std::shared_ptr<InstallerWindow>> root_window_new();
  explicit InstallerWindow(std::shared_ptr<tk::Window> window);
  void build_tree();

  std::shared_ptr<tk::Window> window_handle;
  std::unique_ptr<tk::FocusScope> key_scope;
  tk::Conditional* main_slot = nullptr;
  tk::Conditional* selection_slot = nullptr;
  tk::Conditional* details_slot = nullptr;
  tk::Conditional* dialog_slot = nullptr;
  // Counts page instances, so the mirrors see a new page as a change.
  unsigned details_instances = 0;
  unsigned dialog_instances = 0;
};

// Creates the root in the installed platform's window, or returns the
// platform's error when none is installed.
[[nodiscard]] Result<std::shared_ptr<InstallerWindow>> root_window_new();

// The family name stored in the default pixel font's own name table.
[[nodiscard]] std::string default_font_family();

}  // namespace brannix
