#pragma once
// Real parts for the updater tests: an Ed25519 signing key in the minisign
// forms, a self-signed certificate for 127.0.0.1, and an HTTPS server on the
// loopback interface whose routes a test sets.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "infra/update/updater.h"
#include "support/test_support.h"

namespace hx::test {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view s);

// An Ed25519 key pair with a minisign key id.
class SigningKey {
 public:
  explicit SigningKey(std::uint64_t key_id);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Base64 of the public key text ("untrusted comment: …" and the key line).
  std::string public_key() const;
  // Base64 of the signature file text; `prehashed` signs the BLAKE2b-512
  // digest ("ED"), otherwise the data ("Ed").
  std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1764590400\tfile:halvex-setup.exe") const;

 private:
  Bytes raw_sign(std::span<const std::uint8_t> message) const;
  std::uint8_t key_id_[8];
  struct evp_pkey_st* key_ = nullptr;
};

// A self-signed certificate for 127.0.0.1 with its private key, made with
// the openssl program.
struct TlsFiles {
  TempDir dir;
  std::filesystem::path cert, key;
  TlsFiles();
};

// The requests the server saw.
struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> params;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
};

// An HTTPS server on 127.0.0.1 with a free port, running until destroyed.
class UpdateServer {
 public:
  explicit UpdateServer(const TlsFiles& tls);
  ~UpdateServer();

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Answers GET requests of exactly `path` with `handler` (replacing an
  // earlier one); other paths get 404.
  void on(const std::string& path, Handler handler);
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<SeenRequest> seen() const;

 private:
  void record(const httplib::Request& request);
  std::map<std::string, Handler> handlers_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A test suite with one certificate for all its tests, and per test a
// loopback update server and a signing key; config() points an updater at
// the server ("26.11.1" on x86_64, trusting the certificate and the key).
class UpdateServerTest : public ::testing::Test {
 protected:
  explicit UpdateServerTest(std::uint64_t key_id) : key_(key_id) {}

  static void SetUpTestSuite() { tls_ = new TlsFiles(); }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  infra::update::UpdaterConfig config() const;

  static inline TlsFiles* tls_ = nullptr;
  UpdateServer server_{*tls_};
  SigningKey key_;
};

}  // namespace hx::test
