// The built installer on the serial console with a failure whose cause
// comes late in a long line: the log in the Details panel wraps it at the
// panel's width, so that a person reads it whole (without a key where the
// log has room for it below discovery's lines), and wraps it again when
// the terminal changes size.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/bundle_fixture.hpp"
#include "tui/console.hpp"

namespace brannix::test {
namespace {

// Nothing listens on the discard port here: the listing's connection is
// refused at once.
constexpr const char* closed_listing = "http://127.0.0.1:9/storage/v1/b/brannix-bundles/o";

// The beginning of the line that reports the failed listing, and its cause.
constexpr const char* listing_line = "listing update channels: GET http://127.0.0.1:9/storage/v1/b/brannix-bundles/o?";
constexpr const char* listing_cause = "Failed to connect to 127.0.0.1 port 9 after";
constexpr const char* listing_end = "Couldn't connect to server";

// The failed listing's line in the Details panel's log, whole: from its
// beginning to the end of its cause.
bool shows_the_listing_whole(const std::string& screen) {
  const auto log = details_log(screen, "Activity:");
  return std::any_of(log.begin(), log.end(), [](const std::string& line) {
    const std::string shown = without_spaces(line);
    return shown.starts_with(without_spaces(listing_line)) &&
           shown.find(without_spaces(listing_cause)) != std::string::npos &&
           shown.ends_with(without_spaces(listing_end));
  });
}

// The failed listing's cause in view whole, though the line's beginning
// may be above the log's first row.
bool shows_the_cause_whole(const std::string& screen) {
  const auto log = details_log(screen, "Activity:");
  return std::any_of(log.begin(), log.end(), [](const std::string& line) {
    const std::string shown = without_spaces(line);
    return shown.find(without_spaces(listing_cause)) != std::string::npos &&
           shown.ends_with(without_spaces(listing_end));
  });
}

// The rows the failed listing's line takes on the screen: its first and
// the continuation rows below it.
int listing_rows(const std::string& screen) {
  const std::vector<std::string> rows = screen_rows(screen);
  const int first = row_of(screen, "listing update channels");
  if (first < 0)
    return 0;
  int count = 1;
  while (first + count < static_cast<int>(rows.size()) &&
         rows[static_cast<std::size_t>(first + count)].find("││    ") != std::string::npos)
    ++count;
  return count;
}

int cells_in(const std::string& row) {
  return static_cast<int>(
      std::count_if(row.begin(), row.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct ConsoleSize {
  int columns;
  int rows;
  // The log has five rows on a console this low, the first of them
  // discovery's, and the line takes six: its cause is read once the log
  // is scrolled to it.
  bool scrolled = false;
};

void PrintTo(const ConsoleSize& size, std::ostream* out) {
  *out << size.columns << "x" << size.rows;
}

class ClosedListing : public Console {
 protected:
  void open_on(int columns, int rows) {
    open(columns, rows, "vt100", {"--bundle-list-url", closed_listing, "--bundle"});
  }

  std::string shows_the_cause(std::string_view what) {
    return checked([&] { return session->wait_until(shows_the_listing_whole, what); });
  }

  // The log takes the keys, and each Down moves it a row, until the
  // failed listing's cause is in view whole.
  std::string scrolls_to_the_cause() {
    keys({"Tab"});
    std::string screen = checked([&] { return session->screen(); });
    for (int press = 0; press < 40 && !lost && !shows_the_cause_whole(screen); ++press) {
      keys({"Down"});
      const std::string before = screen;
      screen = checked([&] {
        return session->wait_until([&](const std::string& shown) { return shown != before; }, "the log scrolled");
      });
    }
    EXPECT_TRUE(shows_the_cause_whole(screen)) << screen;
    return screen;
  }
};

class ClosedListingAt : public ClosedListing, public ::testing::WithParamInterface<ConsoleSize> {};

// The line is longer than the panel at any usual console width: it wraps,
// its continuation rows indented, and its cause is on the screen.
TEST_P(ClosedListingAt, ShowsTheCauseWholeInTheDetailsPanel) {
  const ConsoleSize& size = GetParam();
  open_on(size.columns, size.rows);
  const std::string screen =
      size.scrolled ? scrolls_to_the_cause() : shows_the_cause("the listing's cause whole in the Details panel");
  // Wrapped, not cut: the line goes on below, indented.
  if (!size.scrolled) {
    EXPECT_GT(listing_rows(screen), 1) << screen;
  }
  expect_running();
}

INSTANTIATE_TEST_SUITE_P(Consoles, ClosedListingAt, ::testing::Values(ConsoleSize{80, 24, true}, ConsoleSize{100, 30}),
                         [](const auto& info) { return fmt::format("{}x{}", info.param.columns, info.param.rows); });

// Narrower, then wider, then narrower again: each time the log wraps again
// at the panel's new width, in fewer rows the wider it is, and the cause
// stays whole.
TEST_F(ClosedListing, WrapsAgainWhenTheTerminalChangesSize) {
  open_on(100, 30);
  int rows_before = listing_rows(shows_the_cause("the cause at 100 columns"));
  for (const ConsoleSize size : {ConsoleSize{80, 36}, ConsoleSize{140, 30}, ConsoleSize{90, 36}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.columns, size.rows));
    auto resized = session->resize(size.columns, size.rows);
    ASSERT_TRUE(resized) << resized.error();
    // Drawn for the new size (the top border ends in the last column), the
    // cause whole.
    const std::string screen = checked([&] {
      return session->wait_until(
          [&](const std::string& shown) {
            const std::vector<std::string> rows = screen_rows(shown);
            return static_cast<int>(rows.size()) == size.rows && cells_in(rows.front()) == size.columns &&
                   rows.front().ends_with("┐") && shows_the_listing_whole(shown);
          },
          "the log wrapped again");
    });
    // Every row of the line ends at the panel's border: none runs past it.
    const int first = row_of(screen, "listing update channels");
    const int rows = listing_rows(screen);
    for (int row = first; row < first + rows; ++row)
      EXPECT_TRUE(screen_row(screen, row).ends_with("│")) << screen;
    if (size.columns > 100) {
      EXPECT_LT(rows, rows_before) << screen;
    } else {
      EXPECT_GT(rows, rows_before) << screen;
    }
    rows_before = rows;
  }
  expect_running();
}

// A list row is one line: the Source screen's row of the failed listing
// is cut with "…" at the panel's border, and its whole text stays in the
// log.
TEST_F(ClosedListing, AListRowIsCutWithAnEllipsis) {
  open_on(100, 30);
  keys({"Enter"});
  const std::string screen = shows("Custom development build");
  const int row = row_of(screen, "(failed: ");
  ASSERT_GE(row, 0) << screen;
  EXPECT_TRUE(screen_row(screen, row).ends_with("…│")) << screen;
  expect_running();
}

// The details dialog wraps a long line of its text inside its frame: a
// bundle's long description is read whole on a console of 80 columns.
TEST_F(Console, TheDetailsDialogWrapsALongLine) {
  BundleSpec spec;
  spec.uboot_boards = spec.bootmenu_boards = spec.recovery_boards = {"brannix-one"};
  spec.description =
      "The first update of the year: a new kernel for every profile, the desktop's long-awaited fixes to "
      "suspend, and a recovery image that also starts from an SD card when the UFS device cannot be read";
  const auto bundle = board->dir() / "bundles/described.tar.zst";
  write_bundle_archive(bundle, spec);
  open(80, 24, "vt100", {"--bundle", bundle.string()});
  choose_local_bundle();
  const std::string screen = opens_bundle_details();
  // The dialog is wider than the Details panel, and the description wider
  // than the dialog: it goes on below its first row, indented.
  const int first = row_of(screen, "The first update");
  ASSERT_GE(first, 0) << screen;
  const std::size_t column = columns_before(screen_row(screen, first), screen_row(screen, first).find("The first"));
  const std::vector<std::string> lines = shown_lines(screen, static_cast<std::size_t>(first), column);
  ASSERT_FALSE(lines.empty()) << screen;
  EXPECT_EQ(without_spaces(lines.front()), without_spaces(spec.description)) << screen;
  EXPECT_EQ(lines.at(1), "boards: brannix-one") << screen;
  expect_running();
}

}  // namespace
}  // namespace brannix::test
