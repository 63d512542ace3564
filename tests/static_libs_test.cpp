// script/static-libs against a mirror of the test's own: the stand-ins in
// tests/fixtures/static-libs/bin answer for apt, dpkg-query and
// dpkg-source, and the sources they unpack build in a moment with the
// real make and cmake. What is checked: which version each library is
// built from, what the run says about it, and when it builds again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/base/spawn.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return lines;
}

std::string contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& each : lines)
    if (each == line)
      return {};
  return "no line \"" + line + "\"";
}

// What a command prints, its last newline dropped.
std::string output_of(const std::vector<std::string>& argv) {
  auto done = run_program(SpawnRequest{.argv = argv});
  EXPECT_TRUE(done && done->status && done->status->success()) << argv.front();
  std::string output = done ? done->output : std::string{};
  if (output.ends_with('\n'))
    output.pop_back();
  return output;
}

// One library as the script knows it.
struct Library {
  std::string name;     // the script's, its stamp's and its log's
  std::string label;    // the name its lines go by
  std::string source;   // Debian's source package
  std::string dev;      // the -dev package whose version it follows
  std::string archive;  // one archive it installs
};

const Library curl{"curl", "curl", "curl", "libcurl4-openssl-dev", "libcurl.a"};
const Library fdisk{"fdisk", "util-linux", "util-linux", "libfdisk-dev", "libfdisk.a"};
const Library fmt{"fmt", "fmt", "fmtlib", "libfmt-dev", "libfmt.a"};

constexpr const char* curl_u15 = "7.88.1-10+deb12u15";
constexpr const char* fdisk_u4 = "2.38.1-5+deb12u4";
constexpr const char* fmt_2 = "9.1.0+ds1-2";

class StaticLibs : public ::testing::Test {
 protected:
  StaticLibs() {
    dir.symlink(BRANNIX_SOURCE_DIR "/script/static-libs", "project/script/static-libs");
    dir.mkdir("mirror");
    // The board's packages beside the machine's, at other versions: the
    // machine's build follows the machine's.
    install(curl, curl_u15);
    install(fdisk, fdisk_u4);
    install(fmt, fmt_2);
    for (const Library* library : {&curl, &fdisk, &fmt})
      foreign += library->dev + ":" + (arch == "arm64" ? "amd64" : "arm64") + " 1.0-1\n";
    for (const Library* library : {&curl, &fdisk, &fmt})
      serve(*library, installed_versions[library->dev + ":" + arch]);
  }

  void install(const Library& library, const std::string& version) {
    installed_versions[library.dev + ":" + arch] = version;
  }

  // In the source index, in the order madison gives (the archive's).
  void list(const Library& library, const std::string& version, const std::string& suite) {
    madison += library.source + " | " + version + " | http://mirror.invalid/debian " + suite + "/main Sources\n";
  }

  void deliver(const Library& library, const std::string& version) {
    fetchable += library.source + "=" + version + "\n";
  }

  // Listed and delivered, from the main suite.
  void serve(const Library& library, const std::string& version) {
    list(library, version, "bookworm");
    deliver(library, version);
  }

  // The mirror lists the installed fdisk but delivers only the one
  // before it; curl and fmt are served as installed.
  void fdisk_delivered_only_older() {
    madison.clear();
    fetchable.clear();
    serve(curl, curl_u15);
    serve(fmt, fmt_2);
    list(fdisk, "2.38.1-5+deb12u3", "bookworm");
    list(fdisk, fdisk_u4, "bookworm-security");
    deliver(fdisk, "2.38.1-5+deb12u3");
  }

  void write_mirror() {
    std::string installed = foreign;
    for (const auto& [package, version] : installed_versions)
      installed += package + " " + version + "\n";
    dir.write("mirror/installed", installed);
    dir.write("mirror/madison", madison);
    dir.write("mirror/fetchable", fetchable);
  }

  ProgramRun run() {
    write_mirror();
    fs::remove(dir / "mirror/calls");
    auto done = run_program(
        // By a relative path, as a person starts it from elsewhere.
        SpawnRequest{.argv = {"project/script/static-libs"},
                     .environment = {{"FAKE_MIRROR", (dir / "mirror").string()},
                                     {"PATH", BRANNIX_FIXTURE_DIR "/static-libs/bin:" + spawn_search_path()}},
                     .working_directory = dir.str()},
        std::chrono::seconds(120));
    EXPECT_TRUE(done) << done.error();
    EXPECT_TRUE(done && done->status) << "static-libs did not end";
    return done ? *done : ProgramRun{};
  }

  // What the stand-ins were asked since the run began.
  std::vector<std::string> calls() const {
    return fs::exists(dir / "mirror/calls") ? lines_of(slurp(dir / "mirror/calls")) : std::vector<std::string>{};
  }

  fs::path prefix() const { return dir / "project/build/static-libs" / triplet; }

  // What the library's archive was built from ("source version"), empty
  // when it is not there.
  std::string built_from(const Library& library) const {
    const fs::path archive = prefix() / "lib" / library.archive;
    if (!fs::exists(archive))
      return {};
    std::string content = slurp(archive);
    if (content.ends_with('\n'))
      content.pop_back();
    return content;
  }

  bool source_tree(const Library& library, const std::string& version) const {
    return fs::exists(dir / "project/build/static-libs/sources" / (library.source + "_" + version) / "tree");
  }

  std::string log_path(const Library& library) const {
    return "build/static-libs/" + triplet + "/logs/" + library.name + ".log";
  }

  std::string note(const Library& library, const std::string& built, const std::string& relation,
                   const std::string& wanted) const {
    return "static-libs: " + library.label + " for " + triplet + " is built from " + library.source + " " + built +
           ", " + relation + " than the installed " + library.dev + " " + wanted +
           ", whose source the mirror does not deliver; asked for again once a day and when the installed version "
           "changes";
  }

  // The one line of a run that does not ask the mirror for the installed
  // version, up to the times it names.
  std::pair<std::string, std::string> not_asked(const Library& library, const std::string& built,
                                                const std::string& wanted) const {
    return {"static-libs: " + library.label + " for " + triplet + " stays built from " + library.source + " " + built +
                ": the mirror did not deliver the installed " + library.dev + " " + wanted + " at ",
            " unless the installed version changes"};
  }

  // The mirror was last asked for the library's installed version more
  // than a day ago.
  void a_day_passes(const Library& library) const {
    const fs::path asked = prefix() / "asked" / library.name;
    ASSERT_TRUE(fs::exists(asked));
    fs::last_write_time(asked, fs::last_write_time(asked) - std::chrono::hours(25));
  }

  TempDir dir{"brannix-static-libs"};
  const std::string arch = output_of({"dpkg", "--print-architecture"});
  const std::string triplet = output_of({"gcc", "-dumpmachine"});
  std::map<std::string, std::string> installed_versions;  // of the machine's architecture
  std::string foreign;                                    // the board's, listed first
  std::string madison;
  std::string fetchable;
};

TEST_F(StaticLibs, BuildsTheInstalledVersionsOnceAndSaysWhatItDoes) {
  const ProgramRun first = run();
  ASSERT_TRUE(first.status && first.status->success()) << first.errors;
  const auto lines = lines_of(first.errors);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "static-libs: building curl, util-linux and fmt from Debian's sources for the static "
                           "installer (" + triplet + "): first run only");
  for (const auto& [library, version] : {std::pair{&curl, curl_u15}, {&fdisk, fdisk_u4}, {&fmt, fmt_2}}) {
    SCOPED_TRACE(library->name);
    EXPECT_EQ(built_from(*library), library->source + " " + version);
    EXPECT_TRUE(source_tree(*library, version));
    const std::string line = "static-libs: " + library->label + " " + version + ": ";
    EXPECT_EQ(contains(lines, line + "building, its output in " + log_path(*library)), "");
    std::size_t ends = 0;
    for (const auto& each : lines)
      ends += each.starts_with(line + "built in ");
    EXPECT_EQ(ends, 1u) << first.errors;
    // The build's own output, warnings included, stays in its log.
    EXPECT_NE(slurp(dir / "project" / log_path(*library)).find("warning: a warning that stays in the log"),
              std::string::npos);
  }
  EXPECT_EQ(first.errors.find("a warning that stays in the log"), std::string::npos) << first.errors;
  EXPECT_EQ(first.errors.find("than the installed"), std::string::npos) << first.errors;
  // Debian's OpenSSL flavour of curl: the last two patches taken back out.
  for (const char* flavour : {"gnutls-flavour", "nss-flavour"})
    EXPECT_FALSE(fs::exists(dir / "project/build/static-libs/sources" / (std::string("curl_") + curl_u15) / "tree" /
                            flavour));

  // Nothing to do, and the mirror is not asked.
  const ProgramRun second = run();
  ASSERT_TRUE(second.status && second.status->success()) << second.errors;
  EXPECT_EQ(second.errors, "");
  EXPECT_EQ(calls(), std::vector<std::string>{});

  // An upgrade of one -dev package rebuilds that library alone.
  install(fmt, "9.1.0+ds1-3");
  serve(fmt, "9.1.0+ds1-3");
  const ProgramRun upgraded = run();
  ASSERT_TRUE(upgraded.status && upgraded.status->success()) << upgraded.errors;
  EXPECT_EQ(calls(), (std::vector<std::string>{"update", "source fmtlib=9.1.0+ds1-3", "build fmtlib 9.1.0+ds1-3"}));
  EXPECT_EQ(built_from(fmt), "fmtlib 9.1.0+ds1-3");
  EXPECT_EQ(built_from(curl), std::string("curl ") + curl_u15);
}

// Where the mirror cannot deliver the installed version's source, the
// newest it can, in Debian's version order, and the run's last line says so.
struct Fallback {
  const char* name;
  const Library* library;
  std::string installed;
  std::vector<std::pair<std::string, std::string>> listed;  // version, suite, in madison's order
  std::vector<std::string> delivered;
  std::string built;
  std::string relation;
};

void PrintTo(const Fallback& fallback, std::ostream* out) {
  *out << fallback.name;
}

class StaticLibsFallback : public StaticLibs, public ::testing::WithParamInterface<Fallback> {};

TEST_P(StaticLibsFallback, BuildsTheNewestVersionTheMirrorDeliversAndSaysSo) {
  const Fallback& row = GetParam();
  const Library& library = *row.library;
  install(library, row.installed);
  madison.clear();
  fetchable.clear();
  for (const Library* other : {&curl, &fdisk, &fmt})
    if (other != &library)
      serve(*other, installed_versions[other->dev + ":" + arch]);
  for (const auto& [version, suite] : row.listed)
    list(library, version, suite);
  for (const auto& version : row.delivered)
    deliver(library, version);

  const ProgramRun done = run();
  ASSERT_TRUE(done.status && done.status->success()) << done.errors;
  EXPECT_EQ(built_from(library), library.source + " " + row.built);
  // The source and the stamp go by the version built.
  EXPECT_TRUE(source_tree(library, row.built));
  EXPECT_FALSE(fs::exists(dir / "project/build/static-libs/sources" / (library.source + "_" + row.installed)));
  EXPECT_EQ(slurp(prefix() / "stamps" / library.name).substr(0, library.source.size() + row.built.size() + 2),
            library.source + " " + row.built + " ");
  const std::string expected = note(library, row.built, row.relation, row.installed);
  const auto lines = lines_of(done.errors);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), expected);
  EXPECT_EQ(slurp(prefix() / "fallbacks"), expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StaticLibsFallback,
    ::testing::Values(
        // The security suite's source answers 404 though its index lists it.
        Fallback{"SecuritySourceMissing", &fdisk, fdisk_u4,
                 {{"2.38.1-5+deb12u3", "bookworm"}, {fdisk_u4, "bookworm-security"}},
                 {"2.38.1-5+deb12u3"}, "2.38.1-5+deb12u3", "older"},
        // Neither madison's order (u5 first) nor the strings' (u5 > u15).
        Fallback{"NewestByVersionOrder", &curl, "7.88.1-10+deb12u16",
                 {{"7.88.1-10+deb12u16", "bookworm-security"}, {"7.88.1-10+deb12u5", "bookworm"},
                  {curl_u15, "bookworm-updates"}, {"7.88.1-10+deb12u5", "bookworm-updates"}},
                 {"7.88.1-10+deb12u5", curl_u15}, curl_u15, "older"},
        // The installed version is gone from the mirror, a newer one is there.
        Fallback{"NewerThanInstalled", &fmt, fmt_2,
                 {{"8.1.1+ds1-2", "bookworm"}, {"9.1.0+ds1-3", "bookworm-updates"}, {fmt_2, "bookworm"}},
                 {"8.1.1+ds1-2", "9.1.0+ds1-3"}, "9.1.0+ds1-3", "newer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StaticLibs, AFallbackAsksForTheInstalledVersionOnceADayUntilTheMirrorDeliversIt) {
  fdisk_delivered_only_older();
  const std::string expected = note(fdisk, "2.38.1-5+deb12u3", "older", fdisk_u4);
  ASSERT_TRUE(run().status->success());

  // Within a day nothing is asked, and one line says why; the note stays
  // for script/build-board.
  const ProgramRun soon = run();
  ASSERT_TRUE(soon.status && soon.status->success()) << soon.errors;
  EXPECT_EQ(calls(), std::vector<std::string>{});
  const auto [starts, ends] = not_asked(fdisk, "2.38.1-5+deb12u3", fdisk_u4);
  ASSERT_EQ(lines_of(soon.errors).size(), 1u) << soon.errors;
  EXPECT_TRUE(soon.errors.starts_with(starts) && soon.errors.ends_with(ends + "\n")) << soon.errors;
  EXPECT_EQ(slurp(prefix() / "fallbacks"), expected + "\n");

  // A day later it is asked again; the build it has stays.
  ASSERT_NO_FATAL_FAILURE(a_day_passes(fdisk));
  const ProgramRun again = run();
  ASSERT_TRUE(again.status && again.status->success()) << again.errors;
  EXPECT_EQ(calls(), (std::vector<std::string>{"update", std::string("source util-linux=") + fdisk_u4}));
  ASSERT_FALSE(lines_of(again.errors).empty());
  EXPECT_EQ(lines_of(again.errors).back(), expected);

  // A mirror out of reach, and the sources gone: the build it has stays,
  // and the run says so.
  fs::remove_all(dir / "project/build/static-libs/sources");
  dir.write("mirror/offline", "");
  ASSERT_NO_FATAL_FAILURE(a_day_passes(fdisk));
  const ProgramRun offline = run();
  ASSERT_TRUE(offline.status && offline.status->success()) << offline.errors;
  EXPECT_EQ(contains(lines_of(offline.errors),
                     "static-libs: warning: the mirror delivers no source of util-linux; keeping util-linux "
                     "2.38.1-5+deb12u3"),
            "")
      << offline.errors;
  EXPECT_EQ(lines_of(offline.errors).back(), expected);
  EXPECT_EQ(built_from(fdisk), "util-linux 2.38.1-5+deb12u3");
  fs::remove(dir / "mirror/offline");

  // An offline ask counts too.
  EXPECT_TRUE(run().errors.starts_with(starts));
  EXPECT_EQ(calls(), std::vector<std::string>{});

  // The first run that gets it rebuilds it, and the note is gone.
  deliver(fdisk, fdisk_u4);
  ASSERT_NO_FATAL_FAILURE(a_day_passes(fdisk));
  const ProgramRun delivered = run();
  ASSERT_TRUE(delivered.status && delivered.status->success()) << delivered.errors;
  EXPECT_EQ(calls(), (std::vector<std::string>{"update", std::string("source util-linux=") + fdisk_u4,
                                               std::string("build util-linux ") + fdisk_u4}));
  EXPECT_EQ(built_from(fdisk), std::string("util-linux ") + fdisk_u4);
  EXPECT_EQ(delivered.errors.find("than the installed"), std::string::npos) << delivered.errors;
  EXPECT_FALSE(fs::exists(prefix() / "fallbacks"));
  EXPECT_EQ(run().errors, "");
}

// A new installed version is asked for at once, however lately the mirror
// was asked for the one before.
TEST_F(StaticLibs, AFallbackAsksForANewInstalledVersionAtOnce) {
  fdisk_delivered_only_older();
  ASSERT_TRUE(run().status->success());

  install(fdisk, "2.38.1-5+deb12u5");
  list(fdisk, "2.38.1-5+deb12u5", "bookworm-security");
  const ProgramRun upgraded = run();
  ASSERT_TRUE(upgraded.status && upgraded.status->success()) << upgraded.errors;
  EXPECT_EQ(calls(), (std::vector<std::string>{"update", "source util-linux=2.38.1-5+deb12u5",
                                               std::string("source util-linux=") + fdisk_u4}));
  ASSERT_FALSE(lines_of(upgraded.errors).empty());
  EXPECT_EQ(lines_of(upgraded.errors).back(), note(fdisk, "2.38.1-5+deb12u3", "older", "2.38.1-5+deb12u5"));
  // And then not again within the day.
  EXPECT_TRUE(run().errors.starts_with(not_asked(fdisk, "2.38.1-5+deb12u3", "2.38.1-5+deb12u5").first));
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(StaticLibs, FailsWhenTheMirrorDeliversNoVersion) {
  fetchable.clear();
  serve(fdisk, fdisk_u4);
  serve(fmt, fmt_2);
  list(curl, "7.88.1-10+deb12u5", "bookworm-security");
  const ProgramRun done = run();
  ASSERT_TRUE(done.status);
  EXPECT_FALSE(done.status->success());
  const auto lines = lines_of(done.errors);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "static-libs: no version of curl can be fetched");
  for (const char* version : {curl_u15, "7.88.1-10+deb12u5"})
    EXPECT_NE(done.errors.find(std::string("curl_") + version + ".dsc  404  Not Found"), std::string::npos)
        << done.errors;
  EXPECT_EQ(built_from(curl), "");
  EXPECT_FALSE(fs::exists(prefix() / "stamps/curl"));
}

TEST_F(StaticLibs, AFailedBuildShowsTheEndOfItsLogAndBuildsAgainNextTime) {
  dir.write("mirror/broken", "util-linux\n");
  const ProgramRun failed = run();
  ASSERT_TRUE(failed.status);
  EXPECT_FALSE(failed.status->success());
  const auto lines = lines_of(failed.errors);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(contains(lines, "  configure: error: this tree does not build"), "") << failed.errors;
  EXPECT_EQ(lines.back(), std::string("static-libs: building util-linux ") + fdisk_u4 +
                              " failed; its whole log: " + log_path(fdisk));
  EXPECT_FALSE(fs::exists(prefix() / "stamps/fdisk"));

  fs::remove(dir / "mirror/broken");
  const ProgramRun mended = run();
  ASSERT_TRUE(mended.status && mended.status->success()) << mended.errors;
  std::vector<std::string> builds;
  for (const auto& call : calls())
    if (call.starts_with("build "))
      builds.push_back(call);
  EXPECT_EQ(builds, (std::vector<std::string>{std::string("build util-linux ") + fdisk_u4, "build fmtlib 9.1.0+ds1-2"}));
  EXPECT_EQ(built_from(fdisk), std::string("util-linux ") + fdisk_u4);
}

}  // namespace
}  // namespace brannix::test
