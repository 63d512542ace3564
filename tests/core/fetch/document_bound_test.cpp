// A document read from the network ends within one bound for the whole of
// it, however its server trickles or goes quiet, and so do the documents
// handed a shared bound; an artifact download keeps only the idle
// timeout. Short bounds stand for the real 30 s and a minute.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/fetch/fetch.hpp"
#include "core/fetch/http_settings.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;

class DocumentBound : public ::testing::Test {
 protected:
  void SetUp() override {
    set_http_read_timeout(1500ms);
    set_http_document_timeout(2500ms);
  }
  void TearDown() override {
    set_http_read_timeout(default_read_timeout);
    set_http_document_timeout(default_document_timeout);
  }
};

std::string with_url(std::string text, const std::string& url) {
  for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}"))
    text.replace(at, 5, url);
  return text;
}

// Each reply would take several times the document's bound (unbounded: ten
// seconds or more), yet none outlasts the idle timeout.
TEST_F(DocumentBound, ADocumentThatTricklesOrStallsEndsAtItsBound) {
  struct Case {
    const char* name;
    test::Reply reply;  // of every request
    std::string error;
  };
  test::Reply trickle;
  trickle.trickle = 100ms;
  test::Reply slow_head;
  slow_head.header_gap = 600ms;
  // Silent after ten bytes, on every resume as well: five requests of 1.5
  // s each, unbounded.
  test::Reply stalls;
  stalls.stall_after = 10;
  stalls.stall = 1h;
  const std::vector<Case> cases = {
      {"trickled body", trickle, "read {url}: took longer than 2500 ms"},
      {"trickled head", slow_head, "GET {url}: took longer than 2500 ms"},
      {"stalls on every resume", stalls, "read {url}: took longer than 2500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer server;
    server.put("/listing.json", std::string(200, ' ') + "{}");
    server.set_default_reply(c.reply);
    const std::string url = server.url("/listing.json");
    auto read = read_location(url);
    ASSERT_FALSE(read) << "read whole: " << read->size() << " byte(s)";
    EXPECT_EQ(read.error(), with_url(c.error, url));
  }
}

// An artifact may take long: only silence ends it.
TEST_F(DocumentBound, AnArtifactIsNotBoundByTheDocumentsBound) {
  test::HttpServer server;
  const std::string body(40, 'a');
  server.put("/u-boot.bin", body);
  test::Reply trickle;
  trickle.trickle = 100ms;  // four seconds in all
  server.set_default_reply(trickle);
  auto reader = open_artifact(server.url("/u-boot.bin"), Origin::server(), nullptr);
  ASSERT_TRUE(reader) << reader.error();
  std::string got;
  char buffer[64];
  for (;;) {
    auto n = (*reader)->read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0)
      break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, body);
}

// A shared bound holds over each document's own when it comes first: the
// read in progress ends with its cause, a later one fails before anything
// is sent, and local files are read as ever.
TEST_F(DocumentBound, ASharedBoundEndsTheReadInProgressAndRefusesLaterOnes) {
  set_http_document_timeout(1min);
  test::HttpServer server;
  server.put("/a.json", std::string(200, ' ') + "{}");
  server.put("/b.json", "{}");
  test::Reply trickle;
  trickle.trickle = 100ms;
  server.script("/a.json", {trickle});
  test::TempDir dir;
  dir.write("local.json", "{}");
  {
    const ReadEnds bound = ReadEnds{}.sharing_bound(1s, "the sources");
    const std::string cause = "the sources took longer than 1 s";
    EXPECT_EQ(bound.shared_bound->cause, cause);
    auto first = read_location(server.url("/a.json"), bound);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "read " + server.url("/a.json") + ": " + cause);
    EXPECT_TRUE(bound.shared_bound->passed());
    auto second = read_location(server.url("/b.json"), bound);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "GET " + server.url("/b.json") + ": " + cause);
    EXPECT_TRUE(server.requests("/b.json").empty());
    EXPECT_EQ(read_location((dir / "local.json").string(), bound).value_or("?"), "{}");
  }
  // A read not handed it is not bound by it.
  EXPECT_EQ(read_location(server.url("/b.json")).value_or("?"), "{}");
}

// Ends that share a bound already and are handed another keep the one
// that comes first, whichever of the two was made first: a read fails
// with its cause and sends nothing.
TEST_F(DocumentBound, OfTwoSharedBoundsTheOneThatComesFirstHolds) {
  test::HttpServer server;
  server.put("/a.json", "{}");
  const std::string url = server.url("/a.json");
  struct Case {
    const char* name;
    std::chrono::milliseconds outer;
    std::chrono::milliseconds inner;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"the outer comes first", 0ms, 1min, "the outer sources took longer than 0 s"},
      {"the inner comes first", 1min, 0ms, "the inner sources took longer than 0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadEnds outer = ReadEnds{}.sharing_bound(c.outer, "the outer sources");
    auto read = read_location(url, outer.sharing_bound(c.inner, "the inner sources"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "GET " + url + ": " + c.cause);
  }
  EXPECT_TRUE(server.requests("/a.json").empty());
}

}  // namespace
}  // namespace brannix
