// Downloads through a libcurl older than 7.87, which does not know
// CURLOPT_QUICK_EXIT: the test runs itself again with a stand-in for that
// libcurl preloaded (old_libcurl_shim.cpp). That needs the shared libcurl:
// the sanitizer builds link it; the plain build links the static one.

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

// What LD_PRELOAD names: a sanitizer's runtime must be the first library
// loaded, so it goes ahead of the stand-in.
std::string preloads() {
  for (const char* entry : {"__asan_init", "__tsan_init"}) {
    Dl_info info{};
    if (void* symbol = ::dlsym(RTLD_DEFAULT, entry); symbol != nullptr && ::dladdr(symbol, &info) != 0 &&
                                                     info.dli_fname != nullptr)
      return std::string(info.dli_fname) + ":" + BRANNIX_OLD_LIBCURL_SHIM;
  }
  return BRANNIX_OLD_LIBCURL_SHIM;
}

TEST(OldLibcurl, DownloadsWithoutQuickExit) {
  if (std::getenv(old_libcurl_variable) != nullptr)
    return fetch_with_the_old_libcurl();
  if (::dlsym(RTLD_DEFAULT, "curl_easy_setopt") == nullptr)
    GTEST_SKIP() << "libcurl is linked in statically (the sanitizer builds link the shared one): no older one can "
                    "stand in for it";
  SpawnRequest request{{"/proc/self/exe", "--gtest_filter=OldLibcurl.DownloadsWithoutQuickExit"},
                       {{"LD_PRELOAD", preloads()}, {old_libcurl_variable, "1"}}};
  std::mutex mutex;
  std::string output;
  const auto run = run_piped(request, [&](std::string line) {
    std::lock_guard lock(mutex);
    output += line + "\n";
  });
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->status.description() << "\n" << output;
}

}  // namespace
}  // namespace brannix
