#pragma once
// The loopback media server: the web view's video elements play only from
// http(s) and blob addresses, so each registered media source is also
// reachable at http://127.0.0.1:<port>/<secret>/<token>. The server listens
// on 127.0.0.1 only, on a free port, behind a secret drawn at random for the
// run; it answers only requests whose Host is its own address (no DNS
// rebinding), serves only registered regular files (the request's path never
// reaches the file system), streams the whole file to a request without
// Range and open-ended ranges to the end of the file.
//
// Other local users can connect too, so a connection gets a thread only once
// its request line names the secret; until then the accepting thread watches
// it among a bounded set, where each user (the owner of the connection's
// other end) has a bounded share and the user holding the most loses its
// oldest first, and a request line with another first segment is answered
// 404 and closed at once. Each connection
// has 5 s from accept to a complete request head, however slowly its bytes
// come. A registered file is opened without following links and without
// waiting (a FIFO put in its place is refused, not blocked on).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "infra/media/media_source.h"

namespace hx::infra {

class MediaServer {
 public:
  // Binds 127.0.0.1 (port 0: a free one) and serves on threads of its own.
  static Result<std::unique_ptr<MediaServer>> start(const MediaSourceRegistry& registry, std::uint16_t port = 0);
  // The server of the process, started on first use; a failed start is
  // tried again by the next call.
  static Result<MediaServer*> shared();

  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/<secret>/<token>"
  std::string playback_url(std::string_view token) const;
  // Stops accepting, ends the open connections and waits for their threads.
  // Safe to call twice.
  void stop();

 private:
  struct Impl;
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hx::infra
