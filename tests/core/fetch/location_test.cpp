/*
 * Tests how a location string is read, as a local file or as an HTTP(S) URL, against a temporary
 * directory and a local test HTTP server. is_http_url decides which way text is read, and
 * open_location, read_location and read_location_text build on that choice. open_artifact instead
 * picks its reader from an explicit Origin. The load_* functions read a document and then decode
 * it. Errors name the failing step and the location, and documents are capped at
 * max_document_size.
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
      {"http://x", true}, {"https://x/y", true}, {"HTTP://x", false},      {"Https://x", false},
      {"http:/x", false}, {"ftp://x", false},    {"/srv/http://x", false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_http_url(c.text), c.url) << c.text;
}

TEST(Location, CapitalSchemeIsOpenedAsALocalPath) {
  // Because the capitalised scheme is not a URL, the text is opened as a file, and the error is
  // the missing-file one rather than a network error.
  auto reader = open_location("HTTP://x");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "open HTTP://x: No such file or directory (os error 2)");
}

// File errors read "open <path>: <strerror> (os error N)" and HTTP errors read "GET <url>: <curl
// message>". Opening a directory fails at open with EISDIR (21).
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
  EXPECT_EQ(directory.error(), "open " + dir.str() + ": Is a directory (os error 21)");
  auto gone = read_location(server.url("/none"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "GET " + server.url("/none") + ": The requested URL returned error: 404");
}

// The Origin, not the look of the text, picks the reader. Server goes to the network, while local
// and media read the path as a file.
TEST(Location, ArtifactsOpenByOrigin) {
  test::TempDir dir;
  dir.write("u-boot.img", "local bytes");
  test::HttpServer server;
  server.put("/u-boot.img", "server bytes");
  // Turns an open failure or a read failure into its message. One read of 100 bytes is enough
  // because each body here is shorter than that.
  auto read_all = [](Result<ReaderBox> reader) -> std::string {
    if (!reader)
      return reader.error();
    std::string out(100, '\0');
    auto n = (*reader)->read(out.data(), out.size());
    return n ? out.substr(0, *n) : n.error();
  };
  EXPECT_EQ(read_all(open_artifact(server.url("/u-boot.img"), Origin::server(), nullptr)), "server bytes");
  EXPECT_EQ(read_all(open_artifact((dir / "u-boot.img").string(), Origin::local(dir.str()), nullptr)), "local bytes");
  EXPECT_EQ(read_all(open_artifact((dir / "u-boot.img").string(), Origin::media("sda1", dir.str()), nullptr)),
            "local bytes");
  // A local origin never goes to the network, whatever the text looks like.
  EXPECT_EQ(read_all(open_artifact(server.url("/u-boot.img"), Origin::local(dir.str()), nullptr)),
            "open " + server.url("/u-boot.img") + ": No such file or directory (os error 2)");
}

TEST(Location, DocumentsAreCutAt32MiB) {
  test::TempDir dir;
  std::string big(max_document_size + 1000, 'x');
  dir.write("big", big);
  test::HttpServer server;
  server.put("/big", big);
  // 33554432 is 32 × 1024 × 1024. An input 1000 bytes longer comes back cut to exactly that size,
  // with no error, from both a file and a URL.
  EXPECT_EQ(read_location((dir / "big").string()).value_or("").size(), 33554432u);
  EXPECT_EQ(read_location(server.url("/big")).value_or("").size(), 33554432u);
}

TEST(Location, UrlReadErrorIsTheResumingReadersMessage) {
  test::HttpServer server;
  server.put("/doc", std::string(100, 'd'));
  test::Reply broken;
  broken.break_after = 5;
  // Each of the five replies breaks after 5 bytes. The first request plus 4 resumes gives 5 × 5 =
  // 25 bytes of the 100, leaving 75. The read error wraps the resuming reader's message in "read
  // <url>: ".
  server.script("/doc", {broken, broken, broken, broken, broken});
  const std::string url = server.url("/doc");
  auto got = read_location(url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "read " + url + ": " + url +
                " failed after 25 byte(s) and 4 resume(s): transfer closed with 75 bytes remaining to read");
}

TEST(Location, TextMustBeUtf8) {
  test::TempDir dir;
  dir.write("good", "gr\xc3\xbc\xc3\x9f");
  dir.write("bad", "ab\xff");
  // The offset given is that of the first byte that fails to decode. In "ab\xff" that is 2, and
  // the overlong pair fails at its lead byte, 0.
  dir.write("overlong", "\xc0\xaf");
  EXPECT_EQ(read_location_text((dir / "good").string()).value_or("?"), "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(read_location_text((dir / "bad").string()).error(),
            "decode " + (dir / "bad").string() + ": invalid UTF-8 at byte 2");
  EXPECT_EQ(read_location_text((dir / "overlong").string()).error(),
            "decode " + (dir / "overlong").string() + ": invalid UTF-8 at byte 0");
}

}  // namespace
}  // namespace brannix

namespace brannix {
namespace {

// Each load_* call must equal the matching decode_* call applied to the raw text, for both paths
// and URLs.
TEST(Load, DecodesDocumentsFromPathsAndUrls) {
  test::TempDir dir;
  dir.write("manifest.json", R"({"schema":1,"files":[{"path":"u-boot.img","size":3}]})");
  test::HttpServer server;
  server.put("/list.json", R"({"items":[{"name":"a/b"}],"prefixes":["a/"]})");
  server.put("/m.json", R"({"directories":[{"name":"2025-01-01"}]})");
  server.put("/build.json", R"({"build":{"number":7}})");

  auto manifest = load_manifest((dir / "manifest.json").string());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->schema, 1u);
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0].path, "u-boot.img");
  EXPECT_EQ(load_manifest((dir / "manifest.json").string()), decode_manifest(test::slurp(dir / "manifest.json")));

  EXPECT_EQ(load_list_page(server.url("/list.json")),
            decode_list_page(R"({"items":[{"name":"a/b"}],"prefixes":["a/"]})"));
  EXPECT_EQ(load_list_manifest(server.url("/m.json")),
            decode_list_manifest(R"({"directories":[{"name":"2025-01-01"}]})"));
  EXPECT_EQ(load_build_manifest(server.url("/build.json")), decode_build_manifest(R"({"build":{"number":7}})"));
  EXPECT_EQ(load_build_details(server.url("/build.json")), decode_build_details(R"({"build":{"number":7}})"));
}

TEST(Load, ErrorsNameTheLocation) {
  test::TempDir dir;
  dir.write("bad.json", R"({"schema":"1"})");
  const std::string bad = (dir / "bad.json").string();
  // A decode failure gets the prefix "parse <location>: " on top of the decoder's own message. A
  // string schema where a number is expected is rejected.
  EXPECT_EQ(load_manifest(bad).error(), "parse " + bad + ": " + decode_manifest(R"({"schema":"1"})").error());
  // Read errors are passed on as they are.
  test::HttpServer server;
  // A failure to read reaches the caller with only the GET or open prefix, and no parse prefix.
  EXPECT_EQ(load_build_details(server.url("/none")).error(),
            "GET " + server.url("/none") + ": The requested URL returned error: 404");
  EXPECT_EQ(load_list_page((dir / "none").string()).error(),
            "open " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

TEST(Load, DocumentBeyond32MiBIsCutAndFailsToParse) {
  test::TempDir dir;
  // The JSON is longer than the cap, so it is cut inside the string value and can no longer parse.
  // Only the error's prefix is checked.
  std::string big = R"({"schema":1,"x":")" + std::string(max_document_size, 'x') + R"("})";
  dir.write("big.json", big);
  const std::string path = (dir / "big.json").string();
  auto got = load_manifest(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("parse " + path + ": ")) << got.error().substr(0, 200);
}

}  // namespace
}  // namespace brannix
