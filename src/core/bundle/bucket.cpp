/*
 * Lists the bundles released in an object-storage bucket through a paged JSON listing.
 * BucketSource, built from the options, holds the listing endpoint, the base URL for reads and the
 * prefix. list_bucket builds each page's URL with listing_page_url, fetches it with load_list_page
 * and folds it into a BucketListing with add_listing_page. It follows next-page tokens until none
 * is left. The channel and bundle listings wrap it, and bucket_bundle turns a directory name into
 * a LocalBundle that is read from the base URL.
 */
#include "core/bundle/bucket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/fetch/fetch.hpp"

namespace brannix {

// Only "/" is stripped: "//a/b/" gives "a/b". The result is a view into the caller's text.
std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/'))
    text.remove_prefix(1);
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

BucketSource BucketSource::from_options(const Options& options) {
  BucketSource source;
  // An explicit listing URL is used as given; otherwise the URL is built from the bucket name.
  source.list_url = options.bundle_list_url.value_or(
      fmt::format("https://{}/storage/v1/b/{}/o", storage_service_host, options.bundle_bucket));
  std::string_view base = options.bundle_url;
  while (base.ends_with('/'))
    base.remove_suffix(1);
  source.base_url = base;
  source.prefix = trim_slashes(options.bundle_prefix);
  return source;
}

std::string object_prefix(const BucketSource& source, std::string_view path) {
  path = trim_slashes(path);
  if (path.empty())
    return source.prefix;
  // Worked: prefix "rel" and path "/stable/" give "rel/stable".
  return fmt::format("{}/{}", source.prefix, path);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The unreserved characters stay as they are; "/" is encoded, so "rel/stable/" becomes
    // "rel%2Fstable%2F".
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string listing_page_url(const BucketSource& source, std::string_view listing_prefix, std::string_view page_token) {
  // The "/" delimiter makes the service return deeper names as prefixes instead of objects, which
  // is what gives directories. `fields` limits the reply to the parts read here.
  std::string url = fmt::format("{}?prefix={}&delimiter=%2F&fields=prefixes,items(name),nextPageToken", source.list_url,
                                percent_encode(listing_prefix));
  if (!page_token.empty())
    url += fmt::format("&pageToken={}", percent_encode(page_token));
  return url;
}

void add_listing_page(BucketListing& listing, const ListPage& page, std::string_view listing_prefix) {
  for (const auto& prefix : page.prefixes) {
    std::string_view rest = prefix;
    // Entries outside the listed prefix are ignored.
    if (!rest.starts_with(listing_prefix))
      continue;
    rest.remove_prefix(listing_prefix.size());
    // Prefixes come with a trailing "/": listing "rel/stable/", the prefix "rel/stable/b1/" gives
    // "b1".
    while (rest.ends_with('/'))
      rest.remove_suffix(1);
    if (!rest.empty())
      listing.dirs.emplace_back(rest);
  }
  for (const auto& item : page.items) {
    std::string_view rest = item.name;
    if (!rest.starts_with(listing_prefix))
      continue;
    rest.remove_prefix(listing_prefix.size());
    // A name that still holds "/" lies deeper. An empty rest is the prefix's own placeholder
    // object; neither is kept.
    if (!rest.empty() && rest.find('/') == std::string_view::npos)
      listing.files.emplace_back(rest);
  }
}

LocalBundle bucket_bundle(const BucketSource& source, std::string_view channel, std::string_view dir_name) {
  const std::string trimmed(trim_slashes(channel));
  // `relative` ("channel/dir") becomes the bundle's source, the key that sort_and_dedupe_bundles
  // deduplicates by.
  const std::string relative = fmt::format("{}/{}", trimmed, dir_name);
  LocalBundle bundle;
  // The trailing "/" marks a directory: base B, prefix "rel", channel "stable" and dir "v2" give
  // "B/rel/stable/v2/".
  bundle.location = BundleLocation::remote(fmt::format("{}/{}/", source.base_url, object_prefix(source, relative)));
  bundle.source = relative;
  bundle.label = trimmed;
  bundle.name = dir_name;
  bundle.origin = Origin::server();
  return bundle;
}

Result<BucketListing> list_bucket(const BucketSource& source, std::string_view path, const ReadEnds& ends) {
  // The trailing "/" keeps listing "stable" from also matching "stable-old".
  const std::string listing_prefix = object_prefix(source, path) + "/";
  BucketListing listing;
  std::set<std::string> tokens_used;
  std::string token;
  while (true) {
    const std::string url = listing_page_url(source, listing_prefix, token);
    const auto page = TRY(load_list_page(url, ends));
    add_listing_page(listing, page, listing_prefix);
    // An empty token names no further page; a token seen before would
    // request the same pages for ever.
    if (!page.next_page_token || page.next_page_token->empty())
      return listing;
    if (!tokens_used.insert(*page.next_page_token).second)
      return fail(
          fmt::format("list {}: the service repeated the page token {}", listing_prefix, *page.next_page_token));
    token = *page.next_page_token;
  }
}

Result<std::vector<std::string>> list_update_channels(const BucketSource& source, const ReadEnds& ends) {
  auto listing = TRY(list_bucket(source, "", ends));
  return std::move(listing.dirs);
}

Result<std::vector<LocalBundle>> list_channel_bundles(const BucketSource& source, std::string_view channel,
                                                      const ReadEnds& ends) {
  const auto listing = TRY(list_bucket(source, channel, ends));
  std::vector<LocalBundle> bundles;
  for (const auto& dir : listing.dirs)
    bundles.push_back(bucket_bundle(source, channel, dir));
  // Descending bytewise order, so "v10" sorts below "v9". stable_sort keeps equal names in the
  // service's order.
  std::stable_sort(bundles.begin(), bundles.end(),
                   [](const LocalBundle& a, const LocalBundle& b) { return a.name > b.name; });
  return bundles;
}

Result<std::vector<std::string>> list_bucket_dirs(const BucketSource& source, std::string_view path) {
  auto listing = TRY(list_bucket(source, path));
  // Highest name first, by byte comparison.
  std::sort(listing.dirs.begin(), listing.dirs.end(), std::greater<>());
  return std::move(listing.dirs);
}

bool has_more_than_two_components(std::string_view text) {
  text = trim_slashes(text);
  // Two or more "/" means three or more parts: "a//b" has two, so it counts.
  return std::count(text.begin(), text.end(), '/') >= 2;
}

}  // namespace brannix
