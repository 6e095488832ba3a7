#include "mcp/http/local_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "core/json.h"
#include "core/log.h"
#include "core/percent.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "mcp/http/connection_threads.h"
#include "mcp/http/http_text.h"
#include "mcp/http/port.h"
#include "mcp/http/request_checks.h"
#include "mcp/http/studio_import_rules.h"
#include "trovel/data/folder_handles.h"
#include "trovel/data/folders.h"

namespace hx::mcp {
namespace {

constexpr std::string_view kStudioImportPrefix = "/studio-import/";
constexpr std::size_t kFileChunk = 256 * 1024;

// Sets the studio-import headers, replacing any of the same names.
void apply_studio_import_cors(httplib::Response& response, const httplib::Request& request) {
  auto headers = studio_import_cors_headers(header_value(request, "Origin"),
                                            header_value(request, "Access-Control-Request-Headers"));
  for (auto& [name, value] : headers) {
    response.headers.erase(name);
    response.set_header(name, value);
  }
}

void method_not_allowed(httplib::Response& response, const char* allow) {
  response.status = 405;
  response.set_header("Allow", allow);
}

// An open file that the answer streams from; closed when the answer is done.
struct OpenFile {
  int fd = -1;
  std::vector<char> buffer;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

void studio_import_file(const httplib::Request& request, httplib::Response& response, const std::string& project_id,
                        const std::string& file) {
  auto refuse = [&](int status, std::string_view text) {
    set_text(response, status, text);
    apply_studio_import_cors(response, request);
  };
  if (!is_studio_import_project_id(project_id)) return refuse(400, "invalid project id");
  if (!trovel::check_file_name(file) || !is_allowed_studio_import_file(file)) return refuse(404, "file not found");
  if (auto data_dir = trovel::project_data_dir(project_id); !data_dir) return refuse(404, "project data not found");
  // The file is opened inside the data folder's descriptor: a link in place
  // of the folder is refused with its sentence and nothing behind it is read.
  auto folder = trovel::open_project_folder(project_id, trovel::ProjectFolder::data, trovel::MissingFolder::fail);
  if (!folder && folder.error().is(ErrorKind::invalid_input)) return refuse(404, folder.error().text);
  if (!folder) return refuse(404, "file not found");

  // Only a regular file itself: a link, a folder or a FIFO of that name is
  // not served, and opening it never waits.
  auto file_fd = open_regular_file_at(folder->get(), file, O_RDONLY);
  if (!file_fd) return refuse(404, "file not found");
  auto open = std::make_shared<OpenFile>();
  open->fd = file_fd->release();
  open->buffer.resize(kFileChunk);

  response.status = 200;
  apply_studio_import_cors(response, request);
  const std::string content_type(studio_import_content_type(file));
  // Reads at most one chunk per call; the file is never held whole.
  auto read_at = [open](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::size_t want = std::min(length, open->buffer.size());
    ssize_t n;
    do {
      n = ::pread(open->fd, open->buffer.data(), want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // a read error or a shrunk file ends the body early
    return sink.write(open->buffer.data(), static_cast<std::size_t>(n));
  };
  struct stat opened {};
  if (::fstat(open->fd, &opened) == 0) {
    response.set_content_provider(static_cast<std::size_t>(opened.st_size), content_type, read_at);
  } else {
    response.set_chunked_content_provider(content_type, [read_at](std::size_t offset, httplib::DataSink& sink) {
      if (read_at(offset, kFileChunk, sink)) return true;
      sink.done();
      return true;
    });
  }
}

void post_exports_changed(const httplib::Request& request, httplib::Response& response,
                          const std::function<void(trovel::TrovelExportsChangedEvent)>& relay) {
  if (auto refused = check_origin(header_value(request, "Origin"))) {
    set_text(response, refused->status, refused->text);
    return;
  }
  auto content_type = header_value(request, "Content-Type");
  if (!content_type || !is_json_media_type(*content_type)) {
    set_text(response, 415, "Expected request with `Content-Type: application/json`");
    return;
  }
  auto syntax = json::parse(request.body, {.reject_duplicate_keys = false});
  if (!syntax) {
    set_text(response, 400, fmt::format("Failed to parse the request body as JSON: {}", syntax.error().text));
    return;
  }
  auto strict = json::parse(request.body);
  auto event = strict ? trovel::read_exports_changed_event(*strict)
                      : Result<trovel::TrovelExportsChangedEvent>(std::unexpected(strict.error()));
  if (!event) {
    set_text(response, 422,
             fmt::format("Failed to deserialize the JSON body into the target type: {}", event.error().text));
    return;
  }
  if (relay) relay(std::move(*event));
  response.status = 204;
}

// The bound on a route's body, decoded: the notice route has its own.
std::size_t body_bound(std::string_view path) { return path == kExportsChangedPath ? kMaxNoticeBody : kMaxRequestBody; }

constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";

// The descriptor of this process's connection between the server's port and
// the client's address and port; -1 when there is none. The server library
// does not hand a handler its connection, so the open descriptors are looked
// through (only on the rare road of a refused body). Ports alone are not
// enough: two clients on different loopback addresses may use the same one.
int connection_socket(std::uint16_t server_port, const std::string& client_address, int client_port) {
  in_addr client{};
  if (::inet_pton(AF_INET, client_address.c_str(), &client) != 1) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server_port)
      continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        ntohs(peer.sin_port) != client_port || peer.sin_addr.s_addr != client.s_addr)
      continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

// Ends the connection once the answer is written: the end of the answer goes
// out (FIN), what the client already had on its way is taken for at most a
// second, so that closing does not reset the answer away, and then the
// reading side is shut, which ends the library's keep-alive loop instead of
// letting it read the rest of the body as further requests.
void close_after_answer(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buffer[64 * 1024];
  for (std::size_t taken = 0; taken < 4 * kMaxRequestBody;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_RD);
}

// A refused body: the answer, and the connection closed after it, since the
// rest of the body would otherwise be read as the next request.
void refuse_body(const httplib::Request& request, httplib::Response& response, std::uint16_t server_port, int status,
                 std::string_view text) {
  set_text(response, status, text);
  response.set_header("Connection", "close");
  const int fd = connection_socket(server_port, request.remote_addr, request.remote_port);
  if (fd < 0) return;
  auto body = std::make_shared<std::string>(response.body);
  response.body.clear();
  const std::string type = response.get_header_value("Content-Type");
  response.set_content_provider(
      body->size(), type,
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      },
      [fd](bool) { close_after_answer(fd); });
}

constexpr std::string_view kBodyNotTakenText = "Bad Request: a GET, HEAD or OPTIONS request takes no body";

// A GET, HEAD or OPTIONS request that says it carries a body: any
// Transfer-Encoding, or a Content-Length other than 0. The server library
// does not read such a body, so its bytes would be taken as further requests.
bool carries_unexpected_body(const httplib::Request& request) {
  if (request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS") return false;
  if (request.has_header("Transfer-Encoding")) return true;
  const std::size_t lengths = request.get_header_value_count("Content-Length");
  for (std::size_t i = 0; i < lengths; ++i) {
    const std::string value = request.get_header_value("Content-Length", i);
    if (value.empty() || value.find_first_not_of('0') != std::string::npos) return true;
  }
  return false;
}

// SO_REUSEADDR without the library's SO_REUSEPORT: a port another program
// listens on must stay refused.
void socket_options(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace

class LocalHttpServer {
 public:
  explicit LocalHttpServer(LocalHttpServerConfig config) : config_(std::move(config)) {}

  ~LocalHttpServer() { stop(); }

  Result<std::uint16_t> bind() {
    http_.set_socket_options(socket_options);
    http_.set_payload_max_length(kMaxRequestBody);
    http_.set_keep_alive_max_count(1000);
    const std::size_t threads = config_.max_connection_threads;
    http_.new_task_queue = [threads] { return new ConnectionThreads(threads); };
    errno = 0;
    int port = config_.port;
    bool bound;
    if (config_.port == 0) {
      port = http_.bind_to_any_port(std::string(kLoopbackAddress));
      bound = port > 0;
    } else {
      bound = http_.bind_to_port(std::string(kLoopbackAddress), config_.port);
    }
    if (!bound) {
      int error = errno;
      return fail(fmt::format("MCP HTTP bind failed on {}: {}", loopback_address_text(config_.port),
                              error ? std::strerror(error) : "the address could not be bound"));
    }
    port_ = static_cast<std::uint16_t>(port);

    allowed_hosts_ = mcp_allowed_hosts(port_);
    McpEndpointOptions options = config_.endpoint;
    options.allowed_hosts = allowed_hosts_;
    endpoint_ = std::make_unique<McpHttpEndpoint>(config_.new_session_server, std::move(options));

    // Before any body is read: every route takes only the allowed Host
    // values, and no answer is compressed (the library would otherwise
    // compress for a client that offers an encoding).
    http_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      auto& headers = const_cast<httplib::Request&>(request).headers;
      headers.erase("Accept-Encoding");
      // A body the library leaves unread ends the connection after the
      // answer, whichever refusal that is.
      if (auto refused = check_host(header_value(request, "Host"), allowed_hosts_)) {
        if (carries_unexpected_body(request))
          refuse_body(request, response, port_, refused->status, refused->text);
        else
          set_text(response, refused->status, refused->text);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (carries_unexpected_body(request)) {
        refuse_body(request, response, port_, 400, kBodyNotTakenText);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
      this->dispatch(request, response);
    };
    auto dispatch_with_body = [this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
      if (!read_bounded_body(request, response, reader, port_)) return;
      this->dispatch(request, response);
    };
    // Every method reaches one dispatcher; it knows the paths and methods.
    static const char* kAnyPath = R"([\s\S]*)";
    http_.Get(kAnyPath, dispatch);
    http_.Post(kAnyPath, dispatch_with_body);
    http_.Put(kAnyPath, dispatch_with_body);
    http_.Patch(kAnyPath, dispatch_with_body);
    http_.Delete(kAnyPath, dispatch_with_body);
    http_.Options(kAnyPath, dispatch);
    return port_;
  }

  void serve(CancelFlag token) {
    serving_ = std::thread([this, token] {
      if (!http_.listen_after_bind() && !token.is_cancelled()) {
        log::error(kHttpServerLogTarget, "Halvex MCP HTTP server stopped: {}", "the listening socket failed");
      }
      listen_returned_ = true;
    });
  }

  void stop() {
    std::call_once(stopped_, [this] {
      if (endpoint_) endpoint_->close();
      // The server ignores a stop that comes before its listening loop has
      // started, and would then wait in accept for good: let it start first.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (serving_.joinable() && !http_.is_running() && !listen_returned_ &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      http_.stop();
      if (serving_.joinable()) serving_.join();
    });
  }

  McpHttpEndpoint* endpoint() const { return endpoint_.get(); }

 private:
  // Reads the body into the request, decoded, counting as it goes: a chunked
  // body or one that inflates is cut off at the route's bound, and a declared
  // length past it is refused unread. A refused body closes the connection
  // after its answer. False when the answer is already set.
  static bool read_bounded_body(const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader, std::uint16_t port) {
    const std::size_t bound = body_bound(raw_path(request));
    // A declared length past the bound is refused before a byte of it is read.
    if (request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
      const std::string declared = request.get_header_value("Content-Length");
      char* end = nullptr;
      errno = 0;
      const unsigned long long length = std::strtoull(declared.c_str(), &end, 10);
      // An encoded body may still shrink below the route's bound once decoded.
      const std::size_t limit = request.has_header("Content-Encoding") ? kMaxRequestBody : bound;
      if (!declared.empty() && *end == '\0' && (errno == ERANGE || length > limit)) {
        refuse_body(request, response, port, 413, kBodyTooLargeText);
        return false;
      }
    }
    std::string body;
    bool too_large = false;
    auto take = [&](const char* data, std::size_t length) {
      if (length > bound - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    };
    bool read;
    if (request.is_multipart_form_data()) {
      // No route takes form data: it is counted and dropped.
      std::size_t seen = 0;
      read = reader([](const httplib::MultipartFormData&) { return true; },
                    [&](const char*, std::size_t length) {
                      seen += length;
                      too_large = seen > bound;
                      return !too_large;
                    });
    } else {
      read = reader(take);
    }
    if (too_large || (!read && response.status == 413)) {
      refuse_body(request, response, port, 413, kBodyTooLargeText);
      return false;
    }
    if (!read) {
      refuse_body(request, response, port, 400, "Failed to buffer the request body");
      return false;
    }
    const_cast<httplib::Request&>(request).body = std::move(body);
    return true;
  }

  void dispatch(const httplib::Request& request, httplib::Response& response) {
    // No route answers byte ranges: a Range header gets the whole answer.
    const_cast<httplib::Request&>(request).ranges.clear();
    const std::string_view path = raw_path(request);
    const std::string& method = request.method;
    const bool get = method == "GET" || method == "HEAD";

    if (path == kExportsChangedPath) {
      if (method != "POST") return method_not_allowed(response, "POST");
      return post_exports_changed(request, response, config_.exports_changed);
    }
    if (path == "/mcp" || path.starts_with("/mcp/")) return endpoint_->handle(request, response);
    if (path == "/studio-import/health") {
      if (get) {
        set_text(response, 200, "ok");
        return apply_studio_import_cors(response, request);
      }
      if (method == "OPTIONS") {
        response.status = 204;
        return apply_studio_import_cors(response, request);
      }
      return method_not_allowed(response, "GET, HEAD, OPTIONS");
    }
    if (path.starts_with(kStudioImportPrefix)) {
      std::string_view rest = path.substr(kStudioImportPrefix.size());
      auto slash = rest.find('/');
      if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size() &&
          rest.find('/', slash + 1) == std::string_view::npos) {
        if (!get && method != "OPTIONS") return method_not_allowed(response, "GET, HEAD, OPTIONS");
        auto project_id = percent_decode(rest.substr(0, slash));
        auto file = percent_decode(rest.substr(slash + 1));
        if (!project_id || !file || !utf8::valid(*project_id) || !utf8::valid(*file)) {
          return set_text(response, 400, "Invalid URL: Cannot parse the path parameters");
        }
        if (method == "OPTIONS") {
          response.status = 204;
          return apply_studio_import_cors(response, request);
        }
        return studio_import_file(request, response, *project_id, *file);
      }
    }
    response.status = 404;
  }

  LocalHttpServerConfig config_;
  std::unique_ptr<McpHttpEndpoint> endpoint_;
  std::vector<std::string> allowed_hosts_;
  httplib::Server http_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  std::atomic<bool> listen_returned_{false};
  std::once_flag stopped_;
};

void McpHttpServerHandle::shutdown() const {
  shutdown_token.cancel();
  if (server) server->stop();
}

std::size_t McpHttpServerHandle::open_event_streams() const {
  return server && server->endpoint() ? server->endpoint()->open_event_streams() : 0;
}

Result<McpHttpServerHandle> start_local_http_server(LocalHttpServerConfig config) {
  auto server = std::make_shared<LocalHttpServer>(std::move(config));
  auto port = HX_TRY(server->bind());
  McpHttpServerHandle handle;
  handle.port = port;
  handle.url = fmt::format("http://{}/mcp", loopback_address_text(port));
  handle.server = server;
  server->serve(handle.shutdown_token);
  log::info(kHttpServerLogTarget, "Halvex MCP HTTP listening on {}", handle.url);
  log::info(kHttpServerLogTarget, "Halvex studio-import on http://{}/studio-import/", loopback_address_text(port));
  return handle;
}

}  // namespace hx::mcp
