#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/fetch/fetch.hpp"
#include "core/fetch/http_settings.hpp"
#include "support/http_server.hpp"

namespace brannix {
namespace {

// A body that stalls for longer than the idle timeout fails that read and
// is resumed from the bytes already delivered, when the timeout strikes
// rather than when the stall ends. A few seconds stand for the real 30.
TEST(FetchTimeout, StallBeyondTheReadTimeoutResumesWhenTheTimeoutStrikes) {
  const auto timeout = std::chrono::seconds(3);
  set_http_read_timeout(timeout);
  struct Restore {
    ~Restore() { set_http_read_timeout(default_read_timeout); }
  } restore;
  test::HttpServer server;
  std::string body(1000, 'z');
  server.put("/slow", body);
  test::Reply stall;
  stall.stall_after = 100;
  stall.stall = std::chrono::seconds(40);
  server.script("/slow", {stall});
  auto reader = http_get(server.url("/slow"));
  ASSERT_TRUE(reader) << reader.error();
  std::string got;
  char buffer[4096];
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto n = reader->read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0)
      break;
    got.append(buffer, *n);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, body);
  EXPECT_EQ(reader->resumes(), 1);
  EXPECT_EQ(server.requests("/slow").back().header("Range").value_or(""), "bytes=100-");
  // The resume came from the timeout, not from the server's 40 s stall ending.
  EXPECT_LT(waited, std::chrono::seconds(39));
  EXPECT_GE(waited, timeout);
}

}  // namespace
}  // namespace brannix
