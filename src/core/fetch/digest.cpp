// SHA-256 while the data passes, and its comparison with a published digest.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/text.hpp"
#include "core/fetch/fetch.hpp"

namespace brannix {

// Holds the OpenSSL digest context behind Sha256's pointer. EVP_MD_CTX_free accepts null, so a
// State whose context was never created is still released cleanly.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {

// Hashing plain bytes in memory fails only when the library is broken:
// nothing could be verified, and that is no input error.
[[noreturn]] void digest_failed(std::string_view step) {
  // The default text stays when OpenSSL's error queue is empty. ERR_error_string_n truncates a
  // longer reason to this 256-byte buffer.
  char reason[256] = "no reason given";
  if (const unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, reason, sizeof reason);
  die(fmt::format("sha256 {}: {}", step, reason));
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context)
    digest_failed("context");
  // The constructor either leaves a ready SHA-256 context or ends the process through die; it
  // never leaves a half-built one.
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    digest_failed("init");
}

Sha256::~Sha256() = default;
// Moving hands over the State pointer, so the source ends with no context, just as it does after
// finish().
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(const char* bytes, std::size_t size) {
  // A zero-size update skips OpenSSL, so the 0 of an ended read costs nothing.
  if (size > 0 && EVP_DigestUpdate(state_->context, bytes, size) != 1)
    digest_failed("update");
}

std::string Sha256::finish() && {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1)
    digest_failed("final");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each digest byte becomes two hex digits, high nibble first: byte 0xa5 gives "a5". SHA-256's 32
  // bytes therefore give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  // Dropping the state spends the context. The && qualifier means the caller must move the object
  // in to call finish.
  state_.reset();
  return out;
}

HashingReader::HashingReader(ReaderBox inner, Sha256 context)
    : inner_(std::move(inner)), context_(std::move(context)) {}

Result<std::size_t> HashingReader::read(char* buffer, std::size_t size) {
  // On an inner error, TRY returns it unchanged and nothing is hashed. Otherwise only the n bytes
  // actually read are added.
  const std::size_t n = TRY(inner_->read(buffer, size));
  context_.update(buffer, n);
  return n;
}

Sha256 HashingReader::take_context() {
  // Later reads hash into a fresh context, so the returned one covers only the bytes read before
  // this call.
  return std::exchange(context_, Sha256());
}

DigestCheck check_digest(Sha256 context, const std::optional<std::string>& published) {
  // finish runs before the published value is checked, so the context is spent in every outcome.
  std::string got = std::move(context).finish();
  if (!published)
    return {DigestCheck::Kind::Unpublished, {}, {}};
  // The size test turns a shorter or longer published value into a mismatch. A value that differs
  // from the digest only in letter case is verified.
  if (published->size() == got.size() && equals_ignore_ascii_case(*published, got))
    return {DigestCheck::Kind::Verified, {}, {}};
  return {DigestCheck::Kind::Mismatch, std::move(got), ascii_lower(*published)};
}

std::optional<std::string> digest_check_message(const DigestCheck& check, std::string_view name) {
  switch (check.kind) {
    case DigestCheck::Kind::Verified:
      return std::nullopt;
    case DigestCheck::Kind::Unpublished:
      return fmt::format("no sha256 published for {}; verification skipped", name);
    case DigestCheck::Kind::Mismatch:
      return fmt::format("sha256 mismatch for {}: got {}, want {}", name, check.got, check.want);
  }
  // Reached only for a kind value outside the three enumerators.
  return std::nullopt;
}

}  // namespace brannix
