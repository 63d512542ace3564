#pragma once

// The device's buttons as key events of the root's window.

#include <functional>
#include <optional>
#include <string_view>

#include <brannix-ui/evdev.hpp>
#include <toolkit/toolkit.hpp>

namespace brannix {

// Receives one debug line (with its line break); null when key debugging
// is off.
using KeyDebugSink = std::function<void(std::string_view)>;

// The key text a button stands for; none for a button not passed on.
[[nodiscard]] std::optional<std::string_view> button_key_text(ui::Button button);

// Writes the debug line and dispatches the event's key press or release;
// true when a key event was dispatched.
bool dispatch_button_event(tk::Window& window, const ui::ButtonEvent& event, const KeyDebugSink& debug);

// Dispatches every pending button event; true when at least one key event
// was dispatched.
bool pump_gui_buttons(ui::ButtonReader& reader, tk::Window& window, const KeyDebugSink& debug);

}  // namespace brannix
