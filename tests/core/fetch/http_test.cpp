#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fetch/fetch.hpp"
#include "core/fetch/http_settings.hpp"
#include "support/emulation.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using test::HttpServer;
using test::RangeReply;
using test::Reply;

std::string numbered_body(std::size_t size) {
  std::string body;
  for (std::size_t i = 0; i < size; ++i)
    body.push_back(static_cast<char>('a' + i % 26));
  return body;
}

// Bytes without a period, so a piece lost, doubled or moved shows.
std::string random_body(std::size_t size) {
  std::mt19937_64 random(size);
  std::string body(size, '\0');
  for (auto& c : body)
    c = static_cast<char>(random());
  return body;
}

Result<std::string> read_all(ByteReader& reader, std::size_t chunk = 7) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    const std::size_t n = TRY(reader.read(buffer.data(), buffer.size()));
    if (n == 0)
      return out;
    out.append(buffer.data(), n);
  }
}

// Restores the agent's test knobs after each test.
class HttpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_http_read_timeout(default_read_timeout);
    set_http_ca_file("");
  }
};

struct ResumeCase {
  const char* name;
  std::vector<Reply> replies;
  std::size_t requests;             // requests the download makes
  std::uint8_t resumes;             // range requests among them
  std::string error;                // empty: the whole body arrives; else "{url}"-prefixed
  std::vector<std::string> ranges;  // Range header of each request ("" for none)
};

Reply break_after(std::uint64_t n) {
  Reply r;
  r.break_after = n;
  return r;
}

Reply status_reply(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply redirect_reply(std::string location) {
  Reply r;
  r.redirect = std::move(location);
  return r;
}

Reply with_range(RangeReply mode) {
  Reply r;
  r.range = mode;
  return r;
}

// The default reply with one field set.
template <auto Field, class Value>
Reply with(Value value) {
  Reply r;
  r.*Field = std::move(value);
  return r;
}

// A 206 of the first `n` bytes to a request without Range.
Reply partial_unasked(std::uint64_t n) {
  Reply r = with<&Reply::range_length>(n);
  r.partial_unasked = true;
  return r;
}

Reply framed(test::Framing framing, std::optional<std::uint64_t> break_at = std::nullopt) {
  Reply r;
  r.framing = framing;
  r.break_after = break_at;
  return r;
}

// One download against a 100-byte object "v1" answered by `c.replies`.
void check_resume_case(const ResumeCase& c) {
  const std::string body = numbered_body(100);
  HttpServer server;
  server.put("/blob", test::Resource{body, "\"v1\"", {}});
  server.script("/blob", c.replies);
  const std::string url = server.url("/blob");
  auto reader = http_get(url);
  ASSERT_TRUE(reader) << reader.error();
  auto got = read_all(*reader);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, body);
    EXPECT_EQ(reader->delivered(), 100u);
  } else {
    ASSERT_FALSE(got);
    std::string want = c.error;
    want.replace(want.find("{url}"), 5, url);
    EXPECT_EQ(got.error(), want);
  }
  EXPECT_EQ(reader->resumes(), c.resumes);
  const auto requests = server.requests("/blob");
  ASSERT_EQ(requests.size(), c.requests);
  for (std::size_t i = 0; i < requests.size() && i < c.ranges.size(); ++i) {
    EXPECT_EQ(requests[i].header("Range").value_or(""), c.ranges[i]) << "request " << i;
    if (i > 0) {
      EXPECT_EQ(requests[i].header("If-Range").value_or(""), "\"v1\"") << "request " << i;
    }
  }
}

TEST_F(HttpTest, ResumesAndRefusesAsTheAnswersDictate) {
  Reply no_content_range;
  no_content_range.drop_content_range = true;
  const std::vector<ResumeCase> cases = {
      {"one break", {break_after(10)}, 2, 1, "", {"", "bytes=10-"}},
      {"four breaks",
       {break_after(10), break_after(10), break_after(10), break_after(10)},
       5,
       4,
       "",
       {"", "bytes=10-", "bytes=20-", "bytes=30-", "bytes=40-"}},
      {"five breaks",
       {break_after(10), break_after(10), break_after(10), break_after(10), break_after(10)},
       5,
       4,
       "{url} failed after 50 byte(s) and 4 resume(s): transfer closed with 50 bytes remaining to read",
       {"", "bytes=10-", "bytes=20-", "bytes=30-", "bytes=40-"}},
      {"range ignored",
       {break_after(10), with_range(RangeReply::Ignore)},
       2,
       1,
       "resume {url} at 10: server ignored the range request (HTTP 200)",
       {"", "bytes=10-"}},
      {"wrong offset",
       {break_after(10), with_range(RangeReply::WrongOffset)},
       2,
       1,
       "resume {url} at 10: server answered from byte 0 (Content-Range \"bytes 0-99/100\")",
       {"", "bytes=10-"}},
      {"range not satisfiable",
       {break_after(10), with_range(RangeReply::Unsatisfiable)},
       2,
       1,
       "resume {url} at 10: The requested URL returned error: 416",
       {"", "bytes=10-"}},
      {"no content range",
       {break_after(10), no_content_range},
       2,
       1,
       "resume {url} at 10: partial answer without a Content-Range",
       {"", "bytes=10-"}},
      {"resume fails",
       {break_after(10), status_reply(500)},
       2,
       1,
       "resume {url} at 10: The requested URL returned error: 500",
       {"", "bytes=10-"}},
      // A 206 may carry less than the rest: what it leaves out is fetched next.
      {"short partial answer",
       {break_after(10), with<&Reply::range_length>(40)},
       3,
       2,
       "",
       {"", "bytes=10-", "bytes=50-"}},
      {"short partial answers to the last resume",
       {break_after(10), with<&Reply::range_length>(20), with<&Reply::range_length>(20), with<&Reply::range_length>(20),
        with<&Reply::range_length>(20)},
       5,
       4,
       "{url} failed after 90 byte(s) and 4 resume(s): the body ended at byte 90 of 100",
       {"", "bytes=10-", "bytes=30-", "bytes=50-", "bytes=70-"}},
      {"partial answer with an empty body",
       {break_after(10), with<&Reply::send_only>(0)},
       3,
       2,
       "",
       {"", "bytes=10-", "bytes=10-"}},
      {"partial answer past the object's end",
       {break_after(10), with<&Reply::content_range>("bytes 10-149/150")},
       2,
       1,
       "resume {url} at 10: Content-Range \"bytes 10-149/150\" contradicts the object's length of 100 byte(s)",
       {"", "bytes=10-"}},
      {"partial answer of another total",
       {break_after(10), with<&Reply::content_range>("bytes 10-99/120")},
       2,
       1,
       "resume {url} at 10: Content-Range \"bytes 10-99/120\" contradicts the object's length of 100 byte(s)",
       {"", "bytes=10-"}},
      {"partial answer longer than the object",
       {break_after(10), with<&Reply::extra_bytes>(10)},
       2,
       1,
       "{url} sent more than the object's 100 byte(s)",
       {"", "bytes=10-"}},
      // A 206 nobody asked for tells the object's length by its Content-Range.
      {"unasked short partial first answer", {partial_unasked(50)}, 2, 1, "", {"", "bytes=50-"}},
      // The close comes in the same segment as the headers.
      {"first answer closes with its headers", {with<&Reply::close_with_headers>(true)}, 2, 1, "", {"", "bytes=0-"}},
      {"resume closes with its headers",
       {break_after(10), with<&Reply::close_with_headers>(true)},
       3,
       2,
       "",
       {"", "bytes=10-", "bytes=10-"}},
      // Without a Content-Length the close or the last chunk ends the object;
      // a broken chunked body resumes, and the 206 tells the length.
      {"body until the close", {framed(test::Framing::UntilClose)}, 1, 0, "", {""}},
      {"chunked body", {framed(test::Framing::Chunked)}, 1, 0, "", {""}},
      {"chunked body broken", {framed(test::Framing::Chunked, 10)}, 2, 1, "", {"", "bytes=10-"}},
      {"chunked body broken, then a short partial answer",
       {framed(test::Framing::Chunked, 10), with<&Reply::range_length>(40)},
       3,
       2,
       "",
       {"", "bytes=10-", "bytes=50-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_resume_case(c);
  }
}

TEST_F(HttpTest, ObjectChangedBetweenRequestsIsNotSpliced) {
  HttpServer server;
  server.put("/blob", test::Resource{numbered_body(100), "\"v1\"", {}});
  server.script("/blob", {break_after(10)});
  auto reader = http_get(server.url("/blob"));
  ASSERT_TRUE(reader) << reader.error();
  char buffer[10];
  std::size_t first = 0;
  while (first < 10) {
    auto n = reader->read(buffer, 10 - first);
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u);
    first += *n;
  }
  server.put("/blob", test::Resource{std::string(100, 'X'), "\"v2\"", {}});
  auto rest = read_all(*reader);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), "resume " + server.url("/blob") + " at 10: server ignored the range request (HTTP 200)");
  EXPECT_EQ(server.requests("/blob").back().header("If-Range").value_or(""), "\"v1\"");
}

// A server that ignores If-Range and sends a 206 of the new version: the
// 206's own validator gives it away.
TEST_F(HttpTest, PartialAnswerOfAChangedObjectIsRefused) {
  const std::string stamp1 = "Tue, 15 Dec 2026 03:00:00 GMT";
  const std::string stamp2 = "Tue, 15 Dec 2026 04:00:00 GMT";
  struct Case {
    const char* name;
    test::Resource before;
    test::Resource after;
    std::string error;  // empty: the whole body arrives
  };
  const std::string old_body = numbered_body(100);
  const std::string new_body(100, 'X');
  const std::vector<Case> cases = {
      {"entity tag",
       {old_body, "\"v1\"", stamp1},
       {new_body, "\"v2\"", stamp1},
       "resume {url} at 10: the object changed during the download (ETag \"v2\", was \"v1\")"},
      {"modification time",
       {old_body, "W/\"a\"", stamp1},
       {new_body, "W/\"b\"", stamp2},
       "resume {url} at 10: the object changed during the download (Last-Modified " + stamp2 + ", was " + stamp1 + ")"},
      {"same version", {old_body, "\"v1\"", stamp1}, {old_body, "\"v1\"", stamp2}, ""},
  };
  auto check = [&](const Case& c) {
    HttpServer server;
    server.put("/blob", c.before);
    server.script("/blob", {break_after(10), with<&Reply::ignore_if_range>(true)});
    const std::string url = server.url("/blob");
    auto reader = http_get(url);
    ASSERT_TRUE(reader) << reader.error();
    std::string got;
    char buffer[10];
    while (got.size() < 10) {
      auto n = reader->read(buffer, 10 - got.size());
      ASSERT_TRUE(n) << n.error();
      ASSERT_GT(*n, 0u);
      got.append(buffer, *n);
    }
    server.put("/blob", c.after);
    auto rest = read_all(*reader);
    if (c.error.empty()) {
      ASSERT_TRUE(rest) << rest.error();
      EXPECT_EQ(got + *rest, old_body);
    } else {
      ASSERT_FALSE(rest);
      std::string want = c.error;
      want.replace(want.find("{url}"), 5, url);
      EXPECT_EQ(rest.error(), want);
    }
    EXPECT_EQ(reader->resumes(), 1);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST_F(HttpTest, LastModifiedServesAsValidatorWithoutEtag) {
  HttpServer server;
  const std::string stamp = "Tue, 15 Dec 2026 03:00:00 GMT";
  server.put("/blob", test::Resource{numbered_body(100), "W/\"weak\"", stamp});
  server.script("/blob", {break_after(40)});
  auto reader = http_get(server.url("/blob"));
  ASSERT_TRUE(reader) << reader.error();
  auto got = read_all(*reader, 4096);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, numbered_body(100));
  EXPECT_EQ(server.requests("/blob").back().header("If-Range").value_or(""), stamp);
}

// A body that fails before handing on each piece of its bytes, as the
// failures given say (the last one over and over at the end), and breaks
// once they are all handed on.
class ScriptedBody final : public ResponseBody {
 public:
  ScriptedBody(std::string bytes, std::vector<BodyFailure> failures)
      : bytes_(std::move(bytes)), failures_(std::move(failures)) {}
  std::expected<std::size_t, BodyFailure> read_body(char* buffer, std::size_t size) override {
    if (!failing_) {
      failing_ = true;
      return std::unexpected(failures_[std::min(calls_++, failures_.size() - 1)]);
    }
    failing_ = false;
    if (at_ == bytes_.size())
      return std::unexpected(BodyFailure{BodyFailure::Kind::Broken, "connection reset"});
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::vector<BodyFailure> failures_;
  std::size_t at_ = 0;
  std::size_t calls_ = 0;
  bool failing_ = false;
};

TEST_F(HttpTest, InterruptedReadsAreRepeatedWithoutCounting) {
  HttpServer server;
  const std::string body = numbered_body(100);
  server.put("/blob", body);
  const std::vector<BodyFailure> interruptions = {
      {BodyFailure::Kind::Interrupted, "interrupted system call"},
      {BodyFailure::Kind::Interrupted, "read: Interrupted system call (os error 4)"},
      {BodyFailure::Kind::Interrupted, "what the text says does not matter"}};
  ResumingReader reader(server.url("/blob"), std::make_unique<ScriptedBody>(body.substr(0, 30), interruptions));
  auto got = read_all(reader, 8);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
  // Only the real failure at byte 30 resumed.
  EXPECT_EQ(reader.resumes(), 1);
  const auto requests = server.requests("/blob");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=30-");
}

// The kind decides, never the text: a broken body whose client text reads
// like an interruption is resumed from where it broke.
TEST_F(HttpTest, ABrokenBodyIsResumedWhateverItsTextSays) {
  HttpServer server;
  const std::string body = numbered_body(100);
  server.put("/blob", body);
  ResumingReader reader(
      server.url("/blob"),
      std::make_unique<ScriptedBody>(body.substr(0, 30),
                                     std::vector<BodyFailure>{{BodyFailure::Kind::Interrupted, "first"},
                                                              {BodyFailure::Kind::Broken, "interrupted system call"}}));
  auto got = read_all(reader, 20);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(reader.resumes(), 1);
  const auto requests = server.requests("/blob");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=20-");
}

TEST_F(HttpTest, StallLongerThanTheReadTimeoutResumes) {
  // Long enough that a loaded machine answers the request itself in time.
  set_http_read_timeout(std::chrono::milliseconds(1000));
  HttpServer server;
  const std::string body = numbered_body(100);
  server.put("/blob", body);
  Reply stall;
  stall.stall_after = 25;
  stall.stall = std::chrono::milliseconds(5000);
  server.script("/blob", {stall});
  auto reader = http_get(server.url("/blob"));
  ASSERT_TRUE(reader) << reader.error();
  auto got = read_all(*reader, 1000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(reader->resumes(), 1);
  EXPECT_EQ(server.requests("/blob").back().header("Range").value_or(""), "bytes=25-");
}

TEST_F(HttpTest, SlowButSteadyBodyIsNoTimeout) {
  // The timeout bounds each read, not the whole transfer.
  set_http_read_timeout(std::chrono::milliseconds(1000));
  HttpServer server;
  const std::string body = numbered_body(100);
  server.put("/blob", body);
  Reply first;
  first.stall_after = 20;
  first.stall = std::chrono::milliseconds(250);
  server.script("/blob", {first});
  auto reader = http_get(server.url("/blob"));
  ASSERT_TRUE(reader) << reader.error();
  char buffer[10];
  std::string got;
  // Hold the reader idle longer than the timeout between reads: the paused
  // transfer does not count against it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (;;) {
    auto n = reader->read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0)
      break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(reader->resumes(), 0);
}

// The read timeout is an idle timeout over the response head too: a head
// that keeps coming is waited for, one that goes quiet is not.
TEST_F(HttpTest, ResponseHeadTimesOutOnlyWhenIdle) {
  set_http_read_timeout(std::chrono::milliseconds(1500));
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // before each line of the head, seven lines in all
    std::string error;              // empty: the body arrives
  };
  const std::vector<Case> cases = {
      {"steady", std::chrono::milliseconds(400), ""},
      {"quiet", std::chrono::milliseconds(4000), "GET {url}: no data received for 1500 ms"},
  };
  const std::string body = numbered_body(100);
  auto check = [&](const Case& c) {
    HttpServer server;
    server.put("/blob", test::Resource{body, "\"v1\"", {}});
    server.script("/blob", {with<&Reply::header_gap>(c.gap)});
    const std::string url = server.url("/blob");
    auto reader = http_get(url);
    if (c.error.empty()) {
      ASSERT_TRUE(reader) << reader.error();
      EXPECT_EQ(read_all(*reader).value_or("?"), body);
      EXPECT_EQ(reader->resumes(), 0);
    } else {
      ASSERT_FALSE(reader);
      std::string want = c.error;
      want.replace(want.find("{url}"), 5, url);
      EXPECT_EQ(reader.error(), want);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// An option the client refuses (here a URL past its length limit) stops the
// request with the client's reason instead of being dropped.
TEST_F(HttpTest, RefusedClientOptionIsReported) {
  HttpServer server;
  server.put("/doc", "x");
  const std::string url = server.url("/doc?") + std::string(8'100'000, 'q');
  auto reader = http_get(url);
  ASSERT_FALSE(reader);
  const std::string want = ": set URL: A libcurl function was given a bad argument";
  EXPECT_TRUE(reader.error().starts_with("GET " + server.url("/doc?"))) << reader.error().substr(0, 100);
  EXPECT_TRUE(reader.error().ends_with(want)) << reader.error().substr(reader.error().size() - 100);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, FailedRequestsNameTheUrl) {
  HttpServer server;
  server.put("/broken", "x");
  server.script("/broken", {status_reply(500)});
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {server.url("/missing"), "GET " + server.url("/missing") + ": The requested URL returned error: 404"},
      {server.url("/broken"), "GET " + server.url("/broken") + ": The requested URL returned error: 500"},
  };
  for (const auto& c : cases) {
    auto reader = http_get(c.url);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), c.error);
  }
  // Nothing listens on a port the kernel just gave back.
  std::string closed_url;
  {
    HttpServer gone;
    closed_url = gone.url("/x");
  }
  auto refused = http_get(closed_url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("GET " + closed_url + ": ")) << refused.error();
}

TEST_F(HttpTest, EmptyBodyEndsAtOnce) {
  HttpServer server;
  server.put("/empty", "");
  auto reader = http_get(server.url("/empty"));
  ASSERT_TRUE(reader) << reader.error();
  auto got = read_all(*reader);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "");
}

TEST_F(HttpTest, ProxyVariablesAreIgnored) {
  HttpServer server;
  HttpServer proxy;
  server.put("/doc", "direct");
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names)
    ::setenv(name, proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto reader = http_get(server.url("/doc"));
  for (const char* name : names)
    ::unsetenv(name);
  ASSERT_TRUE(reader) << reader.error();
  auto got = read_all(*reader);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "direct");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(server.requests("/doc").size(), 1u);
}

TEST_F(HttpTest, SelfSignedServerIsRefused) {
  test::TempDir dir;
  const auto certificate = test::make_self_signed_certificate(dir.path());
  HttpServer server(certificate);
  server.put("/doc", "secret");
  auto reader = http_get(server.url("/doc"));
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().starts_with("GET " + server.url("/doc") + ": ")) << reader.error();
  EXPECT_NE(reader.error().find("certificate"), std::string::npos) << reader.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, TrustedTlsServerResumesToo) {
  test::TempDir dir;
  const auto certificate = test::make_self_signed_certificate(dir.path());
  set_http_ca_file(certificate.cert_file);
  HttpServer server(certificate);
  const std::string body = numbered_body(5000);
  server.put("/blob", body);
  server.script("/blob", {break_after(1000)});
  auto reader = http_get(server.url("/blob"));
  ASSERT_TRUE(reader) << reader.error();
  auto got = read_all(*reader, 333);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(reader->resumes(), 1);
}

TEST_F(HttpTest, RedirectsStayOnHttpAndNeverDowngrade) {
  test::TempDir dir;
  const auto certificate = test::make_self_signed_certificate(dir.path());
  set_http_ca_file(certificate.cert_file);
  HttpServer plain;
  HttpServer secure(certificate);
  plain.put("/doc", "plain");
  secure.put("/doc", "secure");
  plain.script("/up", {redirect_reply(secure.url("/doc"))});
  plain.script("/relative", {redirect_reply("/doc")});
  plain.script("/ftp", {redirect_reply("ftp://127.0.0.1/doc")});
  secure.script("/down", {redirect_reply(plain.url("/doc"))});

  auto up = http_get(plain.url("/up"));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(read_all(*up).value_or("?"), "secure");

  auto relative = http_get(plain.url("/relative"));
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(read_all(*relative).value_or("?"), "plain");

  auto ftp = http_get(plain.url("/ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(),
            "GET " + plain.url("/ftp") + ": refused redirect to ftp://127.0.0.1/doc: only http and https are followed");

  plain.script("/nowhere", {status_reply(302)});
  auto nowhere = http_get(plain.url("/nowhere"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "GET " + plain.url("/nowhere") + ": redirect (HTTP 302) without a Location");

  auto down = http_get(secure.url("/down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(),
            "GET " + secure.url("/down") + ": refused redirect from https to http (" + plain.url("/doc") + ")");
  EXPECT_TRUE(plain.requests("/doc").size() == 1u);  // only the relative redirect reached it
}

struct InetSocket {
  int fd = -1;
  std::uint16_t peer_port = 0;  // 0: not connected
  bool close_on_exec = false;
};

// The process's network sockets.
std::vector<InetSocket> inet_sockets() {
  std::vector<InetSocket> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6))
      continue;
    InetSocket socket{fd, 0, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0};
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
      socket.peer_port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    out.push_back(socket);
  }
  return out;
}

TEST_F(HttpTest, ConnectionIsNotInheritedByChildren) {
  HttpServer server;
  server.put("/blob", numbered_body(100));
  Reply stall;
  stall.stall_after = 10;
  stall.stall = std::chrono::milliseconds(3000);
  server.script("/blob", {stall});
  auto reader = http_get(server.url("/blob"));
  ASSERT_TRUE(reader) << reader.error();
  char buffer[10];
  ASSERT_TRUE(reader->read(buffer, sizeof buffer));
  // The download is open: its connection is among the process's sockets,
  // and neither it nor any other would reach a child.
  const auto sockets = inet_sockets();
  const auto downloads =
      std::count_if(sockets.begin(), sockets.end(), [&](const InetSocket& s) { return s.peer_port == server.port(); });
  EXPECT_GE(downloads, 1);
  for (const auto& socket : sockets)
    EXPECT_TRUE(socket.close_on_exec) << "fd " << socket.fd << " (peer port " << socket.peer_port << ")";
}

TEST_F(HttpTest, ConcurrentDownloadsShareTheAgent) {
  HttpServer server;
  const std::string body = numbered_body(200000);
  server.put("/blob", body);
  std::vector<std::thread> threads;
  std::vector<std::string> results(6);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      auto reader = http_get(server.url("/blob"));
      results[i] = reader ? read_all(*reader, 4096).value_or("read failed") : reader.error();
    });
  for (auto& t : threads)
    t.join();
  for (const auto& r : results)
    EXPECT_TRUE(r == body) << r.substr(0, 200);
}

// Local deliveries are far larger than small reads: what a read leaves of
// one waits in the body's spill, and the body, however it ends, arrives
// whole without a resume.
TEST_F(HttpTest, LargeBodyArrivesWholeInAnyReadSize) {
  const std::string body = random_body((3u << 20) + 4321);
  struct Case {
    test::Framing framing;
    std::size_t piece;
  };
  std::vector<Case> cases;
  for (const auto framing : {test::Framing::Length, test::Framing::UntilClose, test::Framing::Chunked})
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{300'000}, std::size_t{(2u << 20) + 3}})
      cases.push_back({framing, piece});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "framing " << static_cast<int>(c.framing) << ", reads of " << c.piece);
    HttpServer server;
    server.put("/blob", body);
    server.set_default_reply(framed(c.framing));
    auto reader = http_get(server.url("/blob"));
    ASSERT_TRUE(reader) << reader.error();
    auto got = read_all(*reader, c.piece);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == body) << got->size() << " byte(s), want " << body.size();
    EXPECT_EQ(reader->resumes(), 0);
    EXPECT_EQ(server.requests("/blob").size(), 1u);
  }
}

// Reads that change size from one to the next: a large one after small
// ones finds part of a delivery waiting and takes the rest from the
// transfer behind it, a small one after a large one finds the spill
// empty; every byte arrives once and in place.
TEST_F(HttpTest, LargeAndSmallReadsInterleavedGetTheBodyIntact) {
  const std::string body = random_body((3u << 20) + 4321);
  const std::vector<std::vector<std::size_t>> cycles{
      {1, 256u << 10},
      {256u << 10, 7},
      {8192, 8192, (1u << 20) + 5},
      {(2u << 20) + 3, 1, 300'000, 17},
      {100'000, 256u << 10, 3, 256u << 10, 4096},
  };
  for (const auto framing : {test::Framing::Length, test::Framing::UntilClose, test::Framing::Chunked})
    for (std::size_t c = 0; c < cycles.size(); ++c) {
      SCOPED_TRACE(::testing::Message() << "framing " << static_cast<int>(framing) << ", cycle " << c);
      HttpServer server;
      server.put("/blob", body);
      server.set_default_reply(framed(framing));
      auto reader = http_get(server.url("/blob"));
      ASSERT_TRUE(reader) << reader.error();
      const auto& sizes = cycles[c];
      std::string got;
      std::vector<char> buffer(*std::ranges::max_element(sizes));
      for (std::size_t i = 0;; ++i) {
        const std::size_t size = sizes[i % sizes.size()];
        auto n = reader->read(buffer.data(), size);
        ASSERT_TRUE(n) << n.error();
        ASSERT_LE(*n, size);
        if (*n == 0)
          break;
        got.append(buffer.data(), *n);
        ASSERT_LE(got.size(), body.size());
      }
      EXPECT_TRUE(got == body) << got.size() << " byte(s), want " << body.size();
      EXPECT_EQ(reader->resumes(), 0);
      EXPECT_EQ(server.requests("/blob").size(), 1u);
    }
}

// A break while bytes wait in the spill: they are handed out first, and the
// resume starts after them.
TEST_F(HttpTest, BreakWithBytesSpilledResumesAfterThem) {
  const std::string body = random_body(5u << 20);
  const std::uint64_t break_at = (5u << 19) + 17;
  for (const auto framing : {test::Framing::Length, test::Framing::Chunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    HttpServer server;
    server.put("/blob", test::Resource{body, "\"v1\"", {}});
    server.script("/blob", {framed(framing, break_at)});
    auto reader = http_get(server.url("/blob"));
    ASSERT_TRUE(reader) << reader.error();
    auto got = read_all(*reader, 8192);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == body) << got->size() << " byte(s), want " << body.size();
    EXPECT_EQ(reader->resumes(), 1);
    const auto requests = server.requests("/blob");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range").value_or(""), fmt::format("bytes={}-", break_at));
  }
}

// Bytes the client has taken off its connection (received minus still
// queued); nothing once the socket is closed or is another one. Bytes
// keep arriving while the two are read: the count received is read on
// both sides of the queue's, until it held still in between.
std::optional<std::uint64_t> bytes_taken(int fd, ino_t connection) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_ino != connection)
    return std::nullopt;
  const auto received = [fd]() -> std::optional<std::uint64_t> {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
      return std::nullopt;
    return info.tcpi_bytes_received;
  };
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto before = received();
    int queued = 0;
    if (!before || ::ioctl(fd, SIOCINQ, &queued) != 0)
      return std::nullopt;
    if (received() == before)
      return *before - static_cast<std::uint64_t>(queued);
  }
  return std::nullopt;
}

// Reads a 16 MiB body in reads of `read_size` while far more than the
// spill's bound waits on the connection; the most the transfer took off the
// connection ahead of the reader must stay within `bound`.
void check_taken_ahead(std::size_t read_size, std::uint64_t bound) {
  const std::string body = random_body(16u << 20);
  HttpServer server;
  server.put("/blob", body);
  auto reader = http_get(server.url("/blob"));
  ASSERT_TRUE(reader) << reader.error();
  const auto sockets = inet_sockets();
  const auto connection =
      std::find_if(sockets.begin(), sockets.end(), [&](const InetSocket& s) { return s.peer_port == server.port(); });
  ASSERT_NE(connection, sockets.end());
  const int fd = connection->fd;
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  // Room in the kernel for several times the bound, and the server given
  // the time to fill it while nobody reads.
  const int receive_buffer = 8 << 20;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  const std::uint64_t backlog = 3u << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int queued = 0;
  while (::ioctl(fd, SIOCINQ, &queued) == 0 && static_cast<std::uint64_t>(queued) < backlog &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(static_cast<std::uint64_t>(queued), backlog);
  std::string got;
  std::uint64_t ahead = 0;
  std::vector<char> buffer(read_size);
  for (;;) {
    auto n = reader->read(buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.error();
    if (*n == 0)
      break;
    got.append(buffer.data(), *n);
    // The client closes the connection once it has taken the whole body.
    const std::uint64_t taken = bytes_taken(fd, status.st_ino).value_or(body.size());
    ahead = std::max(ahead, taken - got.size());
  }
  EXPECT_TRUE(got == body) << got.size() << " byte(s), want " << body.size();
  EXPECT_LE(ahead, bound);
}

// A reader that takes little at a time holds the body back at the spill's
// bound: with far more than that waiting on the connection, the transfer
// takes no more than the bound ahead of the reader and pauses.
TEST_F(HttpTest, SmallReadsHoldTheBodyBackAtTheSpillBound) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator passes on only the first int of TCP_INFO";
  // The spill's 1 MiB, one delivery that paused (libcurl's 256 KiB buffer)
  // and the response head.
  check_taken_ahead(1024, (1u << 20) + (256u << 10) + 4096);
}

// A reader whose reads are as large as libcurl's deliveries gets them
// straight into its buffer: what a full read leaves waits in libcurl,
// paused, instead of filling the spill, so the transfer runs at most the
// rest of one delivery and one whole delivery (256 KiB each) ahead.
TEST_F(HttpTest, LargeReadsTakeTheBodyWithoutFillingTheSpill) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator passes on only the first int of TCP_INFO";
  check_taken_ahead(256u << 10, (512u << 10) + 4096);
}

}  // namespace
}  // namespace brannix
