/*
 * Tests for telling HTTP URLs from local paths and for reading either kind: whole documents, UTF-8
 * text, and artifact readers chosen by origin. Local files come from a TempDir and URLs from a
 * test HttpServer, which can also serve scripted broken replies. The tests pin the exact error
 * messages, each made of the verb and location followed by the OS or transfer message, and the 32
 * MiB cut on document size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fetch/fetch.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

TEST(Location, OnlyLowerCaseHttpSchemesAreUrls) {
  struct Case {
    const char* text;
    bool url;
  };
  const std::vector<Case> cases = {
      {"http://x", true},   {"https://x/y", true}, {"HTTP://x", false}, {"Https://x", false},
      {"http:/x", false},   {"ftp://x", false},    {"/srv/http://x", false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_http_url(c.text), c.url) << c.text;
}

TEST(Location, CapitalSchemeIsOpenedAsALocalPath) {
  auto reader = open_location("HTTP://x");
  ASSERT_FALSE(reader);
  // Not being a URL, it is opened as a file, so the error is the OS's "not found" one.
  EXPECT_EQ(reader.error(), "open HTTP://x: No such file or directory (os error 2)");
}

TEST(Location, ReadsLocalFilesAndUrls) {
  test::TempDir dir;
  dir.write("doc.json", "{\"a\": 1}");
  test::HttpServer server;
  server.put("/doc.json", "{\"b\": 2}");
  EXPECT_EQ(read_location((dir / "doc.json").string()).value_or("?"), "{\"a\": 1}");
  EXPECT_EQ(read_location(server.url("/doc.json")).value_or("?"), "{\"b\": 2}");
  EXPECT_EQ(read_location_text(server.url("/doc.json")).value_or("?"), "{\"b\": 2}");

  auto missing = read_location((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "none").string() + ": No such file or directory (os error 2)");
  auto directory = read_location(dir.str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "read " + dir.str() + ": Is a directory (os error 21)");
  auto gone = read_location(server.url("/none"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "GET " + server.url("/none") + ": The requested URL returned error: 404");
}

TEST(Location, ArtifactsOpenByOrigin) {
  test::TempDir dir;
  dir.write("u-boot.img", "local bytes");
  test::HttpServer server;
  server.put("/u-boot.img", "server bytes");
  // Does one read of at most 100 bytes, which covers these short bodies, and turns any error into
  // its message.
  auto read_all = [](Result<ReaderBox> reader) -> std::string {
    if (!reader)
      return reader.error();
    std::string out(100, '\0');
    auto n = (*reader)->read(out.data(), out.size());
    return n ? out.substr(0, *n) : n.error();
  };
  EXPECT_EQ(read_all(open_artifact(server.url("/u-boot.img"), Origin::server())), "server bytes");
  EXPECT_EQ(read_all(open_artifact((dir / "u-boot.img").string(), Origin::local(dir.str()))), "local bytes");
  EXPECT_EQ(read_all(open_artifact((dir / "u-boot.img").string(), Origin::media("sda1", dir.str()))),
            "local bytes");
  // A local origin never goes to the network, whatever the text looks like.
  EXPECT_EQ(read_all(open_artifact(server.url("/u-boot.img"), Origin::local(dir.str()))),
            "open " + server.url("/u-boot.img") + ": No such file or directory (os error 2)");
}

TEST(Location, DocumentsAreCutAt32MiB) {
  test::TempDir dir;
  std::string big(max_document_size + 1000, 'x');
  dir.write("big", big);
  test::HttpServer server;
  server.put("/big", big);
  // The result is cut to 33554432 bytes, that is 32 × 1048576, for files and URLs alike.
  EXPECT_EQ(read_location((dir / "big").string()).value_or("").size(), 33554432u);
  EXPECT_EQ(read_location(server.url("/big")).value_or("").size(), 33554432u);
}

TEST(Location, UrlReadErrorIsTheResumingReadersMessage) {
  test::HttpServer server;
  server.put("/doc", std::string(100, 'd'));
  test::Reply broken;
  broken.break_after = 5;
  // Each of the five replies breaks after 5 bytes. The first attempt plus 4 resumes yields 25 of
  // 100 bytes, leaving 75, and the reader's own message follows the "read <url>:" prefix.
  server.script("/doc", {broken, broken, broken, broken, broken});
  const std::string url = server.url("/doc");
  auto got = read_location(url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "read " + url + ": " + url +
                             " failed after 25 byte(s) and 4 resume(s): transfer closed with 75 bytes remaining to read");
}

TEST(Location, TextMustBeUtf8) {
  test::TempDir dir;
  dir.write("good", "gr\xc3\xbc\xc3\x9f");
  dir.write("bad", "ab\xff");
  dir.write("overlong", "\xc0\xaf");
  EXPECT_EQ(read_location_text((dir / "good").string()).value_or("?"), "gr\xc3\xbc\xc3\x9f");
  // The position in the error is the offset of the first bad byte: 2 for the stray 0xFF, and 0 for
  // the overlong pair, which is refused even though its form looks valid.
  EXPECT_EQ(read_location_text((dir / "bad").string()).error(),
            "decode " + (dir / "bad").string() + ": invalid UTF-8 at byte 2");
  EXPECT_EQ(read_location_text((dir / "overlong").string()).error(),
            "decode " + (dir / "overlong").string() + ": invalid UTF-8 at byte 0");
}

}  // namespace
}  // namespace brannix
