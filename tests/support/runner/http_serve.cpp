// brannix-http-serve: serves a directory tree over HTTP (or HTTPS with a
// self-signed certificate) on 127.0.0.1 with the test server's faults;
// with --bucket also as an object-storage bucket, listing API included.
//
// Prints the base URL on the first line of standard output (and, with
// --tls, the certificate file on the second), then serves until SIGINT,
// SIGTERM or the end of standard input.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"

namespace {

constexpr const char* usage =
    "usage: brannix-http-serve --root DIR [--tls] [--log FILE] [--bucket NAME]\n"
    "         [--status CODE] [--break-after BYTES] [--stall-after BYTES --stall-ms MS]\n"
    "         [--trickle-ms MS]\n"
    "         [--range honour|ignore|wrong-offset|unsatisfiable] [--no-content-range]\n"
    "         [--redirect URL] [--faults-first COUNT]\n"
    "  faults apply to every request, or with --faults-first to the first COUNT\n"
    "  requests of each path;\n"
    "  --bucket NAME: DIR is also the bucket NAME, its files listed as they are at\n"
    "  the start at BASE/storage/v1/b/NAME/o (the installer's --bundle-list-url;\n"
    "  BASE is its --bundle-url)\n";

// Every argument error ends here with status 2, after the message and the full usage.
[[noreturn]] void bad(std::string_view message) {
  std::cerr << "brannix-http-serve: " << message << "\n" << usage;
  std::exit(2);
}

// The whole text must be digits: "12x", an empty string, "-1" and values too big for 64 bits are
// all refused. For --status, the value is then cast to int.
std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    bad("not a number: " + std::string(text));
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brannix::test;
  std::string root;
  std::string log_file;
  std::string bucket;
  bool tls = false;
  // All fault options collect into this one reply, which becomes the server's default reply once
  // the server runs.
  Reply reply;
  std::optional<std::uint64_t> faults_first;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as this option's value by moving `i` past it, so the loop does not
    // read it again as an option.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc)
        bad(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--root")
      root = value();
    else if (arg == "--tls")
      tls = true;
    else if (arg == "--log")
      log_file = value();
    else if (arg == "--bucket")
      bucket = value();
    else if (arg == "--status")
      reply.status = static_cast<int>(number(value()));
    else if (arg == "--break-after")
      reply.break_after = number(value());
    else if (arg == "--stall-after")
      reply.stall_after = number(value());
    else if (arg == "--stall-ms")
      reply.stall = std::chrono::milliseconds(number(value()));
    else if (arg == "--trickle-ms")
      reply.trickle = std::chrono::milliseconds(number(value()));
    else if (arg == "--redirect")
      reply.redirect = value();
    else if (arg == "--no-content-range")
      reply.drop_content_range = true;
    else if (arg == "--faults-first")
      faults_first = number(value());
    else if (arg == "--range") {
      const std::string_view mode = value();
      if (mode == "honour")
        reply.range = RangeReply::Honour;
      else if (mode == "ignore")
        reply.range = RangeReply::Ignore;
      else if (mode == "wrong-offset")
        reply.range = RangeReply::WrongOffset;
      else if (mode == "unsatisfiable")
        reply.range = RangeReply::Unsatisfiable;
      else
        bad("unknown range mode " + std::string(mode));
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return 0;
    } else {
      bad("unknown argument " + std::string(arg));
    }
  }
  if (root.empty())
    bad("--root is required");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server is made, so threads started after this inherit the mask, and the
  // signals wait for the sigtimedwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<std::filesystem::path> cert_dir;
  std::unique_ptr<HttpServer> server;
  std::string cert_file;
  try {
    if (tls) {
      // mkdtemp fills in the X's of `pattern` in place; the directory holds the certificate and is
      // removed on the error paths and at the end.
      char pattern[] = "/tmp/brannix-http-serve.XXXXXX";
      if (!::mkdtemp(pattern))
        bad("cannot make a directory for the certificate");
      cert_dir = std::make_unique<std::filesystem::path>(pattern);
      const Certificate certificate = make_self_signed_certificate(*cert_dir);
      cert_file = certificate.cert_file;
      server = std::make_unique<HttpServer>(certificate);
    } else {
      server = std::make_unique<HttpServer>();
    }
  } catch (const std::exception& e) {
    std::cerr << "brannix-http-serve: " << e.what() << "\n";
    if (cert_dir) {
      std::error_code ignored;
      std::filesystem::remove_all(*cert_dir, ignored);
    }
    return 1;
  }
  try {
    if (bucket.empty())
      server->serve_directory(root);
    else
      (void)serve_directory_as_bucket(*server, root, bucket);
  } catch (const std::exception& e) {
    std::cerr << "brannix-http-serve: " << e.what() << "\n";
    // The server goes before its certificate directory is removed.
    server.reset();
    if (cert_dir) {
      std::error_code ignored;
      std::filesystem::remove_all(*cert_dir, ignored);
    }
    return 1;
  }
  server->set_default_reply(reply);
  // Per the usage, the faults then apply only to the first COUNT requests of each path.
  if (faults_first)
    server->limit_default_reply(*faults_first);

  // The lock keeps one request's lines together if requests are logged at the same time.
  std::mutex log_mutex;
  std::ofstream log;
  if (!log_file.empty()) {
    // Opened for appending, so what is already in the file is kept.
    log.open(log_file, std::ios::app);
    server->on_request([&](const Request& request) {
      std::lock_guard lock(log_mutex);
      log << request.method << " " << request.target << "\n";
      for (const auto& [name, value] : request.headers)
        log << "  " << name << ": " << value << "\n";
      log.flush();
    });
  }

  // Flushed at once, so a test reading the pipe gets the URL, and with --tls the certificate path
  // on the next line, before any request.
  std::cout << server->url() << "\n";
  if (tls)
    std::cout << cert_file << "\n";
  std::cout.flush();

  // Wait for a signal or the end of standard input.
  sigset_t none;
  sigemptyset(&none);
  for (;;) {
    pollfd input{0, POLLIN, 0};
    // A 200 ms tick: each turn takes a pending SIGINT or SIGTERM with a zero timeout, and a
    // readable standard input is read.
    timespec tick{0, 200'000'000};
    const int ready = ::ppoll(&input, 1, &tick, &none);
    if (ready < 0 && errno == EINTR)
      break;
    siginfo_t info;
    timespec zero{0, 0};
    if (::sigtimedwait(&signals, &info, &zero) > 0)
      break;
    if (ready > 0) {
      char buffer[256];
      // Input is read and thrown away; the end of input (0) or a read error stops serving.
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0)
        break;
    }
  }
  // Stops the server before its certificate directory is removed.
  server.reset();
  if (cert_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(*cert_dir, ignored);
  }
  return 0;
}
