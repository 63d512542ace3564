// script/demo as a newcomer runs it, in a network namespace of its own
// with only the loopback device: every source (a local bundle, the
// bucket's channel, the custom builds) has rows, so nothing was asked of
// another host, and the demo's HTTP server ends with the demo, also when
// the demo is killed. As root (the fixture board's eMMC is a loop
// device). And the folder it works in: the demo takes only one it made
// (its mark) or a new or empty one, and leaves a person's folder as it is.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loop_device.hpp"
#include "support/mount_namespace.hpp"
#include "support/processes.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

// The demo builds its sources and a 32 GiB eMMC first; under a loaded test
// run that takes a while.
constexpr auto start_wait = std::chrono::minutes(3);

// Why the demo cannot run here in a namespace of its own, or empty.
std::string demo_unavailable() {
  if (::geteuid() != 0)
    return "not root";
  if (std::string why = tmux_unavailable(); !why.empty())
    return why;
  if (std::string why = mount_namespaces_unavailable(); !why.empty())
    return why;
  if (std::string why = loop_devices_unavailable(); !why.empty())
    return why;
  const auto probe = run_program(SpawnRequest{.argv = {"unshare", "--net", "--", "ip", "link", "set", "lo", "up"}});
  if (!probe || !probe->status || !probe->status->success())
    return "no network namespace with a loopback device (unshare --net, ip)";
  return {};
}

std::vector<std::string> command_line_of(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string argument;
  while (std::getline(in, argument, '\0'))
    argv.push_back(argument);
  return argv;
}

// The HTTP server serving `served`, found by its command line.
std::optional<pid_t> server_serving(const fs::path& served) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::vector<std::string> argv = command_line_of(entry.path());
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--root" && argv[i + 1] == served.string() && argv[0].ends_with("brannix-http-serve"))
        return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = demo_unavailable(); !why.empty())
      GTEST_SKIP() << why;
  }

  void TearDown() override {
    session.reset();
    // The fixture board goes with the host program, which ends with the
    // pane: wait for its loop devices to go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const fs::path board = demo_dir.path() / "board";
    while (!loops_backed_by(board).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(loops_backed_by(board), std::vector<std::string>{}) << "the demo's eMMC is left";
  }

  void start() {
    auto started = TmuxSession::start(TmuxStart{
        .argv = {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\" --no-build",
                 std::string(BRANNIX_SOURCE_DIR) + "/script/demo"},
        .columns = 120,
        .rows = 60,
        .environment = {{"BUILD_DIR", BRANNIX_BUILD_DIR}, {"DEMO_DIR", demo_dir.str()}},
        .working_directory = BRANNIX_SOURCE_DIR});
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
  }

  std::string shows(std::string_view text, std::chrono::milliseconds timeout = screen_wait_default) {
    auto screen = session->wait_for(text, timeout);
    EXPECT_TRUE(screen) << screen.error();
    return screen ? *screen : std::string();
  }

  void keys(const std::vector<std::string>& names) {
    auto sent = session->send_keys(names);
    ASSERT_TRUE(sent) << sent.error();
  }

  void back_from(std::string_view breadcrumb) {
    keys({"Escape"});
    auto gone = session->wait_gone(breadcrumb);
    ASSERT_TRUE(gone) << gone.error();
  }

  TempDir demo_dir{"brannix-demo"};
  std::optional<TmuxSession> session;
};

TEST_F(Demo, EverySourceHasRowsWithOnlyTheLoopbackDevice) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The last line of discovery: the bucket's bundle preselected.
  const std::string first = shows("bundle stable 2025.02: 2 profile(s), u-boot for brannix-one", start_wait);
  for (const char* line : {"1 local bundle(s) found", "update channels: stable",
                           "server supports device type(s): brannix-one, generic",
                           "catalog: 1 u-boot, 1 boot menu, 1 recovery, 1 snapshot build(s)", "Phase   : ready"})
    EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
  for (const char* failure : {"listing update channels:", "could not read the device types", "image server:",
                              "failed", "Could not resolve"})
    EXPECT_EQ(first.find(failure), std::string::npos) << failure << "\n" << first;

  keys({"Enter"});
  const std::string source = shows("Custom development build ›");
  for (const char* row : {"Stable ›", "Local bundle  (1) ›"})
    EXPECT_NE(source.find(row), std::string::npos) << row << "\n" << source;
  keys({"Down", "Enter"});
  shows("2025.01-42  (archive)");
  ASSERT_NO_FATAL_FAILURE(back_from("Source › Local bundle"));
  keys({"Down", "Enter"});
  const std::string custom = shows("Source › Custom development build");
  for (const char* row : {"U-Boot build  (#42)", "Boot menu build  (#42)", "Recovery build  (#42)",
                          "Snapshot build  (#42)"})
    EXPECT_NE(custom.find(row), std::string::npos) << row << "\n" << custom;
  ASSERT_NO_FATAL_FAILURE(back_from("Source › Custom development build"));
  keys({"Up", "Up", "Enter"});
  shows("brannixos-2025.02");
  ASSERT_NO_FATAL_FAILURE(back_from("Source › Stable"));

  const std::optional<pid_t> server = server_serving(demo_dir.path() / "served");
  ASSERT_TRUE(server) << "no HTTP server serves the demo's sources";
  keys({"q"});
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(process_ends_within(*server, std::chrono::seconds(10))) << "the demo's HTTP server outlived it";
  EXPECT_FALSE(fs::exists(demo_dir.path() / "board"));

  // What the installer asked, all of it of the demo's server.
  const std::string requests = slurp(demo_dir.path() / "requests.log");
  for (const char* request :
       {"GET /storage/v1/b/demo/o?prefix=bundles%2F&delimiter=%2F&", "GET /storage/v1/b/demo/o?prefix=bundles%2Fstable%2F&",
        "GET /bundles/stable/brannixos-2025.02/manifest.json\n", "GET /u-boot/manifest.json\n",
        "GET /rootfs/rootfs__linux-mainline=6.12.3/manifest.json\n"})
    EXPECT_NE(requests.find(request), std::string::npos) << request << "\n" << requests;
}

// However the demo ends: killed at once, its server goes too, since only
// the demo held the server's input.
TEST_F(Demo, ItsServerEndsWhenTheDemoIsKilled) {
  ASSERT_NO_FATAL_FAILURE(start());
  shows("Phase   : ready", start_wait);
  const std::optional<pid_t> server = server_serving(demo_dir.path() / "served");
  ASSERT_TRUE(server) << "no HTTP server serves the demo's sources";
  ASSERT_EQ(::kill(session->pid(), SIGKILL), 0);
  EXPECT_TRUE(process_ends_within(*server, std::chrono::seconds(10))) << "the killed demo's HTTP server runs on";
}

// The demo's folder as DEMO_DIR names it, laid out below a folder of the
// test's own before the demo runs without a terminal: it goes as far as
// making the sample sources, then stops before the installer.
struct DemoFolder {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path below DEMO_DIR, content
  std::vector<std::pair<std::string, std::string>> links;  // path below DEMO_DIR, target
  bool taken;
  bool empty_folder = false;  // DEMO_DIR made, with nothing in it
};

void PrintTo(const DemoFolder& folder, std::ostream* out) {
  *out << folder.name;
}

class DemoFolders : public ::testing::TestWithParam<DemoFolder> {
 protected:
  ProgramRun demo() {
    auto done = run_program(SpawnRequest{.argv = {std::string(BRANNIX_SOURCE_DIR) + "/script/demo", "--no-build"},
                                         .environment = {{"BUILD_DIR", BRANNIX_BUILD_DIR}, {"DEMO_DIR", demo_dir.string()}},
                                         .working_directory = BRANNIX_SOURCE_DIR},
                            std::chrono::minutes(2));
    EXPECT_TRUE(done) << done.error();
    EXPECT_TRUE(done && done->status) << "the demo did not end";
    return done ? *done : ProgramRun{};
  }

  TempDir home{"brannix-demo-home"};
  const fs::path demo_dir = home.path() / "demo";
};

constexpr std::string_view no_terminal = "script/demo needs an interactive terminal";

TEST_P(DemoFolders, TakesOnlyAFolderOfItsOwnOrANewOne) {
  const DemoFolder& row = GetParam();
  if (row.empty_folder)
    home.mkdir("demo");
  for (const auto& [path, content] : row.files)
    home.write("demo/" + path, content);
  for (const auto& [path, target] : row.links)
    home.symlink(target, "demo/" + path);

  const ProgramRun done = demo();
  ASSERT_TRUE(done.status);
  EXPECT_FALSE(done.status->success());
  if (row.taken) {
    EXPECT_NE(done.errors.find(no_terminal), std::string::npos) << done.errors;
    EXPECT_EQ(fs::symlink_status(demo_dir / ".brannixos-demo").type(), fs::file_type::regular);
    EXPECT_TRUE(fs::exists(demo_dir / "served/bundles/stable/brannixos-2025.02/manifest.json"));
    EXPECT_FALSE(fs::exists(demo_dir / "served/stale")) << "what the demo made before stays";
    return;
  }
  EXPECT_EQ(done.errors.find(no_terminal), std::string::npos) << done.errors;
  EXPECT_EQ(done.errors, "script/demo: refusing DEMO_DIR " + demo_dir.string() +
                             ": it holds files the demo did not make (it has no .brannixos-demo), and the demo "
                             "removes its own served/ and board/ there; name a new or empty folder\n");
  EXPECT_EQ(done.output, "");
  // Everything as it was, and nothing added.
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(demo_dir); it != fs::recursive_directory_iterator(); ++it)
    entries += !it->is_directory() || it->is_symlink();
  EXPECT_EQ(entries, row.files.size() + row.links.size());
  for (const auto& [path, content] : row.files)
    EXPECT_EQ(slurp(demo_dir / path), content) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DemoFolders,
    ::testing::Values(
        DemoFolder{"New", {}, {}, true},
        DemoFolder{"Empty", {}, {}, true, true},
        // A person's home with folders of the demo's names.
        DemoFolder{"APersonsServedAndBoard",
                   {{"served/site/index.html", "mine"}, {"board/notes.txt", "mine too"}, {".profile", "x"}}, {}, false},
        DemoFolder{"OnlyServedAndBoardOfAPerson", {{"served/index.html", "mine"}, {"board/notes.txt", "mine"}}, {}, false},
        // A mark must be the demo's own file, not a link to one.
        DemoFolder{"AMarkThatIsALink", {{"served/index.html", "mine"}, {"elsewhere", ""}},
                   {{".brannixos-demo", "elsewhere"}}, false},
        // What a demo left before it marked its folder.
        DemoFolder{"AnEarlierDemos", {{"brannixos-demo.tar.zst", "an archive"}, {"served/stale", "an earlier run's"},
                                      {"requests.log", ""}, {"configure.log", ""}},
                   {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DemoFolders, RefusesAFileForItsFolder) {
  home.write("demo", "a file of a person");
  const ProgramRun done = demo();
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.status->code(), 1);
  EXPECT_EQ(done.errors, "script/demo: DEMO_DIR " + demo_dir.string() + " is not a folder; name a new or empty one\n");
  EXPECT_EQ(slurp(demo_dir), "a file of a person");
}

// A folder the demo made is its own the next time too.
TEST_F(DemoFolders, TakesItsOwnFolderAgain) {
  ASSERT_NE(demo().errors.find(no_terminal), std::string::npos);
  home.write("demo/served/stale", "");
  const ProgramRun again = demo();
  EXPECT_NE(again.errors.find(no_terminal), std::string::npos) << again.errors;
  EXPECT_FALSE(fs::exists(demo_dir / "served/stale"));
  EXPECT_TRUE(fs::exists(demo_dir / "brannixos-demo.tar.zst"));
}

}  // namespace
}  // namespace brannix::test
