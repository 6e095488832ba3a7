/*
 * Supplies the updater tests with signatures made by OpenSSL and with a local HTTPS server.
 * SigningKey builds the minisign texts layer by layer, and both of its signatures go through
 * raw_sign. UpdateServer answers on its own thread while the test sets routes and reads the
 * requests seen, so one mutex guards both the handler map and the request list. config() joins the
 * two by giving an updater the server's address, its certificate and the public key.
 */
#include "infra_update/update_fixture.h"

#include <chrono>
#include <stdexcept>

#include <openssl/evp.h>

#include "infra/update/signature.h"

namespace hx::test {

using infra::update::encode_base64;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

SigningKey::SigningKey(std::uint64_t key_id) {
  // The id is stored lowest byte first: 0x1122334455667788 starts with 0x88 and ends with 0x11. It
  // is only a label, since the key pair is random, so two keys can carry the same id.
  for (int i = 0; i < 8; ++i) key_id_[i] = static_cast<std::uint8_t>(key_id >> (8 * i));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::public_key() const {
  std::uint8_t pk[32];
  size_t len = sizeof pk;
  EVP_PKEY_get_raw_public_key(key_, pk, &len);
  Bytes line = {'E', 'd'};
  line.insert(line.end(), key_id_, key_id_ + 8);
  line.insert(line.end(), pk, pk + 32);
  // The comment line is the same for every key; the real id travels in the key line, between "Ed"
  // and the 32 key bytes.
  std::string text = "untrusted comment: minisign public key: 0123456789ABCDEF\n" + encode_base64(line) + "\n";
  return encode_base64(to_bytes(text));
}

Bytes SigningKey::raw_sign(std::span<const std::uint8_t> message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t len = sig.size();
  // Ed25519 does its own hashing, so OpenSSL wants no digest here and takes the message in a
  // single call.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string SigningKey::sign(std::span<const std::uint8_t> data, bool prehashed, std::string trusted_comment) const {
  Bytes message(data.begin(), data.end());
  if (prehashed) {
    // A BLAKE2b-512 digest has 64 bytes. The message is a copy, so resizing it leaves the data to
    // be hashed untouched.
    message.resize(64);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), message.data(), &size, EVP_blake2b512(), nullptr);
  }
  Bytes sig = raw_sign(message);
  Bytes line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key_id_, key_id_ + 8);
  line.insert(line.end(), sig.begin(), sig.end());
  // The second signature covers the 64 bytes of the first one followed by the trusted comment,
  // which ties the comment to this package.
  Bytes global_message = sig;
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  Bytes global = raw_sign(global_message);
  std::string text = "untrusted comment: signature from minisign secret key\n" + encode_base64(line) +
                     "\ntrusted comment: " + trusted_comment + "\n" + encode_base64(global) + "\n";
  return encode_base64(to_bytes(text));
}

// The folder is declared before the two paths in the struct and so is made first, as the paths
// need it.
TlsFiles::TlsFiles() : cert(dir / "cert.pem"), key(dir / "key.pem") {
  // -nodes leaves the private key without a passphrase, so nothing prompts. The address is also
  // given as a subjectAltName, where TLS clients look for an IP address.
  auto r = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key.string(), "-out", cert.string()});
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.output);
}

UpdateServer::UpdateServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
  // Runs before routing, so requests that end in a 404 are recorded too, and a request is in the
  // list before its answer is made. Unhandled lets the normal routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    record(request);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A single catch-all route is registered before the server starts; later calls of on() change
  // only the map, under the lock.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // The handler is copied under the lock but runs outside it, so it may itself call on() or
    // seen() without a deadlock.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (auto it = handlers_.find(request.path); it != handlers_.end()) handler = it->second;
    }
    if (handler) {
      handler(request, response);
    } else {
      response.status = 404;
    }
  });
  // Binding before the thread starts means the port is known as soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("TLS server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs; wait for it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!server_->is_running()) throw std::runtime_error("TLS server did not start");
}

UpdateServer::~UpdateServer() {
  server_->stop();
  // The thread must be joined after stop(), because destroying a joinable std::thread ends the
  // program.
  thread_.join();
}

void UpdateServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void UpdateServer::record(const httplib::Request& request) {
  SeenRequest s;
  s.path = request.path;
  // When a query repeats a name, the last value wins.
  for (const auto& [k, v] : request.params) s.params[k] = v;
  s.headers = request.headers;
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(s));
}

std::vector<SeenRequest> UpdateServer::seen() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the test can walk it while the server goes on
  // recording.
  return seen_;
}

infra::update::UpdaterConfig UpdateServerTest::config() const {
  infra::update::UpdaterConfig c;
  // The placeholders stay unfilled here; the updater puts in its own values.
  c.endpoint =
      server_.base() + "/api/app-updates/check/{{target}}/{{arch}}/{{current_version}}?channel=stable&product=halvex";
  c.pubkey = key_.public_key();
  c.current_version = "26.11.1";
  c.arch = "x86_64";
  c.ca_file = tls_->cert.string();
  return c;
}

}  // namespace hx::test
