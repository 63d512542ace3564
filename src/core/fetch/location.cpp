// Locations: a URL fetched through the shared agent, or a local path; and
// documents read whole from either.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/os_error.hpp"
#include "core/base/text.hpp"
#include "core/fetch/fetch.hpp"

namespace brannix {

bool is_http_url(std::string_view location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

namespace {

Result<ReaderBox> open_url(const std::string& url, Stop* stop, std::optional<FetchDeadline> deadline = std::nullopt) {
  auto reader = TRY(http_get(url, stop, std::move(deadline)));
  return std::make_unique<ResumingReader>(std::move(reader));
}

}  // namespace

Result<ReaderBox> open_artifact(const std::string& location, const Origin& origin, Stop* stop) {
  if (origin.is_local())
    return open_file(location);
  return open_url(location, stop);
}

Result<ReaderBox> open_location(const std::string& location, Stop* stop) {
  if (is_http_url(location))
    return open_url(location, stop);
  return open_file(location);
}

Result<std::string> read_location(const std::string& location, const ReadEnds& ends) {
  // A document is small: a server that trickles it or stays silent and
  // lets each resume run into the read timeout is cut at one bound for
  // the whole, unlike an artifact download.
  ReaderBox reader = TRY(is_http_url(location) ? open_url(location, ends.stop, document_deadline(ends.shared_bound))
                                               : open_file(location));
  std::string out;
  std::size_t filled = 0;
  while (filled < max_document_size) {
    // Grow in steps so a small document costs little and a big one is not
    // copied byte by byte.
    if (out.size() == filled)
      out.resize(std::min(max_document_size, std::max<std::size_t>(filled * 2, 64 * 1024)));
    auto n = reader->read(out.data() + filled, out.size() - filled);
    if (!n)
      return fail(fmt::format("read {}: {}", location, n.error()));
    if (*n == 0)
      break;
    filled += *n;
  }
  out.resize(filled);
  return out;
}

Result<std::string> read_location_text(const std::string& location, const ReadEnds& ends) {
  std::string bytes = TRY(read_location(location, ends));
  if (const auto bad = invalid_utf8_offset(bytes))
    return fail(fmt::format("decode {}: invalid UTF-8 at byte {}", location, *bad));
  return bytes;
}

namespace {

template <class Record>
Result<Record> load(const std::string& location, const ReadEnds& ends, Result<Record> (*decode)(std::string_view)) {
  const std::string bytes = TRY(read_location(location, ends));
  auto record = decode(bytes);
  if (!record)
    return fail(fmt::format("parse {}: {}", location, record.error()));
  return record;
}

}  // namespace

Result<Manifest> load_manifest(const std::string& location, const ReadEnds& ends) {
  return load(location, ends, &decode_manifest);
}

Result<ListPage> load_list_page(const std::string& location, const ReadEnds& ends) {
  return load(location, ends, &decode_list_page);
}

Result<ListManifest> load_list_manifest(const std::string& location, const ReadEnds& ends) {
  return load(location, ends, &decode_list_manifest);
}

Result<BuildManifest> load_build_manifest(const std::string& location, const ReadEnds& ends) {
  return load(location, ends, &decode_build_manifest);
}

Result<BuildDetails> load_build_details(const std::string& location, const ReadEnds& ends) {
  return load(location, ends, &decode_build_details);
}

}  // namespace brannix
