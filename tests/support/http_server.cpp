#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace brannix::test {

namespace {

// ASCII-only lowercasing, used to compare header names without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips leading spaces and tabs; at the end it also strips CR, for a value that kept its line
// ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The target without its query: "/a?b=1" gives "/a".
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Runs argv[0], found through PATH, with output and errors sent to /dev/null, and throws unless it
// exits with status 0.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(error));
  int status = 0;
  // Retries waitpid when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed");
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  // A linear, case-insensitive search; the first matching header wins, so a later duplicate is
  // never returned.
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted)
      return value;
  return std::nullopt;
}

Certificate make_self_signed_certificate(const std::filesystem::path& directory) {
  Certificate out{(directory / "server.crt").string(), (directory / "server.key").string()};
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       out.key_file, "-out", out.cert_file, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  return out;
}

// One accepted client. It holds its socket, its TLS session when the server uses TLS, the thread
// that serves it, and finished, which is set once that thread has let go of the socket so that
// reap can destroy the record.
struct HttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  std::atomic<bool> finished{false};

  ~Connection() {
    // The thread is joined before the socket is closed, so a running serve never works on a closed
    // descriptor.
    if (thread.joinable())
      thread.join();
    if (ssl)
      SSL_free(ssl);
    if (fd >= 0)
      ::close(fd);
  }

  // Whole buffer or false.
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n;
      if (ssl) {
        // SSL_write takes an int length, so each call is capped at 1 MiB; any SSL error counts as
        // failure.
        const int r = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        n = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL keeps a peer that hung up from raising SIGPIPE; an interrupted send is
        // retried.
        n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
          continue;
      }
      if (n <= 0)
        return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Returns the bytes read, or 0 at end of stream on a plain socket, or -1. Under TLS a closed
  // stream and an error both give -1.
  ssize_t read(char* data, std::size_t size) {
    if (ssl) {
      const int r = SSL_read(ssl, data, static_cast<int>(size));
      return r > 0 ? r : -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n < 0 && errno == EINTR)
        continue;
      return n;
    }
  }
};

// The bytes of one resource: held in memory or read from a file.
struct HttpServer::Body {
  // Only one source is used: memory when file is negative, otherwise the open descriptor. size is
  // the byte count of whichever is used.
  std::string memory;
  int file = -1;
  std::uint64_t size = 0;
  ~Body() {
    if (file >= 0)
      ::close(file);
  }
  // From memory it copies min(count, size - offset) bytes, so offset must not exceed size; from a
  // file it is a pread, which can return fewer bytes or -1.
  ssize_t read_at(std::uint64_t offset, char* out, std::size_t count) const {
    if (file < 0) {
      const std::size_t n = std::min<std::uint64_t>(count, size - offset);
      std::memcpy(out, memory.data() + offset, n);
      return static_cast<ssize_t>(n);
    }
    return ::pread(file, out, count, static_cast<off_t>(offset));
  }
};

HttpServer::HttpServer() {
  start(nullptr);
}

HttpServer::HttpServer(const Certificate& tls) {
  start(&tls);
}

void HttpServer::start(const Certificate* tls) {
  // A client that hangs up mid-body must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load the TLS certificate");
    ssl_context_ = context;
    tls_ = true;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back, so url() reports the
  // real port.
  address.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The destructor writes to this eventfd to wake accept_loop out of poll.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    // Shutting down every live socket makes blocked reads and writes in the connection threads
    // fail. stopping_ together with stop_cv_ ends the waits in stalls and holds, and the eventfd
    // then wakes the acceptor.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_)
      if (c->fd >= 0)
        ::shutdown(c->fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  {
    // After the acceptor has joined, every connection still listed is shut down once more.
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
      if (c->fd >= 0)
        ::shutdown(c->fd, SHUT_RDWR);
  }
  // Destroying each Connection joins its thread.
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_fd_);
  if (ssl_context_)
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_context_));
}

std::string HttpServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::put(const std::string& target, Resource resource) {
  std::lock_guard lock(mutex_);
  // Replaces any resource already registered for this exact target, query included.
  resources_[target] = std::move(resource);
}

void HttpServer::remove(const std::string& target) {
  std::lock_guard lock(mutex_);
  resources_.erase(target);
}

void HttpServer::serve_directory(std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  root_ = std::move(root);
}

void HttpServer::script(const std::string& target, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[target] = std::move(replies);
  // Setting a script also resets its use count, so its replies are handed out again from the first
  // one.
  script_used_[target] = 0;
}

void HttpServer::set_default_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

void HttpServer::limit_default_reply(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  // Caps how many requests per path get the default reply. Later requests get an empty Reply and
  // are served normally. The per-path counts in default_used_ are never reset here.
  default_limit_ = count;
}

void HttpServer::on_request(std::function<void(const Request&)> callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void HttpServer::on_stall(std::function<void(const Request&)> callback) {
  std::lock_guard lock(mutex_);
  stall_callback_ = std::move(callback);
}

bool HttpServer::wait_until_holding(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Waits until at least one connection is in a hold, and returns false if the timeout passes
  // first.
  return hold_cv_.wait_for(lock, timeout, [this] { return holding_ > 0; });
}

void HttpServer::release_holds() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set, so a hold that starts later ends as soon as it starts.
    holds_released_ = true;
  }
  stop_cv_.notify_all();
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Request> HttpServer::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.target == path || path_of(r.target) == path)
      out.push_back(r);
  return out;
}

std::vector<Request> HttpServer::requests_after(std::chrono::steady_clock::time_point moment) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.at > moment)
      out.push_back(r);
  return out;
}

void HttpServer::reap() {
  // Called with mutex_ held. A finished thread has already released the lock, so destroying its
  // record only waits for that thread to exit.
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->finished.load(); });
}

void HttpServer::accept_loop() {
  for (;;) {
    // Polls without a timeout. Any event on the eventfd ends the loop, even while a client is
    // waiting to be accepted.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[1].revents)
      return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    // stopping_ is checked under the same lock the destructor sets it under, so no connection is
    // added after the destructor's first shutdown pass.
    if (stopping_) {
      ::close(fd);
      return;
    }
    reap();
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    // The raw pointer stays valid because the record is destroyed only after finished is set, or
    // in the destructor after the thread is joined.
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      // Close at once: the client sees the end of the response (or the
      // break) now, not when the connection is reaped.
      std::lock_guard done(mutex_);
      // Done under mutex_, so the destructor's shutdown passes never touch a descriptor while it
      // is being closed; fd = -1 tells them to skip this one.
      if (raw->ssl)
        SSL_free(raw->ssl);
      raw->ssl = nullptr;
      ::close(raw->fd);
      raw->fd = -1;
      raw->finished = true;
    });
  }
}

bool HttpServer::wait_stall(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  // True when the whole pause passed; false when the server began stopping, and the caller then
  // drops the connection.
  return !stop_cv_.wait_for(lock, how_long, [this] { return stopping_; });
}

void HttpServer::serve(Connection& c) {
  if (tls_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_context_));
    SSL_set_fd(c.ssl, c.fd);
    // A failed TLS handshake drops the connection without a reply.
    if (SSL_accept(c.ssl) != 1)
      return;
  }
  // The request head; GET has no body.
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the head. A head over 64 KiB, the end of the stream or an
  // error drops the connection.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 65536)
      return;
    const ssize_t n = c.read(buffer, sizeof buffer);
    if (n <= 0)
      return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // Any bytes read past the blank line are discarded.
  head.resize(head.find("\r\n\r\n"));
  Request request;
  request.at = std::chrono::steady_clock::now();
  {
    std::string_view rest = head;
    const auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    const auto space1 = line.find(' ');
    const auto space2 = line.find(' ', space1 + 1);
    // A request line without two spaces is dropped unanswered and is not logged.
    if (space1 == std::string_view::npos || space2 == std::string_view::npos)
      return;
    request.method = line.substr(0, space1);
    request.target = line.substr(space1 + 1, space2 - space1 - 1);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view header = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      const auto colon = header.find(':');
      // Header lines without a colon are ignored; names and values are trimmed, and duplicates are
      // all kept in order.
      if (colon != std::string_view::npos)
        request.headers.emplace_back(trim(header.substr(0, colon)), trim(header.substr(colon + 1)));
    }
  }

  // Under the lock: log, pick the reply and the body.
  Reply reply;
  Resource meta;
  Body body;
  bool found = false;
  std::function<void(const Request&)> callback;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    callback = callback_;
    const std::string path = path_of(request.target);
    // A script for the full target, query included, wins over a script for the path alone.
    std::string key = scripts_.contains(request.target) ? request.target : path;
    auto script = scripts_.find(key);
    // Scripted replies are used one per request, in order. With a script of two replies, requests
    // 1 and 2 get them, and the third falls through to the default reply.
    if (script != scripts_.end() && script_used_[key] < script->second.size()) {
      reply = script->second[script_used_[key]++];
    } else {
      // The count goes up for every unscripted request, whether or not the default reply is given.
      const std::uint64_t used = default_used_[path]++;
      if (!default_limit_ || used < *default_limit_)
        reply = default_reply_;
    }
    // Resources are also looked up by exact target first, then by path.
    auto resource = resources_.find(request.target);
    if (resource == resources_.end())
      resource = resources_.find(path);
    if (resource != resources_.end()) {
      meta = resource->second;
      body.memory = meta.body;
      body.size = meta.body.size();
      found = true;
    } else if (root_ && path.starts_with("/")) {
      bool safe = true;
      for (const auto& part : std::filesystem::path(path).relative_path())
        if (part == ".." || part == ".")
          safe = false;
      const auto file = *root_ / std::filesystem::path(path).relative_path();
      struct stat info {};
      if (safe && ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        body.file = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        body.size = static_cast<std::uint64_t>(info.st_size);
        found = body.file >= 0;
      }
    }
  }
  // The callback is a copy and runs outside the lock, so it may call back into the server.
  if (callback)
    callback(request);

  // A short text/plain reply whose body is the reason phrase plus a newline; extra adds header
  // lines, each ending in CRLF.
  auto send_status = [&](int status, std::string extra = {}) {
    const std::string text = std::string(reason(status)) + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n\r\n" + text;
    c.write(out.data(), out.size());
  };

  // A redirect wins over a forced status, which wins over not found, so a scripted status is sent
  // even for an unknown target.
  if (!reply.redirect.empty()) {
    send_status(302, "Location: " + reply.redirect + "\r\n");
    return;
  }
  if (reply.status != 0) {
    send_status(reply.status);
    return;
  }
  if (!found) {
    send_status(404);
    return;
  }

  // Range: "bytes=N-" or "bytes=N-M", unless If-Range names another version.
  bool ranged = false;
  std::uint64_t range_first = 0;
  std::uint64_t range_last = 0;
  std::optional<std::string> range_header = request.header("Range");
  // partial_unasked treats the request as if the client had asked for bytes=0-, so it gets a 206
  // it did not ask for.
  if (!range_header && reply.partial_unasked)
    range_header = "bytes=0-";
  // With a 5000-byte body, bytes=1000- gives 1000..4999 and bytes=10-99999 is clamped to 10..4999.
  // A suffix form such as bytes=-500, or anything not starting with a number and a dash, leaves
  // the request unranged, and it gets the whole body with status 200.
  if (auto value = range_header; value && value->starts_with("bytes=")) {
    std::string_view spec = std::string_view(*value).substr(6);
    std::uint64_t first = 0;
    std::uint64_t last = body.size == 0 ? 0 : body.size - 1;
    auto [p, error] = std::from_chars(spec.data(), spec.data() + spec.size(), first);
    if (error == std::errc() && p != spec.data() + spec.size() && *p == '-') {
      ++p;
      if (p != spec.data() + spec.size())
        std::from_chars(p, spec.data() + spec.size(), last);
      ranged = true;
      range_first = first;
      range_last = std::min(last, body.size == 0 ? 0 : body.size - 1);
    }
    // An If-Range that matches neither the ETag nor Last-Modified turns the request into a full
    // 200 reply; ignore_if_range keeps the range anyway.
    if (auto validator = request.header("If-Range"); validator && !reply.ignore_if_range) {
      if (*validator != meta.etag && *validator != meta.last_modified)
        ranged = false;
    }
  }

  std::string headers;
  if (!meta.etag.empty())
    headers += "ETag: " + meta.etag + "\r\n";
  if (!meta.last_modified.empty())
    headers += "Last-Modified: " + meta.last_modified + "\r\n";
  headers += "Accept-Ranges: bytes\r\n";

  int status = 200;
  std::uint64_t from = 0;
  std::uint64_t to = body.size;  // one past the last byte sent
  // RangeReply::Ignore answers a range request with the full body and status 200.
  if (ranged && reply.range != RangeReply::Ignore) {
    // A first byte at or past the size gets 416, and so does any range on an empty body, since 0
    // >= 0.
    if (reply.range == RangeReply::Unsatisfiable || range_first >= body.size) {
      send_status(416, "Content-Range: bytes */" + std::to_string(body.size) + "\r\n");
      return;
    }
    status = 206;
    // WrongOffset starts the body at byte 0 but still ends where the requested range ends; the
    // generated Content-Range then reports 0 as its start.
    from = reply.range == RangeReply::WrongOffset ? 0 : range_first;
    to = range_last + 1;
    // range_length caps the bytes of the range; content_range replaces the generated header, and
    // drop_content_range leaves it out.
    if (reply.range_length)
      to = std::min(to, from + *reply.range_length);
    if (reply.content_range)
      headers += "Content-Range: " + *reply.content_range + "\r\n";
    else if (!reply.drop_content_range)
      headers += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                 std::to_string(body.size) + "\r\n";
  }
  // What the body carries; the Content-Range above still says what it should.
  if (reply.send_only)
    to = std::min(to, from + *reply.send_only);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + headers +
                    "Content-Type: application/octet-stream\r\n";
  // Length declares the sent span plus extra_bytes, and Chunked uses chunked encoding. Any other
  // framing declares neither, so the body ends only when the connection closes.
  if (reply.framing == Framing::Length)
    out += "Content-Length: " + std::to_string(to - from + reply.extra_bytes) + "\r\n";
  else if (reply.framing == Framing::Chunked)
    out += "Transfer-Encoding: chunked\r\n";
  out += "Connection: close\r\n\r\n";
  const bool chunked = reply.framing == Framing::Chunked;
  // In chunked mode each write is one chunk: a hex size line, the data, then CRLF.
  auto send_body = [&](const char* data, std::size_t size) {
    if (!chunked)
      return c.write(data, size);
    char size_line[32];
    const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    return c.write(size_line, static_cast<std::size_t>(length)) && c.write(data, size) && c.write("\r\n", 2);
  };
  // Applied only on plain sockets; under TLS this fault is skipped and the reply goes on as
  // normal.
  if (reply.close_with_headers && !c.ssl) {
    // Corked, the head waits in the socket; shutting down the sending side
    // then puts the FIN on that same segment.
    const int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    c.write(out.data(), out.size());
    ::shutdown(c.fd, SHUT_WR);
    return;
  }
  // The head is sent one line at a time, blank line included, with a header_gap pause before each
  // line; stopping ends it.
  if (reply.header_gap.count() > 0) {
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find("\r\n", at) + 2;
      if (!wait_stall(reply.header_gap) || !c.write(out.data() + at, end - at))
        return;
      at = end;
    }
  } else if (!c.write(out.data(), out.size())) {
    return;
  }

  // Sends pieces of at most 256 KiB. break_after and stall_after are measured against sent, which
  // counts from the first body byte sent, not from the start of the range.
  std::vector<char> chunk(256 * 1024);
  std::uint64_t sent = 0;
  bool stalled = false;
  for (std::uint64_t at = from; at < to;) {
    std::uint64_t limit = to - at;
    // With break_after at 1000 on a 5000-byte body, at most 1000 bytes go out; limit then reaches
    // 0 and the connection is dropped.
    if (reply.break_after)
      limit = std::min(limit, *reply.break_after - std::min(*reply.break_after, sent));
    // stall_after applies only once; after the stall, stalled keeps it from limiting again.
    if (reply.stall_after && !stalled)
      limit = std::min(limit, *reply.stall_after - std::min(*reply.stall_after, sent));
    // A limit of 0 means either the break or the stall point; the break is checked first, so it
    // wins when both fall at the same count.
    if (limit == 0) {
      if (reply.break_after && sent >= *reply.break_after)
        return;  // the connection drops here
      stalled = true;
      std::function<void(const Request&)> on_stall;
      {
        std::lock_guard lock(mutex_);
        on_stall = stall_callback_;
        // holding_ counts connections that are in a hold, for wait_until_holding.
        if (reply.hold)
          ++holding_;
      }
      hold_cv_.notify_all();
      if (on_stall)
        on_stall(request);
      // A hold lasts until release_holds is called or the server stops; a plain stall waits
      // reply.stall and then carries on.
      if (reply.hold) {
        // However the hold ends, it no longer holds then.
        struct Held {
          HttpServer& server;
          ~Held() {
            std::lock_guard lock(server.mutex_);
            --server.holding_;
          }
        } held{*this};
        // Wakes at least once a second. Once holds are released the loop breaks and sending
        // resumes with the remaining bytes.
        for (;;) {
          {
            std::unique_lock lock(mutex_);
            stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || holds_released_; });
            if (stopping_)
              return;
            if (holds_released_)
              break;
          }
          // A byte now and then: the client waits on, never idle for long.
          if (at < to) {
            const ssize_t n = body.read_at(at, chunk.data(), 1);
            if (n <= 0 || !send_body(chunk.data(), 1))
              return;
            ++at;
            ++sent;
          }
        }
        // Back to the loop head with the hold over; stalled keeps the stall point from applying
        // again.
        continue;
      }
      // Pauses for reply.stall, or ends the connection if the server starts stopping in the
      // meantime.
      if (!wait_stall(reply.stall))
        return;
      continue;
    }
    // trickle sends one byte per pause, each pause reply.trickle long.
    if (reply.trickle.count() > 0) {
      limit = 1;
      if (!wait_stall(reply.trickle))
        return;
    }
    const ssize_t n = body.read_at(at, chunk.data(), std::min<std::uint64_t>(limit, chunk.size()));
    // A read that fails or returns nothing ends the reply early, with fewer bytes sent than were
    // declared.
    if (n <= 0)
      return;
    if (!send_body(chunk.data(), static_cast<std::size_t>(n)))
      return;
    at += static_cast<std::uint64_t>(n);
    sent += static_cast<std::uint64_t>(n);
  }
  // extra_bytes appends '#' filler after the real body; with Length framing the Content-Length
  // already counts them.
  if (reply.extra_bytes > 0) {
    const std::string filler(reply.extra_bytes, '#');
    if (!send_body(filler.data(), filler.size()))
      return;
  }
  // The zero-length chunk that ends a chunked body.
  if (chunked && !c.write("0\r\n\r\n", 5))
    return;
  // Sends a TLS close-notify before the connection thread closes the socket.
  if (c.ssl)
    SSL_shutdown(c.ssl);
}

}  // namespace brannix::test
