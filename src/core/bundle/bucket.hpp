#pragma once

// Bundles released in the object-storage bucket: one directory per update
// channel below a prefix, one directory per bundle inside it. The bucket is
// listed through the storage service's JSON listing API; the files are read
// from a separate base URL.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/bundle/bundle.hpp"
#include "core/fetch/read_ends.hpp"
#include "core/formats/json_formats.hpp"
#include "options.hpp"

namespace brannix {

// The storage service's host, for the default listing endpoint.
inline constexpr std::string_view storage_service_host = "storage.googleapis.com";

struct BucketSource {
  std::string list_url;  // the listing endpoint, used as given
  std::string base_url;  // where the objects are read, no trailing "/"
  std::string prefix;    // no leading or trailing "/"

  [[nodiscard]] static BucketSource from_options(const Options& options);

  friend bool operator==(const BucketSource&, const BucketSource&) = default;
};

// One listing: the sub-directories (without "/") and the objects directly
// below the listed prefix, in the service's order.
struct BucketListing {
  std::vector<std::string> dirs;
  std::vector<std::string> files;

  friend bool operator==(const BucketListing&, const BucketListing&) = default;
};

// "{prefix}/{path}" with the path's outer "/" removed; the prefix alone for
// an empty path.
[[nodiscard]] std::string object_prefix(const BucketSource& source, std::string_view path);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
[[nodiscard]] std::string percent_encode(std::string_view text);

// The URL of one listing page; `page_token` empty for the first page.
[[nodiscard]] std::string listing_page_url(const BucketSource& source, std::string_view listing_prefix,
                                           std::string_view page_token);

// Adds the entries of one page that lie directly below `listing_prefix`.
void add_listing_page(BucketListing& listing, const ListPage& page, std::string_view listing_prefix);

// Each page read until `ends` end it.
[[nodiscard]] Result<BucketListing> list_bucket(const BucketSource& source, std::string_view path,
                                                const ReadEnds& ends = {});
// The channels in the service's order.
[[nodiscard]] Result<std::vector<std::string>> list_update_channels(const BucketSource& source,
                                                                    const ReadEnds& ends = {});
// The channel's bundle directories, highest name first.
[[nodiscard]] Result<std::vector<LocalBundle>> list_channel_bundles(const BucketSource& source,
                                                                    std::string_view channel,
                                                                    const ReadEnds& ends = {});
[[nodiscard]] LocalBundle bucket_bundle(const BucketSource& source, std::string_view channel,
                                        std::string_view dir_name);
// Sub-directory names, highest first.
[[nodiscard]] Result<std::vector<std::string>> list_bucket_dirs(const BucketSource& source, std::string_view path);

// The text without its leading and trailing "/".
[[nodiscard]] std::string_view trim_slashes(std::string_view text);

// More than two "/"-separated parts once the outer "/" are removed (empty
// parts between two "/" count).
[[nodiscard]] bool has_more_than_two_components(std::string_view text);

}  // namespace brannix
