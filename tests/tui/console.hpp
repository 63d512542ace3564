#pragma once

// The built installer on a serial console as the tmux tests see it: a
// Brannix One laid out in a private mount namespace (its device tree, one
// eMMC, a local bundle), the installer started on it through
// brannix-tui-host in a private tmux server, and checks of what the
// screen shows.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace brannix::test {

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

 private:
  TempDir dir_{"brannix-console"};
  HttpServer server_;
};

// Why the console tests cannot run here, or empty.
[[nodiscard]] std::string console_unavailable();

// The installer through brannix-tui-host on the fixture board, with
// `arguments` after the catalog options.
[[nodiscard]] Result<TmuxSession> start_console(const ConsoleBoard& board, const std::vector<std::string>& arguments,
                                                int columns, int rows, const std::string& term);

// `texts` on consecutive rows, each starting in the column of the first.
[[nodiscard]] ::testing::AssertionResult rows_in_order(const std::string& screen,
                                                       const std::vector<std::string>& texts);
// The screen's rows.
[[nodiscard]] std::vector<std::string> screen_rows(const std::string& screen);
// Row `index` of the screen (from the end when negative), or empty.
[[nodiscard]] std::string screen_row(const std::string& screen, int index);
// The first row holding `text`, or -1.
[[nodiscard]] int row_of(const std::string& screen, std::string_view text);

}  // namespace brannix::test
