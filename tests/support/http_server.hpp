#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel) for
// tests: it serves in-memory resources and a directory tree, honours Range
// and If-Range, logs every request with its headers and the time it came,
// and misbehaves on request: a body broken after N bytes, a stall (reported
// as it begins) or a hold until the test lets it go on, a body trickled
// byte by byte, a range answered with 200, a wrong offset or 416, a short
// or lying 206, a close that comes with the headers, a head sent line by
// line, an error status, a redirect. With a certificate it speaks TLS
// instead. One connection per request ("Connection: close").

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brannix::test {

enum class RangeReply {
  Honour,         // 206 from the asked offset
  Ignore,         // 200 with the whole body
  WrongOffset,    // 206, but from byte 0 and saying so in Content-Range
  Unsatisfiable,  // 416
};

// How a body's end is marked.
enum class Framing {
  Length,      // Content-Length
  UntilClose,  // neither: the close ends it
  Chunked,     // Transfer-Encoding: chunked
};

// How to answer one request.
struct Reply {
  int status = 0;  // 0: 200 or 206 as the request asks; else this status and a short text body
  RangeReply range = RangeReply::Honour;
  std::optional<std::uint64_t> break_after;   // close the connection after this many body bytes
  std::optional<std::uint64_t> stall_after;   // send nothing more after this many body bytes ...
  std::chrono::milliseconds stall{0};         // ... for this long, then go on
  // Instead of a stall of some length: a hold at stall_after until
  // release_holds(), a byte a second going out meanwhile so that a client's
  // idle timeout never ends it (a slow download that a test acts during).
  bool hold = false;
  std::string redirect;                       // non-empty: 302 with this Location
  bool drop_content_range = false;            // a 206 without its Content-Range header
  bool ignore_if_range = false;               // a 206 even when If-Range names another version
  bool partial_unasked = false;               // a request without Range is answered as one from byte 0
  std::optional<std::uint64_t> range_length;  // a 206 covers at most this many bytes, and says so
  std::optional<std::string> content_range;   // sent instead of the true Content-Range
  std::optional<std::uint64_t> send_only;     // the body and its Content-Length end after this many bytes
  std::uint64_t extra_bytes = 0;              // filler after the body, counted in Content-Length
  // The response headers and the close in one TCP segment (plain HTTP), no
  // body: the client cannot see the headers without the close.
  bool close_with_headers = false;
  std::chrono::milliseconds header_gap{0};  // a pause before each line of the response head
  std::chrono::milliseconds trickle{0};     // the body one byte at a time, with this pause before each
  Framing framing = Framing::Length;
};

struct Resource {
  std::string body;
  std::string etag;           // sent as ETag when not empty (give the quotes)
  std::string last_modified;  // sent as Last-Modified when not empty
};

struct Request {
  std::string method;
  std::string target;  // path with its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point at;  // when its head was read

  // First header of that name, compared without regard to letter case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Certificate {
  std::string cert_file;
  std::string key_file;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with the
// `openssl` command in `directory`. Throws on failure.
[[nodiscard]] Certificate make_self_signed_certificate(const std::filesystem::path& directory);

class HttpServer {
 public:
  HttpServer();
  explicit HttpServer(const Certificate& tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // Resources are looked up by the whole target first, then by its path
  // without the query, then below the served directory.
  void put(const std::string& target, Resource resource);
  void put(const std::string& target, std::string body) { put(target, Resource{std::move(body), {}, {}}); }
  void remove(const std::string& target);
  void serve_directory(std::filesystem::path root);

  // The i-th request for `target` (counted from now, matched like
  // resources) is answered by replies[i]; later ones by the default reply.
  void script(const std::string& target, std::vector<Reply> replies);
  // The reply of every request without a scripted one.
  void set_default_reply(Reply reply);
  // Faults of the default reply apply only to the first `count` requests
  // of each path; later ones are served normally.
  void limit_default_reply(std::uint64_t count);

  // Called with each request as it arrives (from the connection's thread).
  void on_request(std::function<void(const Request&)> callback);
  // Called as a reply's stall begins, once its bytes before the stall are
  // sent (from the connection's thread).
  void on_stall(std::function<void(const Request&)> callback);

  // Whether a held reply holds now, waiting up to `timeout` for one.
  [[nodiscard]] bool wait_until_holding(std::chrono::milliseconds timeout) const;
  // Lets every held reply go on, now and from now on.
  void release_holds();

  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::vector<Request> requests(std::string_view path) const;
  // Those whose head was read after `moment`.
  [[nodiscard]] std::vector<Request> requests_after(std::chrono::steady_clock::time_point moment) const;

 private:
  struct Connection;
  struct Body;

  void start(const Certificate* tls);
  void accept_loop();
  void serve(Connection& connection);
  [[nodiscard]] bool wait_stall(std::chrono::milliseconds how_long);
  void reap();

  std::uint16_t port_ = 0;
  bool tls_ = false;
  void* ssl_context_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  mutable std::condition_variable hold_cv_;
  int holding_ = 0;
  bool holds_released_ = false;
  std::map<std::string, Resource> resources_;
  std::optional<std::filesystem::path> root_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::map<std::string, std::size_t> script_used_;
  Reply default_reply_;
  std::optional<std::uint64_t> default_limit_;
  std::map<std::string, std::uint64_t> default_used_;
  std::function<void(const Request&)> callback_;
  std::function<void(const Request&)> stall_callback_;
  std::vector<Request> log_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace brannix::test
