// The stop of a download: a read waiting on a silent server, a response
// head that does not come, a body that broke, and a request after the
// stop. Each ends with the stop's error soon after it, and the server sees
// nothing after it; the read timeout stays at its real 30 s, so that only
// the stop can end a wait in time. A stop of a wait comes once the reading
// thread sleeps in its poll.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "core/fetch/fetch.hpp"
#include "support/http_server.hpp"
#include "support/timed_stop.hpp"

namespace brannix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous beside the wake-up it measures, far below the 30 s of silence
// that the read timeout would take.
constexpr auto stop_bound = 10s;

std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// The whole download: http_get, then reads to the end.
Result<std::string> download(const std::string& url, Stop& stop) {
  auto reader = TRY(http_get(url, &stop));
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const std::size_t n = TRY(reader.read(buffer, sizeof buffer));
    if (n == 0)
      return out;
    out.append(buffer, n);
  }
}

struct StopCase {
  const char* name;
  test::Reply reply;  // the answer to the first request; later ones are served whole
  // When the test requests the stop.
  enum When { AtTheStall, AtTheRequest, BeforeTheRequest } when;
  std::string error;  // "{url}" for the download's URL
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

test::Reply stalled_body() {
  test::Reply reply;
  reply.stall_after = 64 * 1024;
  reply.stall = 1h;
  return reply;
}

test::Reply stalled_head() {
  test::Reply reply;
  reply.header_gap = 1h;
  return reply;
}

class FetchStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(FetchStop, EndsTheDownloadWithItsErrorAndNothingIsRequestedAfterIt) {
  const StopCase& c = GetParam();
  test::HttpServer server;
  server.put("/pack", body_of(256 * 1024));
  server.script("/pack", {c.reply});
  Stop stop;
  test::TimedStop timed;
  // While the download waits for the silent server, not between two reads.
  const pid_t reader = ::gettid();
  std::atomic<bool> waited = false;
  auto stop_waiting = [&](const test::Request&) {
    waited = test::wait_until_polling(reader);
    timed.request([&] { stop.request(SIGTERM); });
  };
  // In the body's stall: once the reader has read what came before it.
  auto stop_in_the_stall = [&](const test::Request&) {
    waited = test::wait_until_read_all(reader, server.port());
    timed.request([&] { stop.request(SIGTERM); });
  };
  if (c.when == StopCase::AtTheStall)
    server.on_stall(stop_in_the_stall);
  if (c.when == StopCase::AtTheRequest)
    server.on_request(stop_waiting);
  if (c.when == StopCase::BeforeTheRequest)
    timed.request([&] { stop.request(SIGTERM); });
  const std::string url = server.url("/pack");

  const auto got = download(url, stop);
  const auto ended = Clock::now();
  server.on_stall({});
  server.on_request({});

  ASSERT_TRUE(timed.at()) << "the stop was never requested";
  if (c.when != StopCase::BeforeTheRequest) {
    EXPECT_TRUE(waited) << "the download never waited";
  }
  ASSERT_FALSE(got) << "the download ended whole";
  std::string error = c.error;
  if (const auto at = error.find("{url}"); at != std::string::npos)
    error.replace(at, 5, url);
  EXPECT_EQ(got.error(), error);
  EXPECT_LT(ended - *timed.at(), stop_bound);
  EXPECT_TRUE(server.requests_after(*timed.at()).empty()) << "a request came after the stop";
  if (c.when == StopCase::BeforeTheRequest) {
    EXPECT_TRUE(server.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchStop,
    ::testing::Values(
        StopCase{"ReadInAStall", stalled_body(), StopCase::AtTheStall, "interrupted by signal 15"},
        StopCase{"ResponseHeadThatDoesNotCome", stalled_head(), StopCase::AtTheRequest,
                 "GET {url}: interrupted by signal 15"},
        StopCase{"RequestAfterTheStop", {}, StopCase::BeforeTheRequest, "GET {url}: interrupted by signal 15"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that broke: the reader would resume it with a Range request, but
// not once the stop was requested.
class BrokenBody final : public ResponseBody {
 public:
  std::expected<std::size_t, BodyFailure> read_body(char*, std::size_t) override {
    return std::unexpected(BodyFailure{BodyFailure::Kind::Broken, "connection reset"});
  }
};

TEST(FetchStop, NoResumeAfterTheStop) {
  test::HttpServer server;
  server.put("/pack", body_of(1000));
  Stop stop;
  stop.request(SIGINT);
  ResumingReader reader(server.url("/pack"), std::make_unique<BrokenBody>(), {}, 1000, &stop);
  char buffer[100];
  const auto got = reader.read(buffer, sizeof buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "interrupted by signal 2");
  EXPECT_EQ(reader.resumes(), 0);
  EXPECT_TRUE(server.requests().empty());
}

// A body that always has bytes at hand, and counts the reads that reach it.
class EndlessBody final : public ResponseBody {
 public:
  explicit EndlessBody(int& reads) : reads_(reads) {}
  std::expected<std::size_t, BodyFailure> read_body(char* buffer, std::size_t size) override {
    ++reads_;
    std::memset(buffer, 'x', size);
    return size;
  }

 private:
  int& reads_;
};

// Every read after the stop fails with its error, also where the bytes are
// at hand already: in the body that the reader pulls, and in a real
// response's first delivery, which waits in its spill.
TEST(FetchStop, EveryReadAfterTheStopFails) {
  char buffer[4096];
  {
    int reads = 0;
    Stop stop;
    ResumingReader reader("http://server.invalid/pack", std::make_unique<EndlessBody>(reads), {}, std::nullopt, &stop);
    ASSERT_TRUE(reader.read(buffer, sizeof buffer));
    stop.request(SIGTERM);
    for (int i = 0; i < 3; ++i) {
      const auto got = reader.read(buffer, sizeof buffer);
      ASSERT_FALSE(got) << "read " << i << " after the stop got " << *got << " byte(s)";
      EXPECT_EQ(got.error(), "interrupted by signal 15");
    }
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(reader.delivered(), sizeof buffer);
  }
  test::HttpServer server;
  server.put("/pack", body_of(1 << 20));
  Stop stop;
  auto reader = http_get(server.url("/pack"), &stop);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->read(buffer, sizeof buffer));
  stop.request(SIGTERM);
  for (int i = 0; i < 3; ++i) {
    const auto got = reader->read(buffer, sizeof buffer);
    ASSERT_FALSE(got) << "read " << i << " after the stop got " << *got << " byte(s)";
    EXPECT_EQ(got.error(), "interrupted by signal 15");
  }
  EXPECT_EQ(reader->delivered(), sizeof buffer);
  EXPECT_EQ(server.requests("/pack").size(), 1u);
}

}  // namespace
}  // namespace brannix
