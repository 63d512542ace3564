/*
 * Builds the fixture board the console tests run the installer on, starts the installer in tmux,
 * and reads back what the screen shows. ConsoleBoard fills a temporary directory with a /sys block
 * tree for one eMMC disk, the device-tree files and a bundle archive. start_console turns the
 * board and its catalog options into the argument list of the TUI host, which TmuxSession starts.
 * ScreenChecks wraps every wait so that once one fails, later checks return "" at once. The free
 * functions split a captured screen into rows and count terminal cells by UTF-8 lead bytes, so
 * that columns match what the terminal draws.
 */
#include "tui/console.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/sys_block_tree.hpp"

namespace brannix::test {
namespace {

constexpr std::uint64_t emmc_sectors = 67108864;  // 32 GiB

// The row from its `column`-th cell on.
std::string cells_from(const std::string& row, std::size_t column) {
  // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a cell. For "│ab" and column
  // 1: "│" takes bytes 0–2, so the loop breaks at byte 3 and the result is "ab".
  std::size_t byte = 0;
  for (std::size_t cells = 0; byte < row.size(); ++byte) {
    if ((static_cast<unsigned char>(row[byte]) & 0xC0) == 0x80)
      continue;
    if (cells++ == column)
      break;
  }
  // A column past the row's last cell runs the loop off the end, so the result is empty.
  return byte < row.size() ? row.substr(byte) : std::string();
}

}  // namespace

ConsoleBoard::ConsoleBoard() {
  SysBlockTree tree{dir_ / "host"};
  tree.add_disk("mmcblk0", "platform/fe2c0000.mmc/mmc_host/mmc0/mmc0:0001", emmc_sectors);
  tree.set("mmcblk0", "device/type", "MMC\n");
  tree.set("mmcblk0", "device/name", "BJTD4R\n");
  tree.set("mmcblk0", "removable", "0\n");
  tree.set("mmcblk0", "queue/logical_block_size", "512\n");
  // The compatible value is a list of NUL-terminated strings, so the length (22+1 and 15+1 bytes)
  // is given explicitly; a std::string built from a plain literal would stop at the first NUL.
  dir_.write("device-tree/compatible", std::string("brannix,one-rev-f0b0c1\0rockchip,rk3576\0", 39));
  dir_.write("device-tree/model", std::string("Brannix One\0", 12));

  BundleSpec spec;
  spec.uboot_boards = {"brannix-one"};
  spec.bootmenu_boards = {"brannix-one"};
  spec.recovery_boards = {"brannix-one"};
  spec.packs = {"minimal_42_stock_pack.zst", "desktop_42_stock_pack.zst", "home_42_pack.zst"};
  // The archive's directory under bundles/ is created before the archive is written into it.
  std::filesystem::create_directories(bundle().parent_path());
  write_bundle_archive(bundle(), spec);
}

// Once serve has been called, the list and bundle URLs point at the served bucket; until then they
// point at paths on the local server. The image server is always the local server's /images.
std::vector<std::string> ConsoleBoard::catalog_options() const {
  return {"--bundle-list-url",
          bucket_ ? bucket_->list_url : server_.url("/list"),
          "--bundle-url",
          bucket_ ? bucket_->base_url : server_.url("/bundles"),
          "--server",
          server_.url("/images"),
          "--no-automount",
          "--cache-dir",
          (dir_ / "cache").string()};
}

void ConsoleBoard::serve(const BucketSpec& bucket) {
  // A later call replaces the bucket served earlier.
  bucket_ = serve_bucket(server_, bucket);
}

std::string console_unavailable() {
  // Checks run in order and the first non-empty reason wins; an empty result means every check
  // passed.
  if (std::string why = tmux_unavailable(); !why.empty())
    return why;
  return mount_namespaces_unavailable();
}

std::string emmc_console_unavailable() {
  if (std::string why = console_unavailable(); !why.empty())
    return why;
  return namespace_emmc_unavailable();
}

Result<TmuxSession> start_console(const ConsoleBoard& board, const std::vector<std::string>& arguments, int columns,
                                  int rows, const std::string& term, const NamespaceEmmc* emmc) {
  // The order is: host, then the storage source (--emmc or the fixture's --sys tree), the device
  // tree, "--", the installer with --tui, the catalog options, and the caller's arguments last.
  std::vector<std::string> argv = {BRANNIX_TUI_HOST};
  if (emmc)
    argv.emplace_back("--emmc");
  else
    argv.insert(argv.end(), {"--sys", (board.dir() / "host/sys").string()});
  argv.insert(argv.end(), {"--device-tree", (board.dir() / "device-tree").string(), "--", BRANNIX_INSTALLER, "--tui"});
  const std::vector<std::string> catalog = board.catalog_options();
  argv.insert(argv.end(), catalog.begin(), catalog.end());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Only an eMMC run passes an environment, the one emmc->handover() returns.
  return TmuxSession::start(
      {.argv = std::move(argv),
       .columns = columns,
       .rows = rows,
       .term = term,
       .environment = emmc ? emmc->handover() : std::vector<std::pair<std::string, std::string>>{}});
}

std::string ScreenChecks::checked(const std::function<Result<std::string>()>& wait) {
  // lost stays set for the rest of the fixture, so after one failed wait every later check returns
  // "" without calling wait.
  if (lost)
    return "";
  auto screen = wait();
  if (!screen) {
    lost = true;
    // ADD_FAILURE records a failure without stopping the test, so the caller goes on with an empty
    // screen.
    ADD_FAILURE() << screen.error();
    return "";
  }
  return *screen;
}

std::string ScreenChecks::shows(std::string_view text, std::chrono::milliseconds timeout) {
  return checked([&] { return session->wait_for(text, timeout); });
}

std::string ScreenChecks::hides(std::string_view text, std::chrono::milliseconds timeout) {
  return checked([&] { return session->wait_gone(text, timeout); });
}

std::string ScreenChecks::shows_all(const std::vector<std::string>& texts) {
  return checked([&] {
    return session->wait_until(
        [&](const std::string& shown) {
          return std::all_of(texts.begin(), texts.end(),
                             [&](const std::string& text) { return shown.find(text) != std::string::npos; });
        },
        fmt::format("\"{}\"", fmt::join(texts, "\", \"")));
  });
}

std::string ScreenChecks::shows_activity() {
  return shows_all({"Activity:", "Ready   :", "discovering board identity…"});
}

std::string ScreenChecks::shows_install_end() {
  return checked([&] {
    return session->wait_until(
        // The phase and the run's last line reach the screen one after the other.
        [](const std::string& text) {
          const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
          // The phase and the last log line must agree on the outcome before the wait ends. It
          // waits up to install_wait instead of the default timeout.
          return (has("Phase : done") && has("installation complete")) ||
                 (has("Phase : failed") && has("installation failed"));
        },
        "the end of the install", install_wait);
  });
}

void ScreenChecks::keys(const std::vector<std::string>& names) {
  auto sent = session->send_keys(names);
  // Because this is a void helper, a failed send returns from keys only; the calling test goes on.
  ASSERT_TRUE(sent) << sent.error();
}

void ScreenChecks::choose_local_bundle() {
  // Each key is followed by a wait for the screen it leads to, so the next key reaches that screen
  // and not the one before.
  keys({"Enter"});
  shows("Custom development build");
  keys({"Down", "Enter"});
  shows("2025.01-42");
  keys({"Enter"});
  shows("Ready   : yes");
}

void ScreenChecks::choose_bucket_bundle() {
  keys({"Enter"});
  shows("Stable");
  keys({"Enter"});
  shows("2025.01");
  keys({"Enter"});
  shows("Ready   : yes");
}

std::string ScreenChecks::opens_bundle_details() {
  keys({"Enter"});
  shows("Custom development build");
  keys({"Enter"});
  shows("<Details>");
  keys({"M-d"});
  return shows("Bundle details");
}

void ScreenChecks::expect_running() {
  auto end = session->ended();
  ASSERT_TRUE(end) << end.error();
  // ended() yields an optional; holding a value means the installer has already ended. The last
  // screen is printed to show why.
  EXPECT_FALSE(end->has_value()) << "the installer ended; last screen:\n" << session->screen().value_or("");
}

void Console::SetUp() {
  // The skip comes before the board is built, so a host that cannot run the tests makes no fixture
  // files or server.
  if (const std::string why = console_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  board = std::make_unique<ConsoleBoard>();
}

void Console::open(int columns, int rows, const std::string& term, std::vector<std::string> arguments) {
  // A trailing "--bundle" gets the board's bundle path. The default {"--bundle"} becomes
  // {"--dry-run", "--no-ufs-check", "--bundle", <bundle path>}.
  if (!arguments.empty() && arguments.back() == "--bundle")
    arguments.push_back(board->bundle().string());
  arguments.insert(arguments.begin(), {"--dry-run", "--no-ufs-check"});
  auto started = start_console(*board, arguments, columns, rows, term);
  ASSERT_TRUE(started) << started.error();
  session.emplace(std::move(*started));
  shows("Phase   : ready");
}

void EmmcConsole::SetUp() {
  // Inside the private namespace nothing is made: board and emmc stay empty, and TearDown has
  // nothing to detach.
  if (in_private_mount_namespace())
    return;
  if (const std::string why = emmc_console_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  board = std::make_unique<ConsoleBoard>();
  auto made = NamespaceEmmc::create(board->dir().path(), emmc_disk_size, 512, BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(made) << made.error();
  emmc.emplace(std::move(*made));
}

void EmmcConsole::TearDown() {
  // A disk is detached only when SetUp made one.
  if (emmc) {
    auto detached = emmc->detach();
    EXPECT_TRUE(detached) << detached.error();
  }
}

std::vector<std::string> screen_rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  // Splits on '\n'. "a\nb" gives {"a", "b"}, "a\n" gives {"a"} with no empty last row, and an
  // empty screen gives no rows.
  while (start < screen.size()) {
    const auto end = screen.find('\n', start);
    rows.push_back(screen.substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return rows;
}

std::string screen_row(const std::string& screen, int index) {
  const std::vector<std::string> rows = screen_rows(screen);
  const int size = static_cast<int>(rows.size());
  // A negative index counts back from the end: -1 on a 30-row screen is row 29. Any index out of
  // range gives "".
  const int at = index < 0 ? size + index : index;
  return at >= 0 && at < size ? rows[static_cast<std::size_t>(at)] : std::string();
}

int row_of(const std::string& screen, std::string_view text) {
  const std::vector<std::string> rows = screen_rows(screen);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(text) != std::string::npos)
      return static_cast<int>(i);
  return -1;
}

std::size_t columns_before(const std::string& row, std::size_t byte) {
  std::size_t cells = 0;
  // A byte of npos counts every cell in the row; for "│ab" and byte 3 the result is 1.
  for (std::size_t i = 0; i < byte && i < row.size(); ++i)
    if ((static_cast<unsigned char>(row[i]) & 0xC0) != 0x80)
      ++cells;
  return cells;
}

std::vector<std::string> shown_lines(const std::string& screen, std::size_t first_row, std::size_t column) {
  const std::vector<std::string> rows = screen_rows(screen);
  std::vector<std::string> lines;
  std::size_t line_indent = 0;
  for (std::size_t row = first_row; row < rows.size(); ++row) {
    std::string cells = cells_from(rows[row], column);
    // A row beginning with "─" is the frame's bottom border, which ends the lines.
    if (cells.starts_with("─"))
      break;
    cells.resize(std::min(cells.find("│"), cells.size()));
    // An all-space row becomes empty, because npos + 1 wraps to 0.
    cells.erase(cells.find_last_not_of(' ') + 1);
    // A row indented by the continuation's four cells more than the line
    // it continues began with.
    const std::size_t indent = std::min(cells.find_first_not_of(' '), cells.size());
    // With a line begun at indent 2, a row indented 6 or more is appended from its sixth byte on.
    // Indents are spaces, so bytes and cells agree there.
    if (!lines.empty() && indent >= line_indent + 4) {
      lines.back() += cells.substr(line_indent + 4);
      continue;
    }
    // The first row shown, so indented, continues a line scrolled away.
    const bool continued = lines.empty() && indent >= 4;
    // A first row at indent 6 gives line_indent 2, so later rows at indent 6 still join that first
    // line.
    line_indent = continued ? indent - 4 : indent;
    lines.push_back(continued ? cells.substr(indent) : cells);
  }
  return lines;
}

std::vector<std::string> details_log(const std::string& screen, std::string_view heading) {
  // The panel lies right of the Selections panel (34 cells with its
  // border); its own border takes a cell on either side.
  constexpr std::size_t inside = 35;
  const std::vector<std::string> rows = screen_rows(screen);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    std::string cells = cells_from(rows[row], inside);
    cells.resize(std::min(cells.find("│"), cells.size()));
    cells.erase(cells.find_last_not_of(' ') + 1);
    // The heading must match the trimmed cell text exactly. The log is read from the next row, in
    // the same column.
    if (cells == heading)
      return shown_lines(screen, row + 1, inside);
  }
  return {};
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != ' ')
      out.push_back(c);
  return out;
}

::testing::AssertionResult rows_in_order(const std::string& screen, const std::vector<std::string>& texts) {
  const std::vector<std::string> rows = screen_rows(screen);
  if (texts.empty())
    return ::testing::AssertionSuccess();
  // The column of the first text's start, counted in cells, is the column every later text must
  // start in.
  const int first = row_of(screen, texts.front());
  if (first < 0)
    return ::testing::AssertionFailure() << "\"" << texts.front() << "\" is not on the screen:\n" << screen;
  const std::size_t column = columns_before(rows[first], rows[first].find(texts.front()));
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const std::size_t row = static_cast<std::size_t>(first) + i;
    // A row past the bottom of the screen leaves at as npos, which fails below.
    const std::size_t at = row < rows.size() ? rows[row].find(texts[i]) : std::string::npos;
    // An empty text stands for a row that is blank from that column up to
    // the next border.
    if (texts[i].empty()) {
      // A row past the bottom counts as blank.
      const std::string rest = row < rows.size() ? cells_from(rows[row], column) : std::string();
      const std::string inside = rest.substr(0, rest.find("│"));
      if (inside.find_first_not_of(' ') == std::string::npos)
        continue;
      return ::testing::AssertionFailure() << "row " << row << " is not blank after column " << column << ":\n"
                                           << screen;
    }
    // Only the first occurrence of the text on the row is compared with the column.
    if (at == std::string::npos || columns_before(rows[row], at) != column)
      return ::testing::AssertionFailure()
             << "\"" << texts[i] << "\" is not on row " << row << " at column " << column << ":\n"
             << screen;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace brannix::test
