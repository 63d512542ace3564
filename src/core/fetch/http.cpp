// The shared HTTP agent (a libcurl share handle) and the body reader of one
// response: each body is pulled through its own multi handle, driven on the
// caller's thread, with the transfer paused whenever the caller's buffer is
// full, so a body is an ordinary read().

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/fetch/fetch.hpp"
#include "core/fetch/http_settings.hpp"

namespace brannix {

namespace {

constexpr int max_redirects = 20;

std::atomic<std::int64_t> read_timeout_ms{default_read_timeout.count()};
std::mutex ca_file_mutex;
std::string ca_file;

struct Agent {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Agent*>(user)->locks[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<Agent*>(user)->locks[data].unlock();
}

// Built once, on first use, and kept for the life of the process.
Agent& agent() {
  static Agent* const shared = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* a = new Agent;
    a->share = curl_share_init();
    if (!a->share)
      std::abort();
    curl_share_setopt(a->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(a->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(a->share, CURLSHOPT_USERDATA, a);
    // Connections stay with each reader's own handle: this libcurl does not
    // support a connection cache shared by concurrently running threads.
    curl_share_setopt(a->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(a->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return a;
  }();
  return *shared;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0)
    return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl opens its sockets without close-on-exec; a child started while a
// download runs (a stream writer's receiver) must not inherit the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One response: its status and the headers we use, and its body.
class HttpBody final : public ByteReader {
 public:
  HttpBody() = default;
  ~HttpBody() override {
    if (multi && easy)
      curl_multi_remove_handle(multi, easy);
    if (easy)
      curl_easy_cleanup(easy);
    if (multi)
      curl_multi_cleanup(multi);
    curl_slist_free_all(request_headers);
  }
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;

  // Sends the request and waits for the response's headers. The error is
  // the client's text.
  [[nodiscard]] static Result<std::unique_ptr<HttpBody>> start(const std::string& url,
                                                              const std::vector<std::string>& headers);

  [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size) override;

  long status = 0;
  std::string etag;
  std::string last_modified;
  std::optional<std::string> content_range;
  std::optional<std::string> location;

 private:
  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* user);
  static std::size_t on_header(char* data, std::size_t, std::size_t n, void* user);
  // Runs the transfer until the current read got bytes, the headers are in
  // (while starting), or the transfer ended. False when no data came for the
  // read timeout.
  [[nodiscard]] bool drive();
  [[nodiscard]] std::string failure_text() const;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The read in progress.
  char* dest = nullptr;
  std::size_t room = 0;
  std::size_t got = 0;
  // The part of a delivered chunk that did not fit the caller's buffer.
  std::string spill;
  std::size_t spill_at = 0;

  bool paused = false;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
};

std::size_t HttpBody::on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto* self = static_cast<HttpBody*>(user);
  if (self->room == 0) {
    self->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t take = std::min(n, self->room);
  std::memcpy(self->dest + self->got, data, take);
  self->got += take;
  self->room -= take;
  if (take < n) {
    self->spill.assign(data + take, n - take);
    self->spill_at = 0;
  }
  return n;
}

std::size_t HttpBody::on_header(char* data, std::size_t, std::size_t n, void* user) {
  auto* self = static_cast<HttpBody*>(user);
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): forget the earlier headers.
    self->etag.clear();
    self->last_modified.clear();
    self->content_range.reset();
    self->location.reset();
    return n;
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      self->status = code;
      self->headers_done = true;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return n;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (equals_ignore_ascii_case(name, "etag"))
    self->etag = value;
  else if (equals_ignore_ascii_case(name, "last-modified"))
    self->last_modified = value;
  else if (equals_ignore_ascii_case(name, "content-range"))
    self->content_range = std::string(value);
  else if (equals_ignore_ascii_case(name, "location"))
    self->location = std::string(value);
  return n;
}

Result<std::unique_ptr<HttpBody>> HttpBody::start(const std::string& url, const std::vector<std::string>& headers) {
  auto body = std::make_unique<HttpBody>();
  Agent& shared = agent();
  body->multi = curl_multi_init();
  body->easy = curl_easy_init();
  if (!body->multi || !body->easy)
    return fail("cannot create an HTTP transfer");
  CURL* e = body->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, shared.share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Redirects are followed by hand so each hop's scheme can be checked.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(default_connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "brannixos-installer/1");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, body->error_buffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpBody::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, body.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpBody::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, body.get());
  {
    std::lock_guard lock(ca_file_mutex);
    if (!ca_file.empty())
      curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  }
  for (const auto& header : headers)
    body->request_headers = curl_slist_append(body->request_headers, header.c_str());
  if (body->request_headers)
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, body->request_headers);
  if (curl_multi_add_handle(body->multi, e) != CURLM_OK)
    return fail("cannot start an HTTP transfer");

  if (!body->drive())
    return fail(fmt::format("no response within {}", duration_text(std::chrono::milliseconds(read_timeout_ms.load()))));
  if (body->done && body->result != CURLE_OK)
    return fail(body->failure_text());
  if (!body->headers_done)
    return fail("connection closed before the response headers");
  return body;
}

std::string HttpBody::failure_text() const {
  if (error_buffer[0])
    return std::string(error_buffer);
  return curl_easy_strerror(result);
}

bool HttpBody::drive() {
  const auto timeout = std::chrono::milliseconds(read_timeout_ms.load());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (paused && room > 0) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (!paused || room > 0) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
    }
    if (got > 0 || done)
      return true;
    if (dest == nullptr && headers_done)
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait, 1000)) + 1, nullptr);
  }
}

Result<std::size_t> HttpBody::read(char* buffer, std::size_t size) {
  if (size == 0)
    return 0;
  if (spill_at < spill.size()) {
    const std::size_t take = std::min(size, spill.size() - spill_at);
    std::memcpy(buffer, spill.data() + spill_at, take);
    spill_at += take;
    if (spill_at == spill.size()) {
      spill.clear();
      spill_at = 0;
    }
    return take;
  }
  if (done) {
    if (result != CURLE_OK)
      return fail(failure_text());
    return 0;
  }
  dest = buffer;
  room = size;
  got = 0;
  const bool in_time = drive();
  dest = nullptr;
  room = 0;
  if (got > 0)
    return got;
  if (!in_time)
    return fail(fmt::format("no data received for {}",
                            duration_text(std::chrono::milliseconds(read_timeout_ms.load()))));
  if (result != CURLE_OK)
    return fail(failure_text());
  return 0;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The absolute URL a Location header names, resolved against `base`.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  if (!handle)
    return fail("cannot resolve a redirect");
  std::string out;
  char* text = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_URL, &text, 0) != CURLUE_OK) {
    curl_url_cleanup(handle);
    return fail(fmt::format("invalid redirect location {}", location));
  }
  out = text;
  curl_free(text);
  curl_url_cleanup(handle);
  return out;
}

// GET with redirects followed to http and https only, never from https
// down to http. The error is the client's text.
Result<std::unique_ptr<HttpBody>> open_response(const std::string& url, const std::vector<std::string>& headers) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto body = TRY(HttpBody::start(current, headers));
    if (!is_redirect(body->status))
      return body;
    // Its body is a note about the move, never the document.
    if (!body->location)
      return fail(fmt::format("redirect (HTTP {}) without a Location", body->status));
    if (hop == max_redirects)
      return fail(fmt::format("too many redirects (more than {})", max_redirects));
    std::string next = TRY(resolve_location(current, *body->location));
    if (!starts_with_ignore_case(next, "http://") && !starts_with_ignore_case(next, "https://"))
      return fail(fmt::format("refused redirect to {}: only http and https are followed", next));
    if (starts_with_ignore_case(current, "https://") && starts_with_ignore_case(next, "http://"))
      return fail(fmt::format("refused redirect from https to http ({})", next));
    current = std::move(next);
  }
}

// "bytes 10-99/100" -> 10.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  value = trim(value);
  if (!starts_with_ignore_case(value, "bytes "))
    return std::nullopt;
  value.remove_prefix(6);
  value = trim(value);
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (error != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
    return std::nullopt;
  return start;
}

}  // namespace

void set_http_read_timeout(std::chrono::milliseconds timeout) {
  read_timeout_ms.store(timeout.count());
}

void set_http_ca_file(std::string path) {
  std::lock_guard lock(ca_file_mutex);
  ca_file = std::move(path);
}

Result<ResumingReader> http_get(const std::string& url) {
  auto body = open_response(url, {});
  if (!body)
    return fail(fmt::format("GET {}: {}", url, body.error()));
  // A strong entity tag, else the modification time, identifies this version
  // of the object for the resumes.
  std::string validator;
  if (!(*body)->etag.empty() && !(*body)->etag.starts_with("W/"))
    validator = (*body)->etag;
  else
    validator = (*body)->last_modified;
  return ResumingReader(url, std::move(*body), std::move(validator));
}

ResumingReader::ResumingReader(std::string url, ReaderBox inner, std::string validator)
    : url_(std::move(url)), inner_(std::move(inner)), validator_(std::move(validator)) {}

Result<void> ResumingReader::resume() {
  ++resumes_;
  std::vector<std::string> headers{fmt::format("Range: bytes={}-", delivered_)};
  if (!validator_.empty())
    headers.push_back(fmt::format("If-Range: {}", validator_));
  auto body = open_response(url_, headers);
  if (!body)
    return fail(fmt::format("resume {} at {}: {}", url_, delivered_, body.error()));
  if ((*body)->status != 206)
    return fail(fmt::format("resume {} at {}: server ignored the range request (HTTP {})", url_, delivered_,
                            (*body)->status));
  if (!(*body)->content_range)
    return fail(fmt::format("resume {} at {}: partial answer without a Content-Range", url_, delivered_));
  const auto start = content_range_start(*(*body)->content_range);
  if (!start)
    return fail(fmt::format("resume {} at {}: unreadable Content-Range \"{}\"", url_, delivered_,
                            *(*body)->content_range));
  if (*start != delivered_)
    return fail(fmt::format("resume {} at {}: server answered from byte {} (Content-Range \"{}\")", url_,
                            delivered_, *start, *(*body)->content_range));
  inner_ = std::move(*body);
  return {};
}

Result<std::size_t> ResumingReader::read(char* buffer, std::size_t size) {
  auto got = inner_->read(buffer, size);
  while (!got) {
    std::string error = std::move(got).error();
    if (is_interrupted(error)) {
      got = inner_->read(buffer, size);
      continue;
    }
    if (resumes_ >= 4)
      return fail(fmt::format("{} failed after {} byte(s) and {} resume(s): {}", url_, delivered_, resumes_, error));
    TRY_VOID(resume());
    got = inner_->read(buffer, size);
  }
  delivered_ += *got;
  return *got;
}

}  // namespace brannix
