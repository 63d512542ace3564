// The stop of a download whose server's name does not resolve in time: a
// name server that takes every query and never answers (a UDP socket on a
// loopback address), named in a private mount namespace's resolv.conf.
// The stop ends the request soon, although the lookup itself goes on.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/fd.hpp"
#include "core/base/process.hpp"
#include "core/fetch/fetch.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_stop.hpp"

namespace brannix {
namespace {

using Clock = std::chrono::steady_clock;

// The silent name server's address: loopback, but none that a resolver of
// the host listens on.
constexpr const char* silent_server = "127.0.0.77";

// A bound UDP socket on port 53 that nobody reads from: every query waits
// for an answer that never comes.
Result<Fd> silent_name_server() {
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  ::inet_pton(AF_INET, silent_server, &address.sin_addr);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(std::string("bind: ") + std::strerror(errno));
  return socket;
}

TEST(FetchStopResolving, EndsTheRequestWhileTheNameIsLookedUp) {
  if (!test::in_private_mount_namespace()) {
    if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
      GTEST_SKIP() << reason;
    return test::rerun_in_private_mount_namespace();
  }
  test::TempDir work;
  const std::filesystem::path conf = work.path() / "resolv.conf";
  // One long try, so that the lookup outlasts the test's bound by far.
  std::ofstream(conf) << "nameserver " << silent_server << "\noptions timeout:30 attempts:1\n";
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const auto server = silent_name_server();
  ASSERT_TRUE(server) << server.error();

  Stop stop;
  test::TimedStop timed;
  const pid_t reader = ::gettid();
  std::thread stopper([&] {
    EXPECT_TRUE(test::wait_until_polling(reader));
    timed.request([&] { stop.request(SIGTERM); });
  });
  const auto got = http_get("http://bucket.brannix.invalid/pack", &stop);
  const auto ended = Clock::now();
  stopper.join();
  ASSERT_TRUE(timed.at());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "GET http://bucket.brannix.invalid/pack: interrupted by signal 15");
  // The lookup takes 30 s; the stop ends the request at once.
  EXPECT_LT(ended - *timed.at(), std::chrono::seconds(10));
}

}  // namespace
}  // namespace brannix
