/*
 * Checks the JSON decoders and encoders for bundle manifests, listing pages, list manifests, build
 * manifests and build details. Each decoder is wrapped so that it yields either "ok" or its exact
 * error text, which lets one table of raw documents cover every decoder and pin down both the
 * wording and the reported line and column. Separate tests then check decoded values: full
 * documents, the positional array form, listing pages, and the encoders' compact output, including
 * a round trip back through the decoder. The remaining tests cover the per-list element cap, a
 * fuzz fixture with a NUL after the value, and deeply nested brackets under a key that is skipped.
 */
#include "core/formats/json_formats.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/formats/json_schema.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

// Every decoder as "ok" or its message, so one table covers all records.
using Decode = std::function<std::string(std::string_view)>;

// Works for any decoder whose result converts to bool and exposes error() returning something
// assignable to std::string, so decoders with different record types share one Decode signature.
template <class F>
Decode outcome_of(F decode) {
  // The decoder is captured by value, so each Decode carries its own copy of the function and does
  // not depend on the caller's variable.
  return [decode](std::string_view bytes) -> std::string {
    auto result = decode(bytes);
    return result ? "ok" : result.error();
  };
}

// Built once at namespace scope; the case tables hold pointers to these objects, so they must
// outlive every test, which namespace-scope constants do.
const Decode manifest = outcome_of(decode_manifest);
const Decode list_page = outcome_of(decode_list_page);
const Decode list_manifest = outcome_of(decode_list_manifest);
const Decode build_manifest = outcome_of(decode_build_manifest);
const Decode build_details = outcome_of(decode_build_details);

// Columns count the characters consumed when the error is raised. For example, in {"items":[{}]}
// the closing brace of the empty item is character 12. In {"schema":1,"schema":1} the second key
// ends at character 20. The empty document reports column 0. NUL rows build std::string with an
// explicit length so that the NUL and everything after it reach the decoder: "{\"schema\":7}\0" is
// 12 visible characters plus the NUL, which makes 13.
TEST(JsonFormats, OutcomeTable) {
  struct Case {
    // A pointer into the five shared Decode objects, so each row names the decoder it runs without
    // copying the std::function.
    const Decode* decode;
    std::string bytes;
    std::string outcome;
  };
  const Case cases[] = {
      // Required fields.
      {&list_page, R"({"items":[{}]})", "missing field `name` at line 1 column 12"},
      {&list_manifest, R"({"directories":[{}]})", "missing field `name` at line 1 column 18"},
      {&manifest, R"({"files":[{"size":1}]})", "missing field `path` at line 1 column 20"},
      {&build_manifest, R"({"files":[{"sha256":null}]})", "missing field `path` at line 1 column 25"},
      // Duplicates of known keys fail; of unknown keys they are skipped.
      {&manifest, R"({"schema":1,"schema":1})", "duplicate field `schema` at line 1 column 20"},
      {&manifest, R"({"bundle":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 28"},
      {&manifest, R"({"x":1,"x":[2]})", "ok"},
      // Ranges of integers.
      {&manifest, R"({"schema":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {&manifest, R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {&manifest, R"({"schema":4294967295})", "ok"},
      {&manifest, R"({"schema":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {&manifest, R"({"schema":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 13"},
      {&manifest, R"({"files":[{"path":"a","size":18446744073709551615}]})", "ok"},
      {&manifest, R"({"files":[{"path":"a","size":18446744073709551616}]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 49"},
      {&build_manifest, R"({"build":{"number":-5}})", "invalid value: integer `-5`, expected u64 at line 1 column 21"},
      // Wrong kinds, and null where a field is not optional.
      {&manifest, R"({"schema":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 13"},
      {&manifest, R"({"schema":true})", "invalid type: boolean `true`, expected u32 at line 1 column 14"},
      {&manifest, R"({"schema":null})", "invalid type: null, expected u32 at line 1 column 14"},
      {&manifest, R"({"bundle":null})", "invalid type: null, expected struct Meta at line 1 column 14"},
      {&manifest, R"({"bundle":"x"})", "invalid type: string \"x\", expected struct Meta at line 1 column 13"},
      {&manifest, R"({"files":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {&manifest, R"({"bundle":{"build":[]},"schema":[1]})",
       "invalid type: sequence, expected u32 at line 1 column 32"},
      {&manifest, R"({"files":[{"path":"a","mtime":null}]})",
       "invalid type: null, expected a string at line 1 column 34"},
      {&manifest, R"({"sourcestamps":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {&list_page, R"({"prefixes":[1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {&list_page, R"({"nextPageToken":7})", "invalid type: integer `7`, expected a string at line 1 column 18"},
      {&list_page, R"("page")", "invalid type: string \"page\", expected struct ListPage at line 1 column 6"},
      {&list_page, R"({"prefixes":["a\"b\n"],"items":3})",
       "invalid type: integer `3`, expected a sequence at line 1 column 32"},
      {&manifest, "{\n  \"schema\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 2 column 15"},
      // Optional fields take null.
      {&list_page, R"({"nextPageToken":null})", "ok"},
      {&list_manifest, R"({"directories":[{"name":"a/","mtime":null}]})", "ok"},
      {&build_manifest, R"({"build":{"number":null},"files":[{"path":"p","sha256":null}]})", "ok"},
      // Array form.
      {&list_manifest, R"({"directories":[[]]})",
       "invalid length 0, expected struct DirEntry with 2 elements at line 1 column 18"},
      {&list_manifest, R"({"directories":[["a/",null,1]]})",
       "invalid length 3, expected struct DirEntry with 2 elements at line 1 column 28"},
      {&list_page, R"({"items":[[]]})",
       "invalid length 0, expected struct ListItem with 1 element at line 1 column 12"},
      {&manifest, R"({"files":[[]]})",
       "invalid length 0, expected struct FileEntry with 5 elements at line 1 column 12"},
      {&build_manifest, R"({"files":[[]]})",
       "invalid length 0, expected struct FileEntry with 4 elements at line 1 column 12"},
      {&manifest, R"([])", "ok"},
      // Only white space after the value.
      {&manifest, " \t\r\n{} \n\t", "ok"},
      // The reader's own syntax messages carry the position too.
      {&manifest, R"({} x)",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1 column "
       "4"},
      // The reader stops at a NUL byte; what follows it is still refused.
      {&manifest, std::string("{\"schema\":7}\0", 13), "trailing characters at line 1 column 13"},
      {&manifest, std::string("{\"schema\":7}\0{\"schema\":8}", 25), "trailing characters at line 1 column 13"},
      {&list_page, std::string("{}\n  \0garbage", 14), "trailing characters at line 2 column 3"},
      {&list_manifest, std::string("[]\0", 3), "trailing characters at line 1 column 3"},
      {&build_details, std::string("{\"build\":{}}\0", 13), "trailing characters at line 1 column 13"},
      {&manifest, std::string("{\"bundle\":{\"name\":\"a\0b\"}}", 25),
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000; last read: '\"a<U+0000>' at line 1 column 21"},
      {&manifest, R"({"schema":1)",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 11"},
      {&manifest, "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
      {&manifest, "{\"bundle\":{\"name\":\"\xff\"}}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff' at line 1 column "
       "20"},
      // A rootfs manifest read for its details ignores `files` altogether.
      {&build_details, R"({"build":{"number":1},"files":[{},{"size":"x"}]})", "ok"},
      {&build_manifest, R"({"build":{"number":1},"files":[{}]})", "missing field `path` at line 1 column 33"},
  };
  // The failing document is streamed after the mismatch so that a broken row can be told apart
  // from the others that share its decoder.
  for (const auto& c : cases)
    EXPECT_EQ((*c.decode)(c.bytes), c.outcome) << c.bytes;
}

// Every top-level field of a manifest may be absent, so "{}" must equal a value-initialised
// Manifest: schema 0 and no files.
TEST(JsonFormats, EmptyObjectIsADefaultManifest) {
  const auto decoded = decode_manifest("{}");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, Manifest{});
  EXPECT_EQ(decoded->schema, 0u);
  EXPECT_TRUE(decoded->files.empty());
}

// This checks that unknown keys are skipped whatever their nesting ("extra"), that a size of
// 2^64−1 survives exactly, and that sha256 keeps null apart from "". Null becomes nullopt, while
// "" stays an empty string. Omitted size, mtime and item fall back to 0 and "".
TEST(JsonFormats, DecodesAFullBundleManifest) {
  const auto decoded = decode_manifest(R"({
    "schema": 1,
    "extra": {"nested": [1, {"deep": null}], "more": "x"},
    "bundle": {"name": "brannixos-2025.01", "version": "2025.01", "channel": "stable",
               "description": "Stable", "archive": "brannixos-2025.01.tar.zst",
               "build": {"builder": "rk3576", "number": 42, "url": "https://ci/42", "timestamp": "2025-01-31T14:05:09Z"}},
    "sourcestamps": [{"codebase": "os", "repository": "r", "branch": "main", "revision": "abc"}],
    "files": [{"path": "brannix-one/u-boot.img", "size": 18446744073709551615, "mtime": "m",
               "sha256": "00ff", "item": "u-boot"},
              {"path": "b", "sha256": null}, {"path": "c", "sha256": ""}]
  })");
  ASSERT_TRUE(decoded) << decoded.error();
  // The expected record is built by aggregate initialisation, so the values below follow the
  // fields' declaration order and not the key order of the JSON.
  Manifest expected;
  expected.schema = 1;
  expected.bundle = Meta{"brannixos-2025.01",
                         "2025.01",
                         "stable",
                         "Stable",
                         "brannixos-2025.01.tar.zst",
                         BuildMeta{"rk3576", 42, "https://ci/42", "2025-01-31T14:05:09Z"}};
  expected.sourcestamps = {SourceStamp{"os", "r", "main", "abc"}};
  // The order is path, size, mtime, sha256, item. Entry "b" expects std::nullopt because its
  // sha256 was null; entry "c" expects "" because its sha256 was the empty string.
  expected.files = {FileEntry{"brannix-one/u-boot.img", 18446744073709551615u, "m", "00ff", "u-boot"},
                    FileEntry{"b", 0, "", std::nullopt, ""}, FileEntry{"c", 0, "", "", ""}};
  EXPECT_EQ(*decoded, expected);
}

// In array form a record's elements fill its fields by position, and trailing elements may be left
// out. For example, ["cb", "r"] sets codebase and repository and leaves branch and revision empty.
// The outer array here is schema, bundle, sourcestamps, files.
TEST(JsonFormats, ArrayFormFollowsFieldOrder) {
  const auto decoded = decode_manifest(
      R"([1, ["n", "v", "c", "d", "a", ["b", 7, "u", "t"]], [["cb", "r"]], [["p", 5, "m", "ab", "i"]]])");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->schema, 1u);
  EXPECT_EQ(decoded->bundle, (Meta{"n", "v", "c", "d", "a", BuildMeta{"b", 7, "u", "t"}}));
  EXPECT_EQ(decoded->sourcestamps, (std::vector<SourceStamp>{{"cb", "r", "", ""}}));
  EXPECT_EQ(decoded->files, (std::vector<FileEntry>{{"p", 5, "m", "ab", "i"}}));

  // The build form has sha256 before mtime.
  const auto build = decode_build_manifest(R"({"files": [["p", 5, "ab", "m"], ["q"]]})");
  ASSERT_TRUE(build) << build.error();
  EXPECT_EQ(build->files, (std::vector<BuildManifest::FileEntry>{{"p", 5, "ab", "m"}, {"q", 0, std::nullopt, ""}}));

  // DirEntry is name then mtime; a one-element array leaves mtime as nullopt rather than "".
  const auto listing = decode_list_manifest(R"({"directories": [["a/"], ["b/", "2025-01-01T00:00:00Z"]]})");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->directories, (std::vector<DirEntry>{{"a/", std::nullopt}, {"b/", "2025-01-01T00:00:00Z"}}));
}

// Keys the page does not model ("kind", and an item's "size" and "metadata") are skipped, and
// ListItem keeps only the name. A present nextPageToken means another page follows.
TEST(JsonFormats, DecodesListingPages) {
  const auto page = decode_list_page(
      R"({"kind":"storage#objects","prefixes":["stable/","beta/"],"items":[{"name":"stable/a.tar.zst","size":"12","metadata":{"k":[1]}}],"nextPageToken":"tok"})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->prefixes, (std::vector<std::string>{"stable/", "beta/"}));
  EXPECT_EQ(page->items, (std::vector<ListItem>{{"stable/a.tar.zst"}}));
  EXPECT_EQ(page->next_page_token, "tok");

  // Without nextPageToken the token is nullopt, which is how the last page is told apart from one
  // with an empty token.
  const auto last = decode_list_page(R"({"items":[]})");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->next_page_token.has_value());
}

// The same document is read as a full build manifest and as details only. BuildManifest::details()
// must agree with decode_build_details. The null build number decodes to nullopt, and an absent
// url decodes to "".
TEST(JsonFormats, BuildManifestAndItsDetails) {
  const std::string doc =
      R"({"build":{"builder":"b","number":null,"timestamp":"t"},"sourcestamps":[{"revision":"r"}],"files":[{"path":"minimal_42_stock_pack.zst","size":10,"sha256":"aa"}]})";
  const auto build = decode_build_manifest(doc);
  ASSERT_TRUE(build) << build.error();
  EXPECT_EQ(build->files, (std::vector<BuildFileEntry>{{"minimal_42_stock_pack.zst", 10, "aa", ""}}));
  const auto details = decode_build_details(doc);
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ(build->details(), *details);
  EXPECT_EQ(details->build, (BuildMeta{"b", std::nullopt, "", "t"}));
  // Encoding omits empty strings and the absent number, so url and number do not appear in the
  // output.
  EXPECT_EQ(encode_build_details(*details),
            R"({"build":{"builder":"b","timestamp":"t"},"sourcestamps":[{"revision":"r"}]})");
}

TEST(JsonFormats, EncodesCompactly) {
  BuildDetails only_number;
  only_number.build.number = 42;
  EXPECT_EQ(encode_build_details(only_number), R"({"build":{"number":42},"sourcestamps":[]})");
  EXPECT_EQ(encode_build_details(BuildDetails{}), R"({"build":{},"sourcestamps":[]})");
  EXPECT_EQ(encode_build_meta(BuildMeta{}), "{}");
  EXPECT_EQ(encode_source_stamp(SourceStamp{}), "{}");
  EXPECT_EQ(encode_build_meta(BuildMeta{"a\"b", 0, "u\\", "t\n\x01"}),
            R"({"builder":"a\"b","number":0,"url":"u\\","timestamp":"t\n\u0001"})");
  EXPECT_EQ(encode_source_stamp(SourceStamp{"", "r", "", "ä"}), R"({"repository":"r","revision":"ä"})");
  const BuildDetails two{BuildMeta{"b", 1, "", ""}, {SourceStamp{"c", "", "", ""}, SourceStamp{}}};
  EXPECT_EQ(encode_build_details(two), R"({"build":{"builder":"b","number":1},"sourcestamps":[{"codebase":"c"},{}]})");
}

// A round trip through encode and decode must preserve 2^64−1, an embedded quote and a tab.
TEST(JsonFormats, EncodedDetailsDecodeToTheSameRecord) {
  const BuildDetails details{BuildMeta{"builder \"x\"", 18446744073709551615u, "https://b/1", "2025"},
                             {SourceStamp{"a", "b", "c", "d\te"}}};
  const auto back = decode_build_details(encode_build_details(details));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, details);
}

// Lists written with the smallest elements possible: "[]" is a whole
// record in array form, so a document within the size limit could hold
// millions of them.
TEST(JsonFormats, ListsHoldABoundedNumberOfElements) {
  // Each row holds the document split around one list, and an element that is the shortest text
  // the list accepts.
  struct Case {
    const Decode* decode;
    std::string head;     // up to the list
    std::string element;  // the smallest one the list takes
    std::string tail;
    std::string field;
    bool text = false;  // a text is placed by its end, a record by its start
  };
  // The third row reaches files through the manifest's array form: schema 0, an empty bundle
  // object, an empty sourcestamps list, then files as the fourth element.
  const Case cases[] = {
      {&manifest, R"({"sourcestamps":[)", "[]", "]}", "sourcestamps"},
      {&manifest, R"({"files":[)", R"([""])", "]}", "files"},
      {&manifest, R"([0,{},[],[)", R"([""])", "]]", "files"},
      {&build_manifest, R"({"sourcestamps":[)", "{}", "]}", "sourcestamps"},
      {&build_manifest, R"({"files":[)", R"([""])", "]}", "files"},
      {&build_details, R"({"sourcestamps":[)", "[]", "]}", "sourcestamps"},
      {&list_page, R"({"prefixes":[)", R"("")", "]}", "prefixes", true},
      {&list_page, R"({"items":[)", R"([""])", "]}", "items"},
      {&list_manifest, R"({"directories":[)", R"([""])", "]}", "directories"},
  };
  // Joins n copies of the element with commas between the head and the tail, so the document grows
  // by element.size() + 1 characters per element after the first.
  const auto list_of = [](const Case& c, std::size_t n) {
    std::string doc = c.head;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0)
        doc += ',';
      doc += c.element;
    }
    return doc + c.tail;
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.decode)(list_of(c, json::max_list_elements)), "ok") << c.head;
    const std::string over = list_of(c, json::max_list_elements + 1);
    // The head plus max_list_elements elements, each followed by its comma, is exactly what has
    // been consumed just before the first element over the limit starts. A record is reported at
    // that point. A text is reported only once its closing quote is read, so it is placed
    // element.size() further on.
    const std::size_t start = c.head.size() + json::max_list_elements * (c.element.size() + 1);
    const std::size_t at = c.text ? start + c.element.size() : start;
    EXPECT_EQ((*c.decode)(over),
              fmt::format("too many `{}` (more than {}) at line 1 column {}", c.field, json::max_list_elements, at))
        << c.head;
  }
}

// The fixture must be refused the same way as the inline NUL rows of the outcome table: as
// trailing characters at the NUL's column.
TEST(JsonFormats, FixturesThatOnceFailed) {
  // Decoded as schema 7 before: the reader stopped at the NUL.
  EXPECT_EQ(manifest(test::slurp(test::fixture_path("fuzz/json_manifest/nul-after-value.json"))),
            "trailing characters at line 1 column 13");
}

// The 100000 nested arrays sit under the unknown key "x", which is skipped. The test checks that
// decoding still succeeds and that "schema" after it is read as 3.
TEST(JsonFormats, DeepNestingOfSkippedValuesIsHarmless) {
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"schema":3})";
  const auto decoded = decode_manifest(deep);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->schema, 3u);
}

}  // namespace
}  // namespace brannix
