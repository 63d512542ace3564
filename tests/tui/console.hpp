#pragma once

// The built installer on a serial console as the tmux tests see it: a
// Brannix One laid out in a private mount namespace (its device tree, one
// eMMC, a local bundle), the installer started on it through
// brannix-tui-host in a private tmux server, and checks of what the
// screen shows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"
#include "support/namespace_emmc.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace brannix::test {

// A real install under the load of a whole test run takes minutes.
inline constexpr std::chrono::milliseconds install_wait = std::chrono::minutes(10);
// The namespace eMMC's size: the smallest disk the installer offers as a
// target (sparse).
inline constexpr std::uint64_t emmc_disk_size = 4ull << 30;

// The board's fixture files and the empty remote catalog (a local HTTP
// server that knows no bucket and no image server, so that nothing leaves
// this machine).
class ConsoleBoard {
 public:
  ConsoleBoard();

  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] HttpServer& server() { return server_; }
  [[nodiscard]] std::filesystem::path bundle() const { return dir_ / "bundles/brannixos-2025.01.tar.zst"; }
  // The options every run gets: the local catalog, no media automount,
  // a cache below the fixture.
  [[nodiscard]] std::vector<std::string> catalog_options() const;
  // Serves `bucket` as the maker's bucket; the catalog options name it
  // from then on.
  void serve(const BucketSpec& bucket);

 private:
  TempDir dir_{"brannix-console"};
  HttpServer server_;
  std::optional<ServedBucket> bucket_;
};

// Why the console tests cannot run here, or empty.
[[nodiscard]] std::string console_unavailable();
// Why the console tests on a namespace eMMC cannot run here, or empty.
[[nodiscard]] std::string emmc_console_unavailable();

// The installer through brannix-tui-host on the fixture board, with
// `arguments` after the catalog options. With `emmc` the board's storage
// is that namespace eMMC instead of the fixture /sys.
[[nodiscard]] Result<TmuxSession> start_console(const ConsoleBoard& board, const std::vector<std::string>& arguments,
                                                int columns, int rows, const std::string& term,
                                                const NamespaceEmmc* emmc = nullptr);

// What a waiting test looks for; after one wait failed, the later ones
// fail at once instead of waiting out their time on a screen that is gone.
class ScreenChecks {
 protected:
  std::string shows(std::string_view text, std::chrono::milliseconds timeout = screen_wait_default);
  std::string hides(std::string_view text, std::chrono::milliseconds timeout = screen_wait_default);
  // Waits until every one of `texts` is on one screen.
  std::string shows_all(const std::vector<std::string>& texts);
  // The activity view back in the Details panel, whole: the toolkit can
  // put a new view on the terminal in two updates (the "Activity:" heading
  // first, the status and the log a moment later), so the heading alone
  // may be a screen caught in between.
  std::string shows_activity();
  void keys(const std::vector<std::string>& names);
  void expect_running();
  // Waits for the end of the install on the screen, done or failed; its
  // last screen, empty after a failed wait.
  std::string shows_install_end();
  // What a person does to install the one offered local bundle: Source,
  // Local bundle (below the channel list), the bundle. Choosing it goes
  // back to the main screen.
  void choose_local_bundle();
  // Source, the bucket's Stable channel, its one bundle; back on the
  // main screen with the selection ready.
  void choose_bucket_bundle();
  // With a bundle chosen: Source, its row (under the cursor), Alt+d; the
  // screen with the details dialog.
  std::string opens_bundle_details();

  // The screen `wait` returns; "" without waiting once a wait has failed,
  // and "" with a failure of the test when this one fails.
  std::string checked(const std::function<Result<std::string>()>& wait);

  std::optional<TmuxSession> session;
  bool lost = false;
};

// The installer in dry-run on the fixture board, as a test fixture.
class Console : public ::testing::Test, protected ScreenChecks {
 protected:
  void SetUp() override;

  // Starts the installer in dry-run with the local bundle offered and
  // waits until discovery and the catalog query are over.
  void open(int columns = 100, int rows = 30, const std::string& term = "vt100",
            std::vector<std::string> arguments = {"--bundle"});

  std::unique_ptr<ConsoleBoard> board;
};

// The board with a namespace eMMC for real installs at the console, as a
// test fixture: made before each test (nothing in the namespace re-run of
// a test, which reads the disk back), the disk detached after it. A
// fixture that starts installers on it ends them in its own TearDown
// before it calls this one, so that no run holds the disk as its loops go.
class EmmcConsole : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<ConsoleBoard> board;
  std::optional<NamespaceEmmc> emmc;
};

// `texts` on consecutive rows, each starting in the column of the first.
[[nodiscard]] ::testing::AssertionResult rows_in_order(const std::string& screen,
                                                       const std::vector<std::string>& texts);
// The screen's rows.
[[nodiscard]] std::vector<std::string> screen_rows(const std::string& screen);
// Row `index` of the screen (from the end when negative), or empty.
[[nodiscard]] std::string screen_row(const std::string& screen, int index);
// The first row holding `text`, or -1.
[[nodiscard]] int row_of(const std::string& screen, std::string_view text);

// The cells of a row before its byte `byte`.
[[nodiscard]] std::size_t columns_before(const std::string& row, std::size_t byte);
// The lines shown from row `first_row` down to the bottom of their frame,
// each from cell `column` to the next border, a line each: a wrapped row
// (indented by four cells more than the line it continues began with)
// joined to the line; a first row so indented begins the first line.
[[nodiscard]] std::vector<std::string> shown_lines(const std::string& screen, std::size_t first_row,
                                                   std::size_t column);
// The log the Details panel shows below its `heading` row ("Activity:" or
// "Log:"), a line each, its wrapped rows (those indented by four cells
// more than the line they continue) joined to it. Empty when the heading
// is not in the panel.
[[nodiscard]] std::vector<std::string> details_log(const std::string& screen, std::string_view heading);
// The text without its spaces: a wrapped line compared with the line it
// shows, whichever space its breaks took.
[[nodiscard]] std::string without_spaces(std::string_view text);

}  // namespace brannix::test
