// The rules the shipped program is linked by, on a small project of the
// same rules (tests/fixtures/static-link): an archive replaced the way a
// package upgrade replaces it, with the older file time the package
// carries, relinks the program; a build with nothing changed does not.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

std::string run(const std::vector<std::string>& argv) {
  auto done = run_program(SpawnRequest{.argv = argv}, std::chrono::seconds(120));
  EXPECT_TRUE(done) << done.error();
  if (!done)
    return {};
  EXPECT_TRUE(done->status && done->status->success()) << argv.front() << " " << argv.at(1) << ": " << done->errors
                                                       << done->output;
  return done->output;
}

class StaticLink : public ::testing::Test {
 protected:
  // The archive answering `value`, put in place as dpkg does: written
  // beside it, renamed over it, with the time the package was built.
  void install_archive(int value) {
    const fs::path source = dir / "answer.cpp";
    dir.write("answer.cpp", "extern \"C\" int answer() { return " + std::to_string(value) + "; }\n");
    run({BRANNIX_CXX_COMPILER, "-c", source.string(), "-o", (dir / "answer.o").string()});
    const fs::path fresh = dir / "lib/libanswer.a.new";
    fs::create_directories(fresh.parent_path());
    fs::remove(fresh);
    run({"ar", "rcs", fresh.string(), (dir / "answer.o").string()});
    fs::last_write_time(fresh, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    fs::rename(fresh, archive);
  }

  void build() { run({BRANNIX_CMAKE, "--build", (dir / "build").string()}); }

  std::string answer() { return run({(dir / "build/program").string()}); }

  TempDir dir{"brannix-static-link"};
  const fs::path archive = dir / "lib/libanswer.a";
};

TEST_F(StaticLink, AReplacedArchiveRelinksTheProgramThoughItIsOlder) {
  install_archive(1);
  run({BRANNIX_CMAKE, "-S", BRANNIX_FIXTURE_DIR "/static-link", "-B", (dir / "build").string(), "-G", "Ninja",
       "-DCMAKE_CXX_COMPILER=" BRANNIX_CXX_COMPILER, "-DBRANNIX_SOURCE_DIR=" BRANNIX_SOURCE_DIR,
       "-DANSWER=" + archive.string()});
  build();
  ASSERT_EQ(answer(), "1\n");

  // Nothing changed: the program stays as it was linked.
  const auto linked = fs::last_write_time(dir / "build/program");
  build();
  EXPECT_EQ(fs::last_write_time(dir / "build/program"), linked);

  install_archive(2);
  ASSERT_LT(fs::last_write_time(archive), linked);
  build();
  EXPECT_EQ(answer(), "2\n");
}

}  // namespace
}  // namespace brannix::test
