#pragma once

// The root window's callbacks: what the interface asks for becomes an
// operation on the Controller or a move of the GUI's own navigation stack,
// followed by the list refresh. Every closure holds the Controller and the
// shared values, and only a weak reference to the root, which owns it.

#include <memory>

#include "gui/glue/button_keys.hpp"
#include "gui/glue/state_mapping.hpp"

namespace brannix {

class Controller;
class InstallerWindow;

// Sets every callback but key-debug.
void set_root_callbacks(const std::shared_ptr<InstallerWindow>& root, std::shared_ptr<Controller> controller,
                        std::shared_ptr<GuiShared> shared);

// Sets key-debug: each key the root handles becomes one line for `sink`.
void set_key_debug_callback(InstallerWindow& root, KeyDebugSink sink);

}  // namespace brannix
