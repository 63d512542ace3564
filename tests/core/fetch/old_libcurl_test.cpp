// Downloads through a libcurl older than 7.87, which does not know
// CURLOPT_QUICK_EXIT: the test runs itself again with a stand-in for that
// libcurl preloaded (old_libcurl_shim.cpp).

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/fetch/fetch.hpp"
#include "support/http_server.hpp"

namespace brannix {
namespace {

constexpr const char* old_libcurl_variable = "BRANNIX_TEST_OLD_LIBCURL";

void fetch_with_the_old_libcurl() {
  const auto* refusals = static_cast<const std::atomic<int>*>(::dlsym(RTLD_DEFAULT, "brannix_quick_exit_refusals"));
  ASSERT_NE(refusals, nullptr) << "the stand-in for the old libcurl was not preloaded";
  test::HttpServer server;
  const std::string body(100'000, 'b');
  server.put("/pack", body);
  auto reader = http_get(server.url("/pack"));
  ASSERT_TRUE(reader) << reader.error();
  std::string got;
  char buffer[8192];
  for (;;) {
    const auto n = reader->read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0)
      break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, body);
  EXPECT_GT(refusals->load(), 0) << "libcurl was never asked for the option";
}

TEST(OldLibcurl, DownloadsWithoutQuickExit) {
  if (std::getenv(old_libcurl_variable) != nullptr)
    return fetch_with_the_old_libcurl();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must come first: no library can be preloaded before it";
#else
  if (::dlsym(RTLD_DEFAULT, "curl_easy_setopt") == nullptr)
    GTEST_SKIP() << "libcurl is linked in statically: no older one can stand in for it";
  SpawnRequest request{{"/proc/self/exe", "--gtest_filter=OldLibcurl.DownloadsWithoutQuickExit"},
                       {{"LD_PRELOAD", BRANNIX_OLD_LIBCURL_SHIM}, {old_libcurl_variable, "1"}}};
  std::mutex mutex;
  std::string output;
  const auto run = run_piped(request, [&](std::string line) {
    std::lock_guard lock(mutex);
    output += line + "\n";
  });
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->status.description() << "\n" << output;
#endif
}

}  // namespace
}  // namespace brannix
