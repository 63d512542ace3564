/*
 * Creates and wires the installer's root window. root_window_new takes a window from the installed
 * platform, registers three pixel fonts, constructs the root and then calls build_tree. build_tree
 * sizes the window and fills one focus scope with four conditional page slots, each chosen by
 * screen(). The scope's key presses go to handle_key_pressed through a RootKeyAccess, which
 * forwards property reads and writes and callback calls to the root. Two change watchers copy the
 * details and dialog pages' scroll_max into root properties. The destructor detaches the scope
 * from the window, because the window is shared and can outlive the root.
 */
#include "gui/ui/installer_window.hpp"

#include <optional>
#include <utility>

#include "core/base/invariant.hpp"
#include "gui/ui/details_page.hpp"
#include "gui/ui/dialog_page.hpp"
#include "gui/ui/main_page.hpp"
#include "gui/ui/root_keys.hpp"
#include "gui/ui/selection_page.hpp"

namespace brannix {

namespace {

// The key handler's view of the root.
class RootKeyAccess final : public KeyHandlerRoot {
 public:
  // Holds a reference, not a copy. Each key event builds one on the stack inside the scope's
  // handler, so it never outlives the root.
  explicit RootKeyAccess(InstallerWindow& root) : root(root) {}

#define ROOT_GET(name) root.name()
#define ROOT_SET(name, value) root.name = value
// Each property entry's key column picks a BRANNIX_KEY_OVERRIDE_ variant. That variant is given
// ROOT_GET to read root.name() and ROOT_SET to assign root.name. The helper macros are undefined
// right after the expansion.
#define ROOT_OVERRIDE(type, name, initial, key) BRANNIX_KEY_OVERRIDE_##key(type, name, ROOT_GET, ROOT_SET)
  BRANNIX_ROOT_PROPERTIES(ROOT_OVERRIDE)
#undef ROOT_OVERRIDE
#undef ROOT_SET
#undef ROOT_GET
  int main_row_count() const override {
    return row_count(root.main_rows());
  }
  int list_row_count() const override {
    return root.list_row_count();
  }

  void invoke_key_debug(std::string_view text, int screen, int menu, int cursor) override {
    // The callback takes a std::string, so the view is copied here.
    root.key_debug(std::string(text), screen, menu, cursor);
  }
  void invoke_activate(int row) override {
    root.activate(row);
  }
  void invoke_go_back() override {
    root.go_back();
  }
  void invoke_confirm() override {
    root.confirm();
  }
  void invoke_cancel() override {
    root.cancel();
  }
  void invoke_selection_changed(int index) override {
    root.selection_changed(index);
  }
  void invoke_rows_shown(int first, int count) override {
    root.rows_shown(first, count);
  }
  void invoke_request_reboot() override {
    root.request_reboot();
  }
  void invoke_start_install() override {
    root.start_install();
  }
  void invoke_refresh() override {
    root.refresh();
  }
  void invoke_open_details(int row) override {
    root.open_details(row);
  }

 private:
  InstallerWindow& root;
};

template <class Page>
Page* instance_of(const tk::Conditional* slot) {
  // The static_cast relies on each slot's factory in build_tree building exactly one page type.
  return slot ? static_cast<Page*>(slot->instance()) : nullptr;
}

// Which page instance exists and what it reports; a new instance counts as
// a change even when it reports the value the last one had.
using MirrorView = std::pair<unsigned, std::optional<int>>;

}  // namespace

// Loads the default font into a throwaway collection only to read its family name, and returns the
// first family. A font that fails to load or has no family fails an invariant instead of returning
// an empty name.
std::string default_font_family() {
  tk::FontCollection fonts;
  must(fonts.add(tk::pixel_fonts::default_font().data).has_value(), "the default pixel font does not load");
  auto families = fonts.families();
  must(!families.empty(), "the default pixel font has no family name");
  return families.front();
}

// The only failure passed to the caller is a missing platform; a platform that gives no window, or
// a refused font, fails an invariant.
Result<std::shared_ptr<InstallerWindow>> root_window_new() {
  auto platform = tk::platform();
  if (!platform)
    return fail(platform.error());
  auto window = (*platform)->create_window();
  must(window.has_value(), "the UI platform gave no window");
  // Registered in this order; texts name their family, so the order only
  // decides the fallback for an unknown one.
  for (const auto& font :
       {tk::pixel_fonts::third_font(), tk::pixel_fonts::second_font(), tk::pixel_fonts::default_font()})
    must((*window)->register_font(font.data).has_value(), "a built-in pixel font was refused");
  // The constructor is private and reached through friendship, so make_shared cannot be used. The
  // tree is built only once the shared_ptr owns the object, because every binding lambda captures
  // this.
  std::shared_ptr<InstallerWindow> root(new InstallerWindow(std::move(*window)));
  root->build_tree();
  return root;
}

InstallerWindow::InstallerWindow(std::shared_ptr<tk::Window> window) : window_handle(std::move(window)) {
  // A default-constructed properties struct supplies the initial values, and each property is
  // assigned from it, one per entry of the list.
  const InstallerWindowProperties defaults;
#define ROOT_INITIAL(type, name, initial, key) name = defaults.name;
  BRANNIX_ROOT_PROPERTIES(ROOT_INITIAL)
#undef ROOT_INITIAL
}

InstallerWindow::~InstallerWindow() {
  // key_scope dies with the root, but copies of window() can keep the window alive. The content
  // and focus are cleared only if they still point at this scope.
  if (window_handle->content() == key_scope.get())
    window_handle->set_content(nullptr);
  if (window_handle->focus() == key_scope.get())
    window_handle->set_focus(nullptr);
}

void InstallerWindow::build_tree() {
  tk::Window& window = *window_handle;
  window.set_size(window_width, window_height);
  window.title = std::string(window_title);
  window.background = tk::white;
  window.default_font_family = default_font_family();
  window.default_font_size = window_font_size;

  key_scope = std::make_unique<tk::FocusScope>();
  tk::FocusScope& scope = *key_scope;
  scope.x = 0;
  scope.y = 0;
  scope.width = window_width;
  scope.height = window_height;
  scope.enabled = true;
  // A key the handler rejects is reported to the toolkit as rejected, so it is not consumed.
  scope.key_pressed = [this](const tk::KeyEvent& event) {
    RootKeyAccess access(*this);
    return handle_key_pressed(access, event.text) == KeyResult::accepted ? tk::EventResult::accept
                                                                         : tk::EventResult::reject;
  };

  // Screen 1 draws the selection list over a main page that stays alive.
  main_slot = &tk::add_if(
      scope, [this] { return screen() == screen_main || screen() == screen_list; },
      [this] { return std::make_unique<MainPage>(*this); });
  // Exists only on the list screen; the main page's condition also holds there, so both are alive
  // at once.
  selection_slot = &tk::add_if(
      scope, [this] { return screen() == screen_list; }, [this] { return std::make_unique<SelectionPage>(*this); });
  details_slot = &tk::add_if(
      scope, [this] { return screen() == screen_details; },
      [this] {
        // Counted on every construction, including a page rebuilt after its screen was left and
        // re-entered.
        ++details_instances;
        return std::make_unique<DetailsPage>(*this);
      });
  dialog_slot = &tk::add_if(
      scope, [this] { return screen() == screen_dialog; },
      [this] {
        ++dialog_instances;
        return std::make_unique<DialogPage>(*this);
      });

  // The key handler needs the pages' scroll limits. Handlers run after
  // layout, so a new page reports the limit of its laid-out text.
  scope.on_change<MirrorView>(
      [this]() -> MirrorView {
        // Example: the details page closes and reopens with the same scroll_max of 3. The counter
        // goes from 1 to 2, so the pair differs and the handler runs again.
        const DetailsPage* page = details_page();
        return {details_instances, page ? std::optional<int>(page->scroll_max()) : std::nullopt};
      },
      [this](const MirrorView& seen) {
        // While the page is absent the value is nullopt, and the last published limit is kept.
        if (seen.second)
          details_scroll_max = *seen.second;
      });
  scope.on_change<MirrorView>(
      [this]() -> MirrorView {
        const DialogPage* page = dialog_page();
        return {dialog_instances, page ? std::optional<int>(page->scroll_max()) : std::nullopt};
      },
      [this](const MirrorView& seen) {
        if (seen.second)
          dialog_scroll_max = *seen.second;
      });

  // The scope becomes both content and focus, so it receives the window's key events; update()
  // then applies the new tree.
  window.set_content(&scope);
  window.set_focus(&scope);
  window.update();
}

int InstallerWindow::list_row_count() const {
  return row_count(list_rows());
}

int InstallerWindow::list_first_visible_row() const {
  // Uses the same computation as the key handler, so the list drawn and the rows_shown report
  // agree.
  return brannix::list_first_visible_row(cursor(), list_row_count());
}

MainPage* InstallerWindow::main_page() const {
  // Null until build_tree has set the slot, and null while the slot's condition is false.
  return instance_of<MainPage>(main_slot);
}
SelectionPage* InstallerWindow::selection_page() const {
  return instance_of<SelectionPage>(selection_slot);
}
DetailsPage* InstallerWindow::details_page() const {
  return instance_of<DetailsPage>(details_slot);
}
DialogPage* InstallerWindow::dialog_page() const {
  return instance_of<DialogPage>(dialog_slot);
}

}  // namespace brannix
