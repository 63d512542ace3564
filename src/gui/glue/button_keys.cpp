/*
 * Turns the device's buttons into key presses and releases on the toolkit window. Arrows, Ok and
 * Back map to the root's key constants, and the other buttons except AppSwitch map to single
 * letters. pump_gui_buttons drains every pending event from the reader, and each event goes
 * through dispatch_button_event.
 */
#include "gui/glue/button_keys.hpp"

#include <string>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "gui/ui/root_keys.hpp"

namespace brannix {

std::optional<std::string_view> button_key_text(ui::Button button) {
  using ui::Button;
  switch (button) {
    case Button::Up:
      return key_up;
    case Button::Down:
      return key_down;
    case Button::Left:
      return key_left;
    case Button::Right:
      return key_right;
    case Button::Ok:
      return key_return;
    case Button::Back:
      return key_backspace;
    case Button::AppSwitch:
      // AppSwitch has no key text, so its events are logged as unmapped and never reach the
      // window.
      return std::nullopt;
    case Button::Ptt:
      return "a";
    case Button::Escape:
      return "z";
    case Button::View:
      return "x";
    case Button::Power:
      return "c";
    case Button::Edit:
      return "v";
    case Button::Run:
      return "b";
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

bool dispatch_button_event(tk::Window& window, const ui::ButtonEvent& event, const KeyDebugSink& debug) {
  const std::optional<std::string_view> text = button_key_text(event.button);
  if (debug) {
    const std::string_view name = ui::button_name(event.button);
    // The key text goes to a terminal: its control characters replaced.
    debug(text ? fmt::format("gui key: {} {} text=<{}>\n", name, event.pressed ? "down" : "up",
                             replace_control_chars(*text))
               : fmt::format("gui key: {} unmapped\n", name));
  }
  if (!text)
    return false;
  // A press and its release carry the same text.
  if (event.pressed)
    window.dispatch_key_pressed(*text);
  else
    window.dispatch_key_released(*text);
  return true;
}

bool pump_gui_buttons(ui::ButtonReader& reader, tk::Window& window, const KeyDebugSink& debug) {
  bool dispatched = false;
  // The loop stops when read_button_events has nothing pending.
  while (const std::optional<ui::ButtonEvent> event = ui::read_button_events(reader))
    dispatched = dispatch_button_event(window, *event, debug) || dispatched;
  return dispatched;
}

}  // namespace brannix
