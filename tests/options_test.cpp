#include "options.hpp"

#include <gtest/gtest.h>

namespace brannix {
namespace {

TEST(Options, DefaultsOfARunWithoutArguments) {
  const Options o = Options::defaults();
  // The maker's addresses are deployment settings of the build.
  EXPECT_EQ(o.server, BRANNIX_DEFAULT_SERVER);
  EXPECT_EQ(o.bundle_bucket, BRANNIX_DEFAULT_BUNDLE_BUCKET);
  EXPECT_EQ(o.bundle_url, BRANNIX_DEFAULT_BUNDLE_URL);
  EXPECT_EQ(o.bundle_prefix, "bundles");
  EXPECT_TRUE(o.bundles.empty());
  EXPECT_EQ(o.cache_dir, "/run/brannixos-cache");
  EXPECT_EQ(o.kms_device, "");
  EXPECT_EQ(o.bundle_list_url, std::nullopt);
  EXPECT_EQ(o.ufs_scheme, std::nullopt);
  EXPECT_FALSE(o.keep_cache);
  EXPECT_TRUE(o.automount);
  EXPECT_FALSE(o.custom);
  EXPECT_EQ(o.fetch, FetchMode::VerifyFirst);
  // With no arguments a run is a dry run, checks UFS, and fetches with FetchMode::VerifyFirst.
  EXPECT_TRUE(o.dry_run);
  EXPECT_TRUE(o.ufs_check);
  EXPECT_FALSE(o.reprovision_ufs);
  EXPECT_FALSE(o.debug_keys);
}

TEST(Options, MakerUrlsHaveNoTrailingSlash) {
  const Options o = Options::defaults();
  EXPECT_NE(o.server.back(), '/');
  EXPECT_NE(o.bundle_url.back(), '/');
  EXPECT_TRUE(o.server.starts_with("https://"));
  EXPECT_TRUE(o.bundle_url.starts_with("https://"));
}

}  // namespace
}  // namespace brannix
