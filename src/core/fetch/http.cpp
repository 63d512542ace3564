// The shared HTTP agent (a libcurl share handle) and the body reader of one
// response: each body is pulled through its own multi handle, driven on the
// caller's thread, so a body is an ordinary read(). What a delivery brings
// beyond the caller's buffer waits in the body's own bounded spill; the
// transfer pauses only when that is full.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/fetch/fetch.hpp"
#include "core/fetch/http_settings.hpp"

namespace brannix {

namespace {

constexpr int max_redirects = 20;
// Bytes a body holds beyond what its reader asked for. A delivery that finds
// the spill this full pauses the transfer instead; libcurl then keeps it and
// delivers it again, whole, once the reader has emptied the spill.
constexpr std::size_t spill_limit = 1 << 20;

std::atomic<std::int64_t> read_timeout_ms{default_read_timeout.count()};
std::atomic<std::int64_t> document_timeout_ms{default_document_timeout.count()};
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

void must_share(CURLSHcode code, std::string_view what) {
  if (code != CURLSHE_OK)
    die(fmt::format("HTTP agent: {}: {}", what, curl_share_strerror(code)));
}

// Built once, on first use, and kept for the life of the process. Its
// settings are fixed, so a library that refuses them is a broken build.
Agent& agent() {
  static Agent* const shared = [] {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
      die(fmt::format("HTTP agent: initialise libcurl: {}", curl_easy_strerror(code)));
    auto* a = new Agent;
    a->share = curl_share_init();
    if (!a->share)
      die("HTTP agent: libcurl gave no share handle");
    must_share(curl_share_setopt(a->share, CURLSHOPT_LOCKFUNC, lock_shared), "set the lock function");
    must_share(curl_share_setopt(a->share, CURLSHOPT_UNLOCKFUNC, unlock_shared), "set the unlock function");
    must_share(curl_share_setopt(a->share, CURLSHOPT_USERDATA, a), "set the lock data");
    // Connections stay with each reader's own handle: this libcurl does not
    // support a connection cache shared by concurrently running threads.
    must_share(curl_share_setopt(a->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), "share DNS");
    must_share(curl_share_setopt(a->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION), "share TLS sessions");
    return a;
  }();
  return *shared;
}

// One option of a transfer; the error names it and gives libcurl's reason.
template <class Value>
Result<void> set_option(CURL* easy, CURLoption option, std::string_view name, Value value) {
  if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK)
    return fail(fmt::format("set {}: {}", name, curl_easy_strerror(code)));
  return {};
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

// One response: its status and the headers we use, and its body. Its waits
// also watch the stop, when it has one: a stop ends the request, or the
// read in progress, at once with the stop's error, and the body is done.
class HttpBody final : public ResponseBody {
 public:
  HttpBody() = default;
  ~HttpBody() override {
    // Teardown results change nothing for a response that is gone.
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
  // the client's text. A body that broke right after its headers is still
  // returned: its first read reports the break. Nothing is sent once the
  // stop was requested.
  [[nodiscard]] static Result<std::unique_ptr<HttpBody>> start(const std::string& url,
                                                               const std::vector<std::string>& headers, Stop* stop,
                                                               const std::optional<FetchDeadline>& deadline);

  [[nodiscard]] std::expected<std::size_t, BodyFailure> read_body(char* buffer, std::size_t size) override;

  long status = 0;
  std::string etag;
  std::string last_modified;
  std::optional<std::string> content_range;
  std::optional<std::string> location;
  // Absent when the body is chunked or ends with the connection.
  std::optional<std::uint64_t> content_length;

 private:
  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* user);
  static std::size_t on_header(char* data, std::size_t, std::size_t n, void* user);
  [[nodiscard]] Result<void> configure(const std::string& url, const std::vector<std::string>& headers);
  // Runs the transfer until the current read got bytes, the headers are in
  // (while starting), or the transfer ended. False when nothing arrived for
  // the read timeout. An error is the multi handle's own failure or the
  // stop's.
  [[nodiscard]] Result<bool> drive();
  // Marks the body broken by `error` (it is done) and returns the error.
  [[nodiscard]] Result<bool> break_off(std::string error, BodyFailure::Kind kind = BodyFailure::Kind::Broken);
  [[nodiscard]] std::unexpected<BodyFailure> failed_read() const;
  [[nodiscard]] Result<bool> step();
  // One round of the transfer into `buffer`, without a wait: what it
  // delivered there. A failure is kept for the next read to report.
  [[nodiscard]] std::size_t take_at_hand(char* buffer, std::size_t size);
  [[nodiscard]] std::string failure_text() const;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  Stop* stop = nullptr;
  // Past it, the request or the read in progress ends with its cause.
  std::optional<FetchDeadline> ends_by;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The read in progress.
  char* dest = nullptr;
  std::size_t room = 0;
  std::size_t got = 0;
  // What deliveries brought beyond the caller's buffer; read() hands it out
  // before it drives the transfer again.
  std::string spill;
  std::size_t spill_at = 0;

  long pending_status = 0;
  bool chunked = false;
  bool header_arrived = false;
  bool paused = false;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> broken;  // the multi handle failed, or the stop came
  BodyFailure::Kind broken_by = BodyFailure::Kind::Broken;
};

std::size_t HttpBody::on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto* self = static_cast<HttpBody*>(user);
  const std::size_t take = std::min(n, self->room);
  const std::size_t rest = n - take;
  // A delivery is taken whole or not at all: libcurl keeps all of a paused
  // one and delivers it again, so pausing part way would copy the rest
  // once more for every read. Only the first delivery after an empty spill
  // may pass the limit, and libcurl's buffer bounds that one.
  //
  // A delivery that would go to the spill whole pauses too, when the read
  // in progress is full already or, with no read in progress (the body's
  // first bytes behind the response head), the spill holds some: libcurl
  // would go on delivering what the connection holds, and each byte
  // spilled is copied once more. Paused, it waits for the next read and
  // goes straight into its buffer.
  const std::size_t waiting = self->spill.size() - self->spill_at;
  const bool nothing_taken = take == 0 && (self->dest != nullptr || waiting > 0);
  if (rest > 0 && (nothing_taken || (waiting > 0 && rest > spill_limit - std::min(waiting, spill_limit)))) {
    self->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (take > 0) {
    std::memcpy(self->dest + self->got, data, take);
    self->got += take;
    self->room -= take;
  }
  if (rest > 0)
    self->spill.append(data + take, rest);
  return n;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::size_t HttpBody::on_header(char* data, std::size_t, std::size_t n, void* user) {
  auto* self = static_cast<HttpBody*>(user);
  self->header_arrived = true;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): forget the earlier headers.
    self->etag.clear();
    self->last_modified.clear();
    self->content_range.reset();
    self->location.reset();
    self->content_length.reset();
    self->chunked = false;
    // "HTTP/1.1 206 Partial Content"
    const auto space = line.find(' ');
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    self->pending_status = static_cast<long>(parse_decimal(rest.substr(0, rest.find(' '))).value_or(0));
    return n;
  }
  if (trim(line).empty()) {
    if (self->pending_status >= 200) {
      self->status = self->pending_status;
      if (self->chunked)
        self->content_length.reset();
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
  else if (equals_ignore_ascii_case(name, "content-length"))
    self->content_length = parse_decimal(value);
  else if (equals_ignore_ascii_case(name, "transfer-encoding"))
    self->chunked = true;  // any coding but identity ends the body by its own framing
  return n;
}

Result<void> HttpBody::configure(const std::string& url, const std::vector<std::string>& headers) {
  CURL* e = easy;
  TRY_VOID(set_option(e, CURLOPT_ERRORBUFFER, "error buffer", error_buffer));
  TRY_VOID(set_option(e, CURLOPT_URL, "URL", url.c_str()));
  TRY_VOID(set_option(e, CURLOPT_SHARE, "share handle", agent().share));
  TRY_VOID(set_option(e, CURLOPT_NOSIGNAL, "no signals", 1L));
  // A transfer dropped during a name lookup (at the stop) leaves the
  // lookup's thread to finish on its own instead of waiting for it. A
  // libcurl older than 7.87 does not know the option and waits for the
  // lookup instead: a slower stop, no other difference.
  if (const CURLcode code = curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
      code != CURLE_OK && code != CURLE_UNKNOWN_OPTION)
    return fail(fmt::format("set quick exit: {}", curl_easy_strerror(code)));
  TRY_VOID(set_option(e, CURLOPT_OPENSOCKETFUNCTION, "socket function", &open_socket));
  TRY_VOID(set_option(e, CURLOPT_HTTP_VERSION, "HTTP version", static_cast<long>(CURL_HTTP_VERSION_1_1)));
  TRY_VOID(set_option(e, CURLOPT_PROTOCOLS_STR, "protocols", "http,https"));
  TRY_VOID(set_option(e, CURLOPT_PROXY, "proxy", ""));
  // Redirects are followed by hand so each hop's scheme can be checked.
  TRY_VOID(set_option(e, CURLOPT_FOLLOWLOCATION, "redirects", 0L));
  TRY_VOID(set_option(e, CURLOPT_FAILONERROR, "fail on error", 1L));
  TRY_VOID(
      set_option(e, CURLOPT_CONNECTTIMEOUT_MS, "connect timeout", static_cast<long>(default_connect_timeout.count())));
  TRY_VOID(set_option(e, CURLOPT_SSL_VERIFYPEER, "certificate verification", 1L));
  TRY_VOID(set_option(e, CURLOPT_SSL_VERIFYHOST, "host name verification", 2L));
  TRY_VOID(set_option(e, CURLOPT_BUFFERSIZE, "buffer size", 256L * 1024));
  TRY_VOID(set_option(e, CURLOPT_USERAGENT, "user agent", "brannixos-installer/1"));
  TRY_VOID(set_option(e, CURLOPT_WRITEFUNCTION, "body function", &HttpBody::on_body));
  TRY_VOID(set_option(e, CURLOPT_WRITEDATA, "body data", this));
  TRY_VOID(set_option(e, CURLOPT_HEADERFUNCTION, "header function", &HttpBody::on_header));
  TRY_VOID(set_option(e, CURLOPT_HEADERDATA, "header data", this));
  {
    std::lock_guard lock(ca_file_mutex);
    if (!ca_file.empty())
      TRY_VOID(set_option(e, CURLOPT_CAINFO, "certificate authorities", ca_file.c_str()));
  }
  for (const auto& header : headers) {
    curl_slist* list = curl_slist_append(request_headers, header.c_str());
    if (!list)
      return fail("cannot add a request header");
    request_headers = list;
  }
  if (request_headers)
    TRY_VOID(set_option(e, CURLOPT_HTTPHEADER, "request headers", request_headers));
  return {};
}

Result<std::unique_ptr<HttpBody>> HttpBody::start(const std::string& url, const std::vector<std::string>& headers,
                                                  Stop* stop, const std::optional<FetchDeadline>& deadline) {
  TRY_VOID(end_work_if_stopped(stop));
  auto body = std::make_unique<HttpBody>();
  body->stop = stop;
  body->ends_by = deadline;
  body->multi = curl_multi_init();
  body->easy = curl_easy_init();
  if (!body->multi || !body->easy)
    return fail("cannot create an HTTP transfer");
  TRY_VOID(body->configure(url, headers));
  if (const CURLMcode code = curl_multi_add_handle(body->multi, body->easy); code != CURLM_OK)
    return fail(fmt::format("start the transfer: {}", curl_multi_strerror(code)));

  if (!TRY(body->drive()))
    return fail(
        fmt::format("no data received for {}", duration_text(std::chrono::milliseconds(read_timeout_ms.load()))));
  if (body->headers_done && body->status < 400)
    return body;
  if (body->done && body->result != CURLE_OK)
    return fail(body->failure_text());
  return fail("connection closed before the response headers");
}

std::string HttpBody::failure_text() const {
  if (error_buffer[0])
    return std::string(error_buffer);
  return curl_easy_strerror(result);
}

// One round of the transfer: true when drive() has what it waits for.
Result<bool> HttpBody::step() {
  if (paused && room > 0) {
    paused = false;
    if (const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK)
      return fail(fmt::format("resume the paused transfer: {}", curl_easy_strerror(code)));
  }
  if (!paused || room > 0) {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
      return fail(fmt::format("run the transfer: {}", curl_multi_strerror(code)));
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
      }
    }
  }
  return got > 0 || done || (dest == nullptr && headers_done);
}

std::size_t HttpBody::take_at_hand(char* buffer, std::size_t size) {
  dest = buffer;
  room = size;
  got = 0;
  auto ready = step();
  dest = nullptr;
  room = 0;
  if (!ready) {
    broken = std::move(ready).error();
    done = true;
  }
  return got;
}

Result<bool> HttpBody::break_off(std::string error, BodyFailure::Kind kind) {
  broken = error;
  broken_by = kind;
  done = true;
  return fail(std::move(error));
}

std::unexpected<BodyFailure> HttpBody::failed_read() const {
  return std::unexpected(BodyFailure{broken_by, broken.value_or(failure_text())});
}

Result<bool> HttpBody::drive() {
  const auto timeout = std::chrono::milliseconds(read_timeout_ms.load());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stop's descriptor wakes the poll at the stop.
  curl_waitfd wake{stop != nullptr ? stop->wake_fd() : -1, CURL_WAIT_POLLIN, 0};
  const unsigned extra = stop != nullptr ? 1 : 0;
  for (;;) {
    // Before each round: after the stop nothing more is sent or taken;
    // past the deadline neither, however steadily the bytes come.
    if (auto stopped = end_work_if_stopped(stop); !stopped)
      return break_off(std::move(stopped).error(), BodyFailure::Kind::Stopped);
    if (ends_by && ends_by->passed())
      return break_off(ends_by->cause, BodyFailure::Kind::Stopped);
    auto ready = step();
    if (!ready)
      return break_off(std::move(ready).error());
    if (*ready)
      return true;
    const auto now = std::chrono::steady_clock::now();
    // The timeout is for silence: each line of a response head that keeps
    // coming counts as life, as body bytes do.
    if (std::exchange(header_arrived, false))
      deadline = now + timeout;
    if (now >= deadline)
      return false;
    const auto until = ends_by ? std::min(deadline, ends_by->at) : deadline;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (const CURLMcode code = curl_multi_poll(multi, extra > 0 ? &wake : nullptr, extra,
                                               static_cast<int>(std::min<std::int64_t>(wait, 1000)) + 1, nullptr);
        code != CURLM_OK)
      return break_off(fmt::format("wait for the transfer: {}", curl_multi_strerror(code)));
  }
}

std::expected<std::size_t, BodyFailure> HttpBody::read_body(char* buffer, std::size_t size) {
  // After the stop nothing is handed out, not even what is at hand.
  if (auto stopped = end_work_if_stopped(stop); !stopped) {
    (void)break_off(std::move(stopped).error(), BodyFailure::Kind::Stopped);
    return failed_read();
  }
  if (size == 0)
    return 0;
  if (spill_at < spill.size()) {
    const std::size_t take = std::min(size, spill.size() - spill_at);
    std::memcpy(buffer, spill.data() + spill_at, take);
    spill_at += take;
    if (spill_at < spill.size())
      return take;
    spill.clear();
    spill_at = 0;
    // The rest of the buffer takes what the transfer has at hand, without
    // waiting: a large read stays large after the spill's remainder.
    if (take == size || done)
      return take;
    return take + take_at_hand(buffer + take, size - take);
  }
  if (broken)
    return failed_read();
  if (done) {
    if (result != CURLE_OK)
      return std::unexpected(BodyFailure{BodyFailure::Kind::Broken, failure_text()});
    return 0;
  }
  dest = buffer;
  room = size;
  got = 0;
  const auto in_time = drive();
  dest = nullptr;
  room = 0;
  if (got > 0)
    return got;
  if (!in_time)
    return failed_read();
  if (!*in_time)
    return std::unexpected(BodyFailure{
        BodyFailure::Kind::Broken,
        fmt::format("no data received for {}", duration_text(std::chrono::milliseconds(read_timeout_ms.load())))});
  if (result != CURLE_OK)
    return std::unexpected(BodyFailure{BodyFailure::Kind::Broken, failure_text()});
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
  CURLUcode code = curl_url_set(handle, CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK)
    code = curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_OK)
    code = curl_url_get(handle, CURLUPART_URL, &text, 0);
  if (code != CURLUE_OK) {
    curl_url_cleanup(handle);
    return fail(fmt::format("invalid redirect location {}: {}", location, curl_url_strerror(code)));
  }
  out = text;
  curl_free(text);
  curl_url_cleanup(handle);
  return out;
}

// GET with redirects followed to http and https only, never from https
// down to http. The error is the client's text.
Result<std::unique_ptr<HttpBody>> open_response(const std::string& url, const std::vector<std::string>& headers,
                                                Stop* stop, const std::optional<FetchDeadline>& deadline) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto body = TRY(HttpBody::start(current, headers, stop, deadline));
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

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // absent for "*"
};

// "bytes 10-99/100" or "bytes 10-99/*"; nothing for anything else.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!starts_with_ignore_case(value, "bytes "))
    return std::nullopt;
  value = trim(value.substr(6));
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const auto first = parse_decimal(value.substr(0, dash));
  const auto last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first)
    return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = parse_decimal(total);
    if (!range.total || *range.total <= *last)
      return std::nullopt;
  }
  return range;
}

// A partial answer must start where the reader stands and fit the object's
// length, which the first answer that tells it fixes. The error lacks the
// request's prefix.
Result<void> check_partial(const HttpBody& body, std::uint64_t delivered, std::optional<std::uint64_t>& length) {
  if (!body.content_range)
    return fail("partial answer without a Content-Range");
  const auto range = parse_content_range(*body.content_range);
  if (!range)
    return fail(fmt::format("unreadable Content-Range \"{}\"", *body.content_range));
  if (range->first != delivered)
    return fail(fmt::format("server answered from byte {} (Content-Range \"{}\")", range->first, *body.content_range));
  if (length && (range->last >= *length || (range->total && *range->total != *length)))
    return fail(fmt::format("Content-Range \"{}\" contradicts the object's length of {} byte(s)", *body.content_range,
                            *length));
  if (!length)
    length = range->total;
  return {};
}

ObjectVersion version_of(const HttpBody& body) {
  if (!body.etag.empty() && !body.etag.starts_with("W/"))
    return {ObjectVersion::Kind::EntityTag, body.etag};
  if (!body.last_modified.empty())
    return {ObjectVersion::Kind::ModificationTime, body.last_modified};
  return {};
}

// A server may ignore If-Range and answer for a newer version; its own
// validator then differs from the one sent. One that sends none is taken
// at its word.
Result<void> check_same_version(const HttpBody& body, const ObjectVersion& version) {
  switch (version.kind) {
    case ObjectVersion::Kind::None:
      return {};
    case ObjectVersion::Kind::EntityTag:
      if (!body.etag.empty() && body.etag != version.value)
        return fail(fmt::format("the object changed during the download (ETag {}, was {})", body.etag, version.value));
      return {};
    case ObjectVersion::Kind::ModificationTime:
      if (!body.last_modified.empty() && body.last_modified != version.value)
        return fail(fmt::format("the object changed during the download (Last-Modified {}, was {})", body.last_modified,
                                version.value));
      return {};
  }
  return {};
}

}  // namespace

void set_http_read_timeout(std::chrono::milliseconds timeout) {
  read_timeout_ms.store(timeout.count());
}

void set_http_document_timeout(std::chrono::milliseconds timeout) {
  document_timeout_ms.store(timeout.count());
}

FetchDeadline document_deadline(const std::optional<FetchDeadline>& shared_bound) {
  const auto bound = std::chrono::milliseconds(document_timeout_ms.load());
  FetchDeadline own{std::chrono::steady_clock::now() + bound, fmt::format("took longer than {}", duration_text(bound))};
  if (shared_bound && shared_bound->at < own.at)
    return *shared_bound;
  return own;
}

ReadEnds ReadEnds::sharing_bound(std::chrono::milliseconds bound, std::string_view what) const {
  FetchDeadline own{std::chrono::steady_clock::now() + bound,
                    fmt::format("{} took longer than {}", what, duration_text(bound))};
  ReadEnds ends = *this;
  // An outer bound that comes first stays the one that holds.
  if (!shared_bound || shared_bound->at >= own.at)
    ends.shared_bound = std::move(own);
  return ends;
}

void set_http_ca_file(std::string path) {
  std::lock_guard lock(ca_file_mutex);
  ca_file = std::move(path);
}

Result<ResumingReader> http_get(const std::string& url, Stop* stop, std::optional<FetchDeadline> deadline) {
  auto body = open_response(url, {}, stop, deadline);
  if (!body)
    return fail(fmt::format("GET {}: {}", url, body.error()));
  std::optional<std::uint64_t> length = (*body)->content_length;
  if ((*body)->status == 206) {
    // Unasked for; its Content-Length is that of the part.
    length.reset();
    if (auto partial = check_partial(**body, 0, length); !partial)
      return fail(fmt::format("GET {}: {}", url, partial.error()));
  }
  ObjectVersion version = version_of(**body);
  return ResumingReader(url, std::move(*body), std::move(version), length, stop, std::move(deadline));
}

ResumingReader::ResumingReader(std::string url, BodyBox inner, ObjectVersion version,
                               std::optional<std::uint64_t> length, Stop* stop, std::optional<FetchDeadline> deadline)
    : url_(std::move(url)),
      inner_(std::move(inner)),
      version_(std::move(version)),
      length_(length),
      stop_(stop),
      deadline_(std::move(deadline)) {}

Result<void> ResumingReader::resume() {
  ++resumes_;
  std::vector<std::string> headers{fmt::format("Range: bytes={}-", delivered_)};
  if (version_.kind != ObjectVersion::Kind::None)
    headers.push_back(fmt::format("If-Range: {}", version_.value));
  auto body = open_response(url_, headers, stop_, deadline_);
  if (!body)
    return fail(fmt::format("resume {} at {}: {}", url_, delivered_, body.error()));
  if ((*body)->status != 206)
    return fail(
        fmt::format("resume {} at {}: server ignored the range request (HTTP {})", url_, delivered_, (*body)->status));
  auto checked = check_same_version(**body, version_);
  if (checked)
    checked = check_partial(**body, delivered_, length_);
  if (!checked)
    return fail(fmt::format("resume {} at {}: {}", url_, delivered_, checked.error()));
  inner_ = std::move(*body);
  return {};
}

std::expected<std::size_t, BodyFailure> ResumingReader::read_inner(char* buffer, std::size_t size) {
  const auto n = inner_->read_body(buffer, size);
  // A body that ends before the object does is a break like any other.
  if (n && *n == 0 && size > 0 && length_ && delivered_ < *length_)
    return std::unexpected(
        BodyFailure{BodyFailure::Kind::Broken, fmt::format("the body ended at byte {} of {}", delivered_, *length_)});
  return n;
}

Result<std::size_t> ResumingReader::read(char* buffer, std::size_t size) {
  TRY_VOID(end_work_if_stopped(stop_));
  auto got = read_inner(buffer, size);
  while (!got) {
    BodyFailure failure = std::move(got).error();
    // Whatever broke the body, after the stop it is not resumed: the read
    // ends with the stop's error.
    TRY_VOID(end_work_if_stopped(stop_));
    // Nor past the deadline: the download is over.
    if (deadline_ && deadline_->passed())
      return fail(deadline_->cause);
    if (failure.kind == BodyFailure::Kind::Stopped)
      return fail(std::move(failure.text));
    if (failure.kind == BodyFailure::Kind::Interrupted) {
      got = read_inner(buffer, size);
      continue;
    }
    if (resumes_ >= 4)
      return fail(
          fmt::format("{} failed after {} byte(s) and {} resume(s): {}", url_, delivered_, resumes_, failure.text));
    TRY_VOID(resume());
    got = read_inner(buffer, size);
  }
  if (length_ && (delivered_ > *length_ || *got > *length_ - delivered_))
    return fail(fmt::format("{} sent more than the object's {} byte(s)", url_, *length_));
  delivered_ += *got;
  return *got;
}

}  // namespace brannix
