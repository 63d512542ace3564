/*
 * Checks BucketSource and listings of a storage bucket through its JSON object API. It covers URLs
 * and prefixes built from Options, percent encoding, page URLs, trimming each page to what lies
 * directly below a prefix, and paging by token. The Bucket fixture serves a bucket from a local
 * HTTP server two entries per page, so listings must follow page tokens. The server records each
 * request, so tests compare the exact queries sent. BucketListingFaults puts responses at exact
 * URLs to produce failures and empty or repeating tokens.
 */
#include "core/bundle/bucket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/bundle/open.hpp"
#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"

namespace brannix {
namespace {

// Points both bucket URLs at the served fixture. from_options trims trailing slashes, as
// SourceFromOptions shows, so the added slash does not double up in joined URLs.
BucketSource source_for(const test::ServedBucket& served, std::string prefix = "bundles") {
  Options options = Options::defaults();
  options.bundle_list_url = served.list_url;
  options.bundle_url = served.base_url + "/";
  options.bundle_prefix = std::move(prefix);
  return BucketSource::from_options(options);
}

// Keeps the target from its '?' onward, so requests compare by query alone; it expects every
// listing target to carry a query.
std::string query_of(const test::Request& request) {
  return request.target.substr(request.target.find('?'));
}

TEST(BucketNames, SourceFromOptions) {
  Options options = Options::defaults();
  options.bundle_bucket = "my-bucket";
  options.bundle_url = "https://b.example/x//";
  options.bundle_prefix = "/bundles/";
  // Naming only the bucket builds the list URL on storage_service_host. The given bundle_url loses
  // its trailing slashes, and the prefix loses slashes at both ends.
  const auto source = BucketSource::from_options(options);
  EXPECT_EQ(source.list_url, fmt::format("https://{}/storage/v1/b/my-bucket/o", storage_service_host));
  EXPECT_EQ(source.base_url, "https://b.example/x");
  EXPECT_EQ(source.prefix, "bundles");
  // Slashes are stripped from the sub-path, which is joined to the prefix with one slash; an empty
  // sub-path gives the prefix alone.
  EXPECT_EQ(object_prefix(source, ""), "bundles");
  EXPECT_EQ(object_prefix(source, "/stable/"), "bundles/stable");
  EXPECT_EQ(object_prefix(source, "stable/rel-1"), "bundles/stable/rel-1");
}

TEST(BucketNames, PercentEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Only unreserved ASCII passes through. '+', '/' and space are encoded, and non-ASCII is encoded
  // byte by byte in uppercase hex.
  EXPECT_EQ(percent_encode("a+b/c d"), "a%2Bb%2Fc%20d");
  EXPECT_EQ(percent_encode("ä"), "%C3%A4");
  EXPECT_EQ(percent_encode("\x01"), "%01");
}

TEST(BucketNames, ListingUrl) {
  BucketSource source{"http://h/o", "http://b", "bundles"};
  // The prefix and page token are percent-encoded, the fields selector is not, and pageToken is
  // appended only when a token is given.
  EXPECT_EQ(listing_page_url(source, "bundles/a b/", ""),
            "http://h/o?prefix=bundles%2Fa%20b%2F&delimiter=%2F&fields=prefixes,items(name),nextPageToken");
  EXPECT_EQ(listing_page_url(source, "bundles/", "t+1/x"),
            "http://h/o?prefix=bundles%2F&delimiter=%2F&fields=prefixes,items(name),nextPageToken&pageToken=t%2B1%2Fx");
}

TEST(BucketNames, Components) {
  EXPECT_FALSE(has_more_than_two_components("a/b"));
  // Leading and trailing slashes are ignored, so "/a/b/" still has two components.
  EXPECT_FALSE(has_more_than_two_components("/a/b/"));
  EXPECT_TRUE(has_more_than_two_components("a/b/c"));
  EXPECT_TRUE(has_more_than_two_components("a//b"));  // the empty part counts
  EXPECT_FALSE(has_more_than_two_components(""));
  EXPECT_FALSE(has_more_than_two_components("a"));
}

TEST(BucketNames, BucketBundle) {
  BucketSource source{"http://h/o", "https://b.example", "bundles"};
  // The location joins base URL, prefix, channel and name with a trailing slash. source is
  // channel/name without the channel's slashes, label is the channel, and origin is the server.
  const auto bundle = bucket_bundle(source, "/stable/", "rel-1");
  EXPECT_EQ(bundle.location, BundleLocation::remote("https://b.example/bundles/stable/rel-1/"));
  EXPECT_EQ(bundle.source, "stable/rel-1");
  EXPECT_EQ(bundle.label, "stable");
  EXPECT_EQ(bundle.name, "rel-1");
  EXPECT_EQ(bundle.archive, std::nullopt);
  EXPECT_EQ(bundle.origin, Origin::server());
  EXPECT_EQ(bundle.join("manifest.json"), "https://b.example/bundles/stable/rel-1/manifest.json");
}

TEST(BucketNames, PagesKeepOnlyWhatLiesDirectlyBelow) {
  BucketListing listing;
  ListPage page;
  page.prefixes = {"bundles/stable/", "other/beta/", "bundles/", "bundles/x//"};
  page.items = {{"bundles/file.txt"}, {"bundles/a/b"}, {"elsewhere"}, {"bundles/"}};
  // Against "bundles/", other/beta/ and elsewhere lie outside. bundles/ itself and bundles/a/b are
  // not direct children. bundles/x// still yields x, and dirs keep the page's order.
  add_listing_page(listing, page, "bundles/");
  EXPECT_EQ(listing.dirs, (std::vector<std::string>{"stable", "x"}));
  EXPECT_EQ(listing.files, (std::vector<std::string>{"file.txt"}));
}

class Bucket : public ::testing::Test {
 protected:
  void SetUp() override {
    test::BundleSpec spec;
    spec.uboot_boards = {"generic"};
    test::BucketSpec bucket;
    // The releases are given out of order so the listing's sort can be seen, and "a+b c" needs
    // encoding in a query.
    bucket.channels = {
        {"stable", {{"rel-1", spec}, {"rel-3", spec}, {"rel-2", spec}}},
        {"beta", {{"rel-9", spec}}},
        {"dev", {{"rel-1", spec}}},
        {"a+b c", {{"rel-1", spec}}},
    };
    // A loose object at the prefix root must not show up as a channel.
    bucket.loose_objects = {"README.txt"};
    // Two entries per page forces listings over several pages, so page tokens are exercised.
    bucket.page_size = 2;
    served = test::serve_bucket(server, bucket);
  }

  test::HttpServer server;
  test::ServedBucket served;
};

TEST_F(Bucket, ChannelsInServiceOrderAcrossPages) {
  const auto channels = list_update_channels(source_for(served));
  ASSERT_TRUE(channels) << channels.error();
  // Channels come in the order the service lists them, across pages, not sorted.
  EXPECT_EQ(*channels, (std::vector<std::string>{"stable", "beta", "dev", "a+b c"}));
  const auto requests = server.requests("/storage/v1/b/fixture-bucket/o");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(query_of(requests[0]), "?prefix=bundles%2F&delimiter=%2F&fields=prefixes,items(name),nextPageToken");
  // The second request carries the fixture's token percent-encoded, so its space, '/' and '+'
  // appear as %20, %2F and %2B.
  EXPECT_EQ(query_of(requests[1]),
            "?prefix=bundles%2F&delimiter=%2F&fields=prefixes,items(name),nextPageToken"
            "&pageToken=next%20bundles%2F%2B1");
}

TEST_F(Bucket, ChannelBundlesHighestFirst) {
  // A prefix given with slashes lists the same as a plain one, and rel-1, rel-3, rel-2 come back
  // highest first.
  const auto bundles = list_channel_bundles(source_for(served, "/bundles/"), "stable");
  ASSERT_TRUE(bundles) << bundles.error();
  std::vector<std::string> names;
  for (const auto& bundle : *bundles)
    names.push_back(bundle.name);
  EXPECT_EQ(names, (std::vector<std::string>{"rel-3", "rel-2", "rel-1"}));
  EXPECT_EQ((*bundles)[0].location, BundleLocation::remote(served.base_url + "/bundles/stable/rel-3/"));

  // A channel name that needs encoding.
  const auto odd = list_channel_bundles(source_for(served), "a+b c");
  ASSERT_TRUE(odd) << odd.error();
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ(odd->front().source, "a+b c/rel-1");
  EXPECT_EQ(query_of(server.requests("/storage/v1/b/fixture-bucket/o").back()),
            "?prefix=bundles%2Fa%2Bb%20c%2F&delimiter=%2F&fields=prefixes,items(name),nextPageToken");

  // Directory listing of a bundle: sub-directories, highest first.
  const auto dirs = list_bucket_dirs(source_for(served), "stable/rel-1");
  ASSERT_TRUE(dirs) << dirs.error();
  // A bundle's sub-directories also come in descending name order, and its manifest is its only
  // file.
  EXPECT_EQ(*dirs, (std::vector<std::string>{"u-boot", "recovery", "profile-packs", "boot-menu"}));
  const auto listing = list_bucket(source_for(served), "stable/rel-1");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->files, (std::vector<std::string>{"manifest.json"}));
}

TEST_F(Bucket, ABucketBundleOpensOverHttp) {
  const auto bundles = list_channel_bundles(source_for(served), "beta");
  ASSERT_TRUE(bundles) << bundles.error();
  ASSERT_EQ(bundles->size(), 1u);
  // Opening a bucket bundle reads its manifest over HTTP. The U-Boot image URL is built from the
  // bundle's location for the "generic" board.
  const auto opened = open_bundle((*bundles)[0], "generic");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->uboot.image_url, served.base_url + "/bundles/beta/rel-9/u-boot/generic/u-boot-rockchip.bin");
  EXPECT_EQ(opened->snapshot.profiles.size(), 1u);
}

TEST(BucketListingFaults, FailuresAndBrokenTokens) {
  test::HttpServer server;
  const std::string list = "/o";
  const std::string first = list + "?prefix=bundles%2F&delimiter=%2F&fields=prefixes,items(name),nextPageToken";
  // Nothing has been put on this server yet, so the first listing request fails.
  BucketSource source{server.url(list), server.url("/files"), "bundles"};

  // No listing at all.
  const auto missing = list_update_channels(source);
  ASSERT_FALSE(missing);
  // The error names the method and the full page URL before its cause.
  EXPECT_TRUE(missing.error().starts_with("GET " + server.url(first) + ": ")) << missing.error();

  // A page that is not a listing.
  server.put(first, R"({"prefixes":"stable/"})");
  // A field of the wrong JSON type fails parsing, and the error names the page URL.
  EXPECT_TRUE(list_update_channels(source).error().starts_with("parse " + server.url(first) + ": invalid type"));

  // An empty token ends the listing.
  server.put(first, R"({"prefixes":["bundles/stable/"],"nextPageToken":""})");
  EXPECT_EQ(list_update_channels(source).value(), (std::vector<std::string>{"stable"}));

  // A token that comes back would loop for ever: it fails.
  server.put(first, R"({"prefixes":["bundles/stable/"],"nextPageToken":"a"})");
  server.put(first + "&pageToken=a", R"({"prefixes":["bundles/beta/"],"nextPageToken":"b"})");
  server.put(first + "&pageToken=b", R"({"prefixes":["bundles/dev/"],"nextPageToken":"a"})");
  // Tokens already seen are remembered, so "a" coming back on the third page fails and the message
  // names it.
  EXPECT_EQ(list_update_channels(source).error(), "list bundles/: the service repeated the page token a");

  // A failing later page discards the earlier ones.
  server.put(first + "&pageToken=b", R"({"prefixes":["bundles/dev/"],"nextPageToken":"c"})");
  // The error names the failing page's URL, and no partial channel list is returned.
  EXPECT_TRUE(list_update_channels(source).error().starts_with("GET " + server.url(first + "&pageToken=c")));
}

}  // namespace
}  // namespace brannix
