#include "infra/media/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "infra/media/byte_range.h"
#include "infra/media/content_rules.h"

namespace hx::infra {
namespace {

constexpr std::string_view kLogTarget = "app_lib::infra::media_server";
constexpr std::size_t kChunk = 256 * 1024;
// The most one sendfile call is asked to move (the system caps it near 2 GiB).
constexpr std::size_t kSendfileStep = std::size_t{1} << 30;
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxIgnoredBody = 64 * 1024;
// Connections whose request carried the secret, each on a thread of its own.
constexpr std::size_t kMaxConnections = 64;
// Connections whose request line has not arrived yet, all watched by the
// accepting thread. Past either bound the peer holding the most loses its
// oldest, so a crowd of silent connections from one user never keeps out a
// new one, and never pushes out another user's.
constexpr std::size_t kMaxPending = 128;
constexpr std::size_t kMaxPendingPerPeer = 48;
constexpr std::size_t kMaxRequestLine = 8 * 1024;
using Clock = std::chrono::steady_clock;
// From accept to the end of the first request head, whatever the pace of the bytes.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// From the end of an answer to the end of the next request head on a kept-alive connection.
constexpr auto kKeepAliveDeadline = std::chrono::seconds(15);

std::string random_secret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(int fd, const char* data, std::size_t n, int flags = 0) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The first non-empty path segment of a request line ("GET /a/b HTTP/1.1" -> "a").
std::string_view first_segment(std::string_view line) {
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find_first_of(" ?#"));
  while (target.starts_with('/')) target.remove_prefix(1);
  return target.substr(0, target.find('/'));
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Waits until `fd` has bytes to read or the deadline passes; false on time-out or failure.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

// The user owning the other end of a loopback connection, from the kernel's
// socket table; nullopt when it does not say.
std::optional<uid_t> peer_uid(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The client's own socket: its local end is our peer, its remote end us.
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.req.id.idiag_dport = local.sin_port;
  ask.req.id.idiag_dst[0] = local.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> uid;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char answer[1024];
    pollfd p{nl, POLLIN, 0};
    const ssize_t n = ::poll(&p, 1, 100) == 1 ? ::recv(nl, answer, sizeof answer, 0) : -1;
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(head, static_cast<unsigned>(n)) && head->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(head))->idiag_uid;
  }
  ::close(nl);
  return uid;
}

struct Request {
  std::string method;
  std::string target;
  bool keep_alive = true;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return std::string_view(v);
    return std::nullopt;
  }
};

// One answer: status, headers after the base ones, and the body (text, or a
// span of an open file).
struct Reply {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> extra;
  std::string text;
  int fd = -1;
  std::uint64_t start = 0, length = 0;
  bool from_file = false;
  ~Reply() {
    if (fd >= 0) ::close(fd);
  }
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Error";
  }
}

void error(Reply& r, int status, std::string text) {
  r.status = status;
  r.content_type = "text/plain";
  r.text = std::move(text);
}

}  // namespace

struct MediaServer::Impl {
  explicit Impl(const MediaSourceRegistry& r) : registry(r) {}
  ~Impl() { stop(); }

  const MediaSourceRegistry& registry;
  std::string secret;
  std::uint16_t port = 0;
  std::string host;  // "127.0.0.1:<port>"
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::once_flag stopped;

  std::mutex mutex;
  std::condition_variable drained;
  std::set<int> open;  // sockets of the open connections
  std::size_t running = 0;

  void answer(const Request& req, Reply& r) {
    auto host_header = req.header("host");
    if (!host_header || *host_header != host) return error(r, 403, "host not allowed");
    std::string_view path = req.target;
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    std::vector<std::string_view> segments;
    while (!path.empty()) {
      const auto slash = path.find('/');
      if (auto seg = path.substr(0, slash); !seg.empty()) segments.push_back(seg);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    if (segments.size() != 2 || !same_secret(segments[0], secret)) return error(r, 404, "not found");
    if (req.method == "OPTIONS") {
      r.status = 204;
      r.content_type = "application/octet-stream";
      r.extra = {{"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                 {"Access-Control-Allow-Headers", "Range, Content-Type"}};
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      r.extra = {{"Allow", "GET, HEAD, OPTIONS"}};
      return error(r, 405, "method not allowed");
    }
    const auto file = registry.find(segments[1]);
    if (!file) return error(r, 404, "unknown media token");
    // A registered path is canonical, so its last part is the file itself: a
    // link or anything but a regular file there now was put in its place.
    // Opened without waiting, so a FIFO put in its place is refused at once.
    auto opened = open_regular_file(*file, O_RDONLY);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0) return error(r, 404, "media file not found");
    r.fd = opened->release();
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto range = decide_range(req.header("range"), size);
    if (range.kind == RangeKind::Unsatisfiable) {
      r.status = 416;
      r.extra = {{"Content-Range", fmt::format("bytes */{}", size)}};
      return;
    }
    r.content_type = std::string(content_type_for(file->filename().native()));
    r.from_file = true;
    r.length = size;
    if (range.kind == RangeKind::Satisfiable) {
      r.status = 206;
      r.start = range.span.first;
      r.length = range.span.length();
      r.extra = {{"Content-Range", fmt::format("bytes {}-{}/{}", r.start, range.span.last, size)}};
    }
  }

  // Sends the answer; false when the connection cannot go on.
  bool send(int fd, const Request& req, const Reply& r) {
    const std::uint64_t length = r.from_file ? r.length : r.text.size();
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
        "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Accept-Ranges, Content-Length, "
        "Content-Range\r\n",
        r.status, reason(r.status), r.content_type, length);
    for (const auto& [k, v] : r.extra) head += fmt::format("{}: {}\r\n", k, v);
    head += req.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // The head goes out with the first bytes of a body that follows.
    const bool body_follows = req.method != "HEAD" && length > 0;
    if (!send_all(fd, head.data(), head.size(), body_follows ? MSG_MORE : 0)) return false;
    if (req.method == "HEAD") return true;
    if (!r.from_file) return send_all(fd, r.text.data(), r.text.size());
    // The kernel hands the file's cached pages to the socket without a copy
    // through this process; the plain reads below are for a file system
    // that cannot do that.
    std::uint64_t done = 0;
    for (off_t at = static_cast<off_t>(r.start); done < r.length;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSendfileStep, r.length - done));
      const ssize_t n = ::sendfile(fd, r.fd, &at, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) break;
      // A file that shrank or failed ends the connection: the client sees a
      // short body against its Content-Length, never wrong bytes.
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    if (done == r.length) return true;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, r.length)));
    for (; done < r.length;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), r.length - done));
      const ssize_t n = ::pread(r.fd, buffer.data(), want, static_cast<off_t>(r.start + done));
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank or failed ends the connection: the client sees a
      // short body against its Content-Length, never wrong bytes.
      if (n <= 0) return false;
      if (!send_all(fd, buffer.data(), static_cast<std::size_t>(n))) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // Reads one request head; nullopt when the connection ended or broke the rules.
  // The whole head, and the body after it, must arrive before the deadline.
  std::optional<Request> read_request(int fd, std::string& buffered, Clock::time_point deadline) {
    std::size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (buffered.size() > kMaxHead || !wait_readable(fd, deadline)) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
    std::string_view head(buffered.data(), end);
    Request req;
    const auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) return std::nullopt;
    req.keep_alive = version != "HTTP/1.0";
    std::size_t body = 0;
    for (std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2); !rest.empty();) {
      const auto eol = rest.find("\r\n");
      std::string_view h = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
      const auto colon = h.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string name = ascii_lower(trim(h.substr(0, colon)));
      std::string value(trim(h.substr(colon + 1)));
      if (name == "connection") {
        const std::string v = ascii_lower(value);
        if (v.find("close") != std::string::npos) req.keep_alive = false;
        if (v.find("keep-alive") != std::string::npos && version == "HTTP/1.0") req.keep_alive = true;
      }
      if (name == "transfer-encoding") return std::nullopt;
      if (name == "content-length") {
        if (value.empty() || value.size() > 6 || !std::all_of(value.begin(), value.end(), ::isdigit))
          return std::nullopt;
        body = std::stoul(value);
      }
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (body > kMaxIgnoredBody) return std::nullopt;
    buffered.erase(0, end + 4);
    // A body is never used; read past it.
    while (buffered.size() < body) {
      if (!wait_readable(fd, deadline)) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
    buffered.erase(0, body);
    return req;
  }

  // Serves a connection whose first request line carried the secret.
  void serve_connection(int fd, std::string buffered, Clock::time_point deadline) {
    // sendfile has no MSG_NOSIGNAL: a peer gone mid-body would raise
    // SIGPIPE, which ends the process. Held back on this thread, the signal
    // stays pending on it, is dropped when the thread ends, and the write
    // fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      auto req = read_request(fd, buffered, deadline);
      if (!req) break;
      Reply reply;
      answer(*req, reply);
      // A request without the secret ends the connection after its answer.
      if (reply.status == 404 && !same_secret(first_segment(req->method + " " + req->target), secret))
        req->keep_alive = false;
      if (!send(fd, *req, reply) || !req->keep_alive) break;
      deadline = Clock::now() + kKeepAliveDeadline;
    }
    std::lock_guard lock(mutex);
    open.erase(fd);
    ::close(fd);
    --running;
    drained.notify_all();
  }

  struct Pending {
    int fd;
    Clock::time_point deadline;
    std::string buffered;
    std::optional<uid_t> peer;  // nullopt: not known (all such share one place)
  };

  // Makes room for a connection of `peer`: past its own bound it loses its
  // oldest; past the overall bound, the peer holding the most does.
  static void make_room(std::deque<Pending>& pending, const std::optional<uid_t>& peer) {
    std::map<std::optional<uid_t>, std::size_t> held;
    for (const auto& p : pending) ++held[p.peer];
    std::optional<std::optional<uid_t>> loser;
    if (held[peer] >= kMaxPendingPerPeer) {
      loser = peer;
    } else if (pending.size() >= kMaxPending) {
      loser = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
              })->first;
    }
    if (!loser) return;
    const auto oldest =
        std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.peer == *loser; });
    if (oldest == pending.end()) return;
    ::close(oldest->fd);
    pending.erase(oldest);
  }

  // Hands a connection whose request line carried the secret to a thread of its own.
  void admit(Pending p) {
    const int flags = ::fcntl(p.fd, F_GETFL);
    std::lock_guard lock(mutex);
    if (flags < 0 || ::fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || running >= kMaxConnections) {
      ::close(p.fd);
      return;
    }
    open.insert(p.fd);
    ++running;
    std::thread([this, p = std::move(p)]() mutable {
      serve_connection(p.fd, std::move(p.buffered), p.deadline);
    }).detach();
  }

  // Reads what a waiting connection sent; false once it is finished with
  // (admitted, refused or broken).
  bool read_pending(Pending& p) {
    char chunk[2048];
    for (;;) {
      const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        ::close(p.fd);
        return false;
      }
      p.buffered.append(chunk, static_cast<std::size_t>(n));
      if (p.buffered.find("\r\n") != std::string::npos || p.buffered.size() > kMaxRequestLine) break;
    }
    const auto eol = p.buffered.find("\r\n");
    if (eol == std::string::npos) {
      if (p.buffered.size() <= kMaxRequestLine) return true;
      ::close(p.fd);
      return false;
    }
    // Only requests for this run's secret get a thread; any other is answered
    // at once and closed, so strangers never hold a place of the page's.
    if (same_secret(first_segment(std::string_view(p.buffered).substr(0, eol)), secret)) {
      admit(std::move(p));
      return false;
    }
    static constexpr std::string_view kRefused =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    (void)!::send(p.fd, kRefused.data(), kRefused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(p.fd, SHUT_WR);
    ::close(p.fd);
    return false;
  }

  void accept_loop() {
    std::deque<Pending> pending;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{listener, POLLIN, 0}, {wake[0], POLLIN, 0}});
      auto next = Clock::time_point::max();
      for (const auto& p : pending) {
        fds.push_back({p.fd, POLLIN, 0});
        next = std::min(next, p.deadline);
      }
      int timeout = -1;
      if (!pending.empty())
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1));
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      const auto now = Clock::now();
      std::deque<Pending> still;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        if (fds[i + 2].revents && !read_pending(p)) continue;
        if (now >= p.deadline) {
          ::close(p.fd);
          continue;
        }
        still.push_back(std::move(p));
      }
      pending.swap(still);
      if (fds[0].revents & POLLIN) {
        for (int accepted = 0; accepted < 64; ++accepted) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          int yes = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          Pending p{fd, Clock::now() + kHeadDeadline, {}, std::nullopt};
          // The request line usually arrives with the connection.
          if (!read_pending(p)) continue;
          p.peer = peer_uid(fd);
          make_room(pending, p.peer);
          pending.push_back(std::move(p));
        }
      }
    }
    for (const auto& p : pending) ::close(p.fd);
  }

  void stop() {
    std::call_once(stopped, [this] {
      if (wake[1] >= 0) {
        const char c = 0;
        (void)!::write(wake[1], &c, 1);
      }
      if (acceptor.joinable()) acceptor.join();
      std::unique_lock lock(mutex);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      drained.wait(lock, [this] { return running == 0; });
      for (int fd : {listener, wake[0], wake[1]})
        if (fd >= 0) ::close(fd);
    });
  }
};

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaServer::~MediaServer() { stop(); }

Result<std::unique_ptr<MediaServer>> MediaServer::start(const MediaSourceRegistry& registry, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(registry);
  impl->secret = random_secret();
  if (impl->secret.empty()) return fail("Media server: no random source for its secret");
  auto bind_failure = [port](int e) {
    return fail(fmt::format("Media server bind failed on 127.0.0.1:{}: {}", port, std::strerror(e)));
  };
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listener < 0) return bind_failure(errno);
  int yes = 1;
  ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener, SOMAXCONN) != 0)
    return bind_failure(errno);
  socklen_t len = sizeof addr;
  ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return bind_failure(errno);
  impl->port = ntohs(addr.sin_port);
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  Impl* self = impl.get();
  impl->acceptor = std::thread([self] { self->accept_loop(); });
  log::info(kLogTarget, "media server listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

Result<MediaServer*> MediaServer::shared() {
  static std::mutex mutex;
  static std::unique_ptr<MediaServer> server;
  std::lock_guard lock(mutex);
  if (!server) server = HX_TRY(start(MediaSourceRegistry::global()));
  return server.get();
}

std::uint16_t MediaServer::port() const { return impl_->port; }

std::string MediaServer::playback_url(std::string_view token) const {
  return fmt::format("http://127.0.0.1:{}/{}/{}", impl_->port, impl_->secret, token);
}

void MediaServer::stop() { impl_->stop(); }

}  // namespace hx::infra
