#pragma once

// MainPage: the installer's main menu. Title, device line, a rule, one
// MenuRow per entry of `main-rows`, and at the bottom either the status
// line or the progress bar and the newest log line; under it, while the
// page is the visible one, the "Refresh" and the action tab.

#include <toolkit/toolkit.hpp>

namespace brannix {

class InstallerWindow;

inline constexpr tk::Color line_gray{0xff8c8c8c};

// A bordered box with a black fill for the fraction `value` (clamped to
// 0..1); its height is fixed at 6.
class ProgressBar : public tk::Rectangle {
 public:
  ProgressBar();

  tk::Property<float> value{0};
};

class MainPage : public tk::BoxLayout {
 public:
  explicit MainPage(InstallerWindow& root);
};

}  // namespace brannix
