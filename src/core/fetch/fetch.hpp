#pragma once

// Every byte taken from the network or from a location that may be a URL or
// a local path: the shared HTTP agent, the resuming body reader, SHA-256
// while the data passes, and documents read whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/fd.hpp"
#include "core/base/reader.hpp"
#include "core/base/result.hpp"
#include "core/fetch/read_ends.hpp"
#include "core/formats/json_formats.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

class Stop;

// What identifies the version of an object being downloaded: a strong
// entity tag, else the modification time.
struct ObjectVersion {
  enum class Kind { None, EntityTag, ModificationTime };
  Kind kind = Kind::None;
  std::string value;
};

// Why the read of one response's body failed, as the resuming reader
// decides on it.
struct BodyFailure {
  enum class Kind : std::uint8_t {
    Broken,       // broke, stalled or ended early: the rest is asked for again
    Interrupted,  // a signal broke off the read before it moved a byte: read again at once
    Stopped,      // the operation's stop, or the deadline: the download ends with its text
  };
  Kind kind = Kind::Broken;
  std::string text;
};

// The body of one response, as the resuming reader pulls it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Up to `size` bytes; 0 at the end of the body.
  [[nodiscard]] virtual std::expected<std::size_t, BodyFailure> read_body(char* buffer, std::size_t size) = 0;
};

using BodyBox = std::unique_ptr<ResponseBody>;

// The body of one GET. A broken or stalled body, or one that ends before the
// object does, is re-requested from the bytes already delivered with a Range
// request, at most four times over the reader's whole life. Every read looks
// at its stop first: once the stop is requested, a read in progress ends at
// once and every later one fails, with the stop's error, also where bytes
// were at hand already, and nothing is requested any more. Past its
// deadline, when it has one, the same with the deadline's cause.
class ResumingReader final : public ByteReader {
 public:
  // `version` is the first response's, sent as If-Range and compared with
  // every partial answer so that a changed object is never spliced onto the
  // old one. `length` is the object's, when the first response gave it.
  ResumingReader(std::string url, BodyBox inner, ObjectVersion version = {},
                 std::optional<std::uint64_t> length = std::nullopt, Stop* stop = nullptr,
                 std::optional<FetchDeadline> deadline = std::nullopt);

  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] std::uint64_t delivered() const { return delivered_; }
  [[nodiscard]] std::uint8_t resumes() const { return resumes_; }

 private:
  [[nodiscard]] Result<void> resume();
  [[nodiscard]] std::expected<std::size_t, BodyFailure> read_inner(char* buffer, std::size_t size);

  std::string url_;
  BodyBox inner_;
  ObjectVersion version_;
  std::optional<std::uint64_t> length_;
  std::uint64_t delivered_ = 0;
  std::uint8_t resumes_ = 0;
  Stop* stop_ = nullptr;
  std::optional<FetchDeadline> deadline_;
};

// GET through the process-wide agent (built on first use). A transport
// failure or a status of 400 or above: "GET {url}: {client error}". The
// stop, when given, ends the request and the reader's body (see
// ResumingReader); once requested, nothing is sent. So does the deadline,
// when given, with its cause: "GET {url}: took longer than 30 s". Without
// one only silence ends a download (the read timeout): an artifact may
// take long.
[[nodiscard]] Result<ResumingReader> http_get(const std::string& url, Stop* stop = nullptr,
                                              std::optional<FetchDeadline> deadline = std::nullopt);

// The deadline of one document read from the network from now on: the
// document timeout (the read timeout's 30 s, for the whole document), or
// the shared bound, when given, if that comes first.
[[nodiscard]] FetchDeadline document_deadline(const std::optional<FetchDeadline>& shared_bound);

// A SHA-256 context.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* bytes, std::size_t size);
  // 64 lower-case hexadecimal characters; the context is spent.
  [[nodiscard]] std::string finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Adds every byte read through it to a SHA-256 context.
class HashingReader final : public ByteReader {
 public:
  explicit HashingReader(ReaderBox inner, Sha256 context = Sha256());

  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;

  // Takes the context back (for check_digest); later reads start a fresh one.
  [[nodiscard]] Sha256 take_context();
  [[nodiscard]] static std::string hex_digest(Sha256 context) { return std::move(context).finish(); }

 private:
  ReaderBox inner_;
  Sha256 context_;
};

struct DigestCheck {
  enum class Kind { Verified, Mismatch, Unpublished };
  Kind kind = Kind::Unpublished;
  std::string got;   // Mismatch: computed, lower-case hex
  std::string want;  // Mismatch: published, ASCII letters lowered

  friend bool operator==(const DigestCheck&, const DigestCheck&) = default;
};

// Letter case does not matter; another length is a mismatch.
[[nodiscard]] DigestCheck check_digest(Sha256 context, const std::optional<std::string>& published);

// Nothing for Verified; "no sha256 published for {}; verification skipped";
// "sha256 mismatch for {}: got {}, want {}".
[[nodiscard]] std::optional<std::string> digest_check_message(const DigestCheck& check, std::string_view name);

// Starts with "http://" or "https://" exactly (lower case).
[[nodiscard]] bool is_http_url(std::string_view location);

// A local origin (Origin::is_local): the file; the server: http_get with
// the operation's stop.
[[nodiscard]] Result<ReaderBox> open_artifact(const std::string& location, const Origin& origin, Stop* stop);
// The same for a location that comes without an origin (a command-line
// URL, a manifest's location), decided by is_http_url.
[[nodiscard]] Result<ReaderBox> open_location(const std::string& location, Stop* stop = nullptr);

// At most max_document_size bytes; "read {location}: {}". From the network
// until `ends` end it, within document_deadline(ends.shared_bound): "GET
// {url}: took longer than 30 s", "read {url}: took longer than 30 s".
[[nodiscard]] Result<std::string> read_location(const std::string& location, const ReadEnds& ends = {});
// As read_location, checked as UTF-8: "decode {location}: {}".
[[nodiscard]] Result<std::string> read_location_text(const std::string& location, const ReadEnds& ends = {});

// read_location, then the JSON decoder: "parse {location}: {}"; the errors
// of read_location are passed on unchanged.
[[nodiscard]] Result<Manifest> load_manifest(const std::string& location, const ReadEnds& ends = {});
[[nodiscard]] Result<ListPage> load_list_page(const std::string& location, const ReadEnds& ends = {});
[[nodiscard]] Result<ListManifest> load_list_manifest(const std::string& location, const ReadEnds& ends = {});
[[nodiscard]] Result<BuildManifest> load_build_manifest(const std::string& location, const ReadEnds& ends = {});
[[nodiscard]] Result<BuildDetails> load_build_details(const std::string& location, const ReadEnds& ends = {});

}  // namespace brannix
