/*
 * Tests that HashingReader digests exactly the bytes passing through it and passes a failure
 * through unchanged, and that check_digest and digest_check_message judge and word a published
 * digest. StringReader feeds its bytes one per read and then ends or fails. hash_through drains a
 * HashingReader over it and takes the context that the digest checks compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstring>

#include "core/fetch/fetch.hpp"

namespace brannix {
namespace {

// sha256("abc")
constexpr const char* abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string bytes, std::string error = {})
      : bytes_(std::move(bytes)), error_(std::move(error)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // After the last byte, each further call gives the same answer: the given error if there is
    // one, else 0 for the end.
    if (at_ == bytes_.size()) {
      if (!error_.empty())
        return fail(error_);
      return 0;
    }
    // Takes at most one byte per call, whatever size is asked. For example, "abc" read into 64
    // bytes takes three reads and then a fourth that returns 0, so the hash is fed in many small
    // pieces.
    const std::size_t n = std::min<std::size_t>({size, bytes_.size() - at_, 1});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::string error_;
  std::size_t at_ = 0;
};

Sha256 hash_through(std::string bytes) {
  HashingReader reader(std::make_unique<StringReader>(std::move(bytes)));
  char buffer[64];
  while (true) {
    auto n = reader.read(buffer, sizeof buffer);
    EXPECT_TRUE(n);
    // Stops at the first failure, which the expectation above has already recorded, or at the
    // zero-length read that marks the end.
    if (!n || *n == 0)
      break;
  }
  return reader.take_context();
}

TEST(Digest, HashingReaderDigestsExactlyTheBytesRead) {
  EXPECT_EQ(HashingReader::hex_digest(hash_through("abc")), abc_digest);
  EXPECT_EQ(HashingReader::hex_digest(hash_through("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, ErrorsPassThroughAndAddNothing) {
  HashingReader reader(std::make_unique<StringReader>("abc", "connection reset"));
  char buffer[8];
  std::string got;
  for (;;) {
    auto n = reader.read(buffer, sizeof buffer);
    if (!n) {
      EXPECT_EQ(n.error(), "connection reset");
      break;
    }
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "abc");
  // The failed read added nothing, so the digest is still that of the three bytes alone.
  EXPECT_EQ(HashingReader::hex_digest(reader.take_context()), abc_digest);
}

TEST(Digest, ChecksIgnoreCaseAndTreatOtherLengthsAsMismatch) {
  struct Case {
    std::optional<std::string> published;
    DigestCheck want;
  };
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // A mismatch holds the computed digest and the published one lowered, so "BA7816" becomes
  // "ba7816". A published value of any other length is a mismatch, not an error.
  const std::vector<Case> cases = {
      {abc_digest, {DigestCheck::Kind::Verified, {}, {}}},
      {upper, {DigestCheck::Kind::Verified, {}, {}}},
      {std::nullopt, {DigestCheck::Kind::Unpublished, {}, {}}},
      {"BA7816", {DigestCheck::Kind::Mismatch, abc_digest, "ba7816"}},
      {upper + "00", {DigestCheck::Kind::Mismatch, abc_digest, std::string(abc_digest) + "00"}},
      {std::string(64, 'F'), {DigestCheck::Kind::Mismatch, abc_digest, std::string(64, 'f')}},
      {"", {DigestCheck::Kind::Mismatch, abc_digest, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published.value_or("(none)"));
    EXPECT_EQ(check_digest(hash_through("abc"), c.published), c.want);
  }
}

TEST(Digest, Messages) {
  EXPECT_EQ(digest_check_message({DigestCheck::Kind::Verified, {}, {}}, "u-boot"), std::nullopt);
  EXPECT_EQ(digest_check_message({DigestCheck::Kind::Unpublished, {}, {}}, "u-boot"),
            "no sha256 published for u-boot; verification skipped");
  EXPECT_EQ(digest_check_message({DigestCheck::Kind::Mismatch, "aa", "bb"}, "u-boot"),
            "sha256 mismatch for u-boot: got aa, want bb");
}

}  // namespace
}  // namespace brannix
