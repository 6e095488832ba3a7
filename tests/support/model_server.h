#pragma once
// A model server on the loopback interface for the model cache's tests and
// benchmarks: plain HTTP on 127.0.0.1 with a free port, serving a manifest
// of the files a test publishes, the files themselves and any routes a test
// adds. Header-only; users link cpp-httplib.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>

#include "core/json.h"
#include "platform/event_sink.h"

namespace hx::test {

inline std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}

// `size` bytes of a repeating pattern that differs with `seed`.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class ModelServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ModelServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("model server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens already; one answered request shows that the accept
    // loop runs, so that stop() reaches it later.
    httplib::Client probe("127.0.0.1", port_);
    auto r = probe.Get("/__ready");
    if (!r) throw std::runtime_error("model server did not answer");
    hits_.clear();
  }
  ~ModelServer() {
    server_.stop();
    thread_.join();
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The model server base address.
  std::string base() const { return origin() + "/v1"; }
  int port() const { return port_; }

  // Lists `key` (leading "/") in the manifest and serves `body` there.
  void publish(const std::string& key, std::string body) {
    std::string digest = sha256_hex(body);
    publish_entry(key.substr(1), digest, body.size());
    auto shared = std::make_shared<std::string>(std::move(body));
    on("/v1" + key, [shared](const httplib::Request&, httplib::Response& res) {
      res.set_content(*shared, "application/octet-stream");
    });
  }
  // Lists a manifest entry without serving anything.
  void publish_entry(const std::string& path, const std::string& sha256, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    files_.push_back(json::Json{{"path", path}, {"sha256", sha256}, {"size", size}});
  }
  void set_manifest_version(int version) {
    std::lock_guard lock(mutex_);
    version_ = version;
  }
  // Answers GET requests of exactly `path` (replacing an earlier handler).
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int manifest_hits() const { return hits("/v1/model-manifest.json"); }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    std::string manifest;
    {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
      if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
      if (!handler && req.path == "/v1/model-manifest.json")
        manifest = json::dump(json::Json{{"version", version_}, {"files", files_}});
    }
    if (handler) return handler(req, res);
    if (!manifest.empty()) return res.set_content(manifest, "application/json");
    res.status = 404;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  json::Json files_ = json::Json::array();
  int version_ = 1;
};

// The events a test's code emitted.
class RecordingEvents final : public platform::EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<json::Json> payloads(std::string_view event = "model-download") const {
    std::lock_guard lock(mutex_);
    std::vector<json::Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

}  // namespace hx::test
