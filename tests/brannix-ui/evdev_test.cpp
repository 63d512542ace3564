/*
 * Tests button input against a fake input tree: open_buttons scans the tree and keeps event nodes
 * whose name, once trimmed of surrounding blanks, reads "Brannix One … Buttons", opening each one
 * read-only, non-blocking and close-on-exec in byte order of the node names. read_button_events
 * then returns one press or release per call, or nullopt when none is left. The device-order test
 * shows that a device's records come out before those of the next device. Another test shows that
 * the devices are read again only once everything already read has been handed out. InputTree
 * supplies the nodes and their writer ends, and key_record, sync_record and input_record build the
 * raw records that are written to them.
 */
#include "brannix-ui/evdev.hpp"

#include <climits>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/input_tree.hpp"

namespace brannix::test {
namespace {

using ui::Button;
using ui::ButtonEvent;

}  // namespace
}  // namespace brannix::test

namespace brannix::ui {
// gtest finds this printer through argument-dependent lookup because it sits in ButtonEvent's
// namespace, so a failed comparison prints "press Up" instead of raw bytes.
void PrintTo(const ButtonEvent& event, std::ostream* out) {
  *out << (event.pressed ? "press " : "release ") << button_name(event.button);
}
}  // namespace brannix::ui

namespace brannix::test {
namespace {

// Resolves a descriptor through /proc/self/fd so a test can tell which node each fd is. readlink
// does not NUL-terminate its result, so the string is built from the returned length, and a failed
// readlink gives an empty string.
std::string fd_target(int fd) {
  char target[PATH_MAX] = {};
  ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// Asks FIONREAD how many unread bytes sit on the fd. The count starts at -1 so that an ioctl that
// wrote nothing shows up as -1, besides the expectation on its return value.
int pending_bytes(int fd) {
  int count = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &count), 0);
  return count;
}

// Collects events until the reader returns nullopt, so a test can compare everything one write
// produced in a single expectation.
std::vector<ButtonEvent> drain(ui::ButtonReader& reader) {
  std::vector<ButtonEvent> events;
  while (auto event = ui::read_button_events(reader))
    events.push_back(*event);
  return events;
}

// Two nodes are kept. "event10" sorts before "event3" byte by byte, and its name matches once its
// blanks are trimmed. "Keys" and "Other" names do not match, event5's name is not valid text, and
// input3 and mouse0 are not event nodes.
TEST(OpenButtons, OpensMatchingDevicesInSortedOrder) {
  InputTree tree;
  tree.add("event3", "Brannix One Buttons\n");
  tree.add("event1", "Brannix One Keys\n");
  tree.add("event10", "  Brannix One Side Buttons \n");
  tree.add("event2", "Other Buttons\n");
  tree.add("event5", "Brannix One Buttons \xff\n");  // not text
  tree.add("input3", "Brannix One Buttons\n");       // not an event node
  tree.add("mouse0", "Brannix One Buttons\n");

  auto reader = ui::open_buttons(tree.root());
  ASSERT_TRUE(reader) << reader.error().text;
  const std::vector<int> fds = reader->fds();
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_EQ(fd_target(fds[0]), tree.node_path("event10"));
  EXPECT_EQ(fd_target(fds[1]), tree.node_path("event3"));
  for (int fd : fds) {
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

// With node=false, event1 is listed with a matching name but has no device that can be opened, so
// it is skipped rather than failing the whole call.
TEST(OpenButtons, SkipsANodeThatDoesNotOpen) {
  InputTree tree;
  tree.add("event1", "Brannix One Buttons", /*node=*/false);
  tree.add("event2", "Brannix One Buttons");

  auto reader = ui::open_buttons(tree.root());
  ASSERT_TRUE(reader) << reader.error().text;
  ASSERT_EQ(reader->fds().size(), 1u);
  EXPECT_EQ(fd_target(reader->fds()[0]), tree.node_path("event2"));

  // The reader works on the one it opened.
  ui::OwnedFd input = tree.writer("event2");
  // A single key record with value 1 is a press, here of Up.
  send(input, key_record(KEY_UP, 1));
  EXPECT_EQ(ui::read_button_events(*reader), (ButtonEvent{true, Button::Up}));
}

// There are three failure texts: no name matches, every match fails to open, and the root itself
// is missing, in which case the OS error is passed through.
TEST(OpenButtons, Errors) {
  {
    InputTree tree;
    tree.add("event1", "Brannix One Keys");
    tree.add("event2", "Gpio Buttons");
    auto reader = ui::open_buttons(tree.root());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text, "no input device named Brannix One ... Buttons");
  }
  {
    InputTree tree;
    tree.add("event1", "Brannix One Buttons", false);
    tree.add("event4", "Brannix One Buttons", false);
    auto reader = ui::open_buttons(tree.root());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text, "found button devices but could not open any of them");
  }
  {
    TempDir empty("brannix-ui-noinput");
    auto reader = ui::open_buttons(empty.str());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text, "No such file or directory (os error 2)");
  }
}

// The reader is held in an optional because it can only be built in SetUp, after open_buttons has
// succeeded on the one-device tree.
class ButtonReading : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.add("event1", "Brannix One Buttons");
    auto opened = ui::open_buttons(tree.root());
    ASSERT_TRUE(opened) << opened.error().text;
    reader.emplace(std::move(*opened));
    input = tree.writer("event1");
  }

  InputTree tree;
  std::optional<ui::ButtonReader> reader;
  ui::OwnedFd input;
};

TEST_F(ButtonReading, PressAndReleaseInOneReadComeOutOneByOne) {
  // Both records arrive in one write, yet they come out one per call and are followed by nullopt.
  // The sync records produce no events.
  send(input, key_record(KEY_ENTER, 1) + sync_record() + key_record(KEY_ENTER, 0) + sync_record());
  EXPECT_EQ(ui::read_button_events(*reader), (ButtonEvent{true, Button::Ok}));
  EXPECT_EQ(ui::read_button_events(*reader), (ButtonEvent{false, Button::Ok}));
  EXPECT_EQ(ui::read_button_events(*reader), std::nullopt);
}

TEST_F(ButtonReading, NothingPendingGivesNothing) {
  EXPECT_EQ(ui::read_button_events(*reader), std::nullopt);
  // With the writer gone, a read returns 0 bytes, and that too must give nullopt rather than an
  // error or a spurious event.
  input.reset();  // no writer left: reads now return 0
  EXPECT_EQ(ui::read_button_events(*reader), std::nullopt);
}

TEST_F(ButtonReading, OnlyPressesAndReleasesOfKnownKeysCount) {
  // Only a value of 1 or 0 on a mapped key counts. The repeat (2), the values 3 and -1, the MSC
  // and REL records, the sync, KEY_Q and both KEY_ESC records are all dropped, because KEY_ESC is
  // not mapped. The single event is the final KEY_Z press, which maps to Escape.
  send(input, sync_record() + key_record(KEY_ENTER, 2) + input_record(EV_MSC, MSC_SCAN, 28) + key_record(KEY_ESC, 1) +
                  key_record(KEY_ESC, 0) + key_record(KEY_Q, 1) + key_record(KEY_UP, 3) + key_record(KEY_UP, -1) +
                  input_record(EV_REL, REL_X, 1) + key_record(KEY_Z, 1));
  EXPECT_THAT(drain(*reader), ::testing::ElementsAre(ButtonEvent{true, Button::Escape}));
}

// Each of the thirteen mapped keys is pressed once, in table order, and the events must come back
// in that same order.
TEST_F(ButtonReading, EveryKeyMapsToItsButton) {
  const std::vector<std::pair<std::uint16_t, Button>> table = {
      {KEY_UP, Button::Up},    {KEY_DOWN, Button::Down},      {KEY_LEFT, Button::Left},     {KEY_RIGHT, Button::Right},
      {KEY_ENTER, Button::Ok}, {KEY_BACKSPACE, Button::Back}, {KEY_TAB, Button::AppSwitch}, {KEY_A, Button::Ptt},
      {KEY_Z, Button::Escape}, {KEY_X, Button::View},         {KEY_C, Button::Power},       {KEY_V, Button::Edit},
      {KEY_B, Button::Run}};
  std::string bytes;
  std::vector<ButtonEvent> expected;
  for (const auto& [code, button] : table) {
    bytes += key_record(code, 1);
    expected.push_back({true, button});
  }
  send(input, bytes);
  EXPECT_EQ(drain(*reader), expected);
}

// These spellings are the ones PrintTo writes into failure messages.
TEST(ButtonNames, AreThePrintedNames) {
  EXPECT_EQ(ui::button_name(Button::Up), "Up");
  EXPECT_EQ(ui::button_name(Button::Ok), "Ok");
  EXPECT_EQ(ui::button_name(Button::AppSwitch), "AppSwitch");
  EXPECT_EQ(ui::button_name(Button::Ptt), "Ptt");
  EXPECT_EQ(ui::button_name(Button::Escape), "Escape");
  EXPECT_EQ(ui::button_name(Button::Run), "Run");
}

TEST_F(ButtonReading, TrailingPartialRecordIsDropped) {
  // Only the first 10 bytes of a record are sent, so the reader holds an incomplete record after
  // the two complete ones.
  const std::string partial = key_record(KEY_DOWN, 1).substr(0, 10);
  send(input, key_record(KEY_LEFT, 1) + key_record(KEY_LEFT, 0) + partial);
  EXPECT_THAT(drain(*reader),
              ::testing::ElementsAre(ButtonEvent{true, Button::Left}, ButtonEvent{false, Button::Left}));
  // What follows is read from a record boundary again.
  send(input, key_record(KEY_RIGHT, 1));
  EXPECT_THAT(drain(*reader), ::testing::ElementsAre(ButtonEvent{true, Button::Right}));
}

// Records alternate press and release (even i is a press), and every third one is Up: i=0 is a
// press of Up, i=1 a release of Down, i=3 a release of Up. All 45 must come back complete and in
// order.
TEST_F(ButtonReading, BurstLongerThanOneReadIsReadWhole) {
  std::string bytes;
  std::vector<ButtonEvent> expected;
  for (int i = 0; i < 45; ++i) {
    const bool press = i % 2 == 0;
    const Button button = i % 3 == 0 ? Button::Up : Button::Down;
    bytes += key_record(button == Button::Up ? KEY_UP : KEY_DOWN, press ? 1 : 0);
    expected.push_back({press, button});
  }
  send(input, bytes);
  EXPECT_EQ(drain(*reader), expected);
}

// The first call reads both V records and keeps the release queued. The KEY_B record written after
// that still has 24 unread bytes after the second call, because the device is read again only once
// the queue is empty, which happens on the third call.
TEST_F(ButtonReading, DevicesAreReadOnlyWhenTheQueueIsEmpty) {
  const int fd = reader->fds()[0];
  send(input, key_record(KEY_V, 1) + key_record(KEY_V, 0));
  EXPECT_EQ(ui::read_button_events(*reader), (ButtonEvent{true, Button::Edit}));
  send(input, key_record(KEY_B, 1));
  EXPECT_EQ(pending_bytes(fd), 24);
  EXPECT_EQ(ui::read_button_events(*reader), (ButtonEvent{false, Button::Edit}));
  EXPECT_EQ(pending_bytes(fd), 24);
  EXPECT_EQ(ui::read_button_events(*reader), (ButtonEvent{true, Button::Run}));
  EXPECT_EQ(pending_bytes(fd), 0);
}

// Device two is written first, but both of device one's events come out before device two's event,
// so the order follows the devices rather than arrival time.
TEST(ButtonReadingDevices, EventsComeInFileOrder) {
  InputTree tree;
  tree.add("event1", "Brannix One Buttons");
  tree.add("event2", "Brannix One Extra Buttons");
  auto reader = ui::open_buttons(tree.root());
  ASSERT_TRUE(reader) << reader.error().text;
  ui::OwnedFd first = tree.writer("event1");
  ui::OwnedFd second = tree.writer("event2");
  send(second, key_record(KEY_C, 1));
  send(first, key_record(KEY_X, 1) + key_record(KEY_X, 0));
  EXPECT_THAT(drain(*reader), ::testing::ElementsAre(ButtonEvent{true, Button::View}, ButtonEvent{false, Button::View},
                                                     ButtonEvent{true, Button::Power}));
}

}  // namespace
}  // namespace brannix::test
