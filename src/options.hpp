#pragma once

// The settings of one run, built once at start-up from the defaults and the
// command line, then copied into the Controller and never changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

// How artifacts reach the target.
enum class FetchMode {
  VerifyFirst,  // every artifact verified and staged before the target is touched
  Stream,       // digests checked while writing
};

// The installer's own cache under /run, unless --cache-dir names another.
inline constexpr std::string_view default_cache_dir = "/run/brannixos-cache";

struct Options {
  std::string server;
  std::string bundle_bucket;
  std::string bundle_url;
  std::string bundle_prefix = "bundles";
  std::vector<std::string> bundles;
  std::string cache_dir{default_cache_dir};
  std::string kms_device;
  std::optional<std::string> bundle_list_url;
  std::optional<std::string> ufs_scheme;
  bool keep_cache = false;
  bool automount = true;
  bool custom = false;
  FetchMode fetch = FetchMode::VerifyFirst;
  bool dry_run = true;
  bool ufs_check = true;
  bool reprovision_ufs = false;
  bool debug_keys = false;

  // The defaults of a run without arguments, the maker's deployment
  // settings included.
  [[nodiscard]] static Options defaults();

  bool operator==(const Options&) const = default;
};

}  // namespace brannix
