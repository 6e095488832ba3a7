/*
 * Checks a package against a minisign signature and holds the base64 coding this needs. Key and
 * signature arrive as base64 of a small text, so each is decoded twice: first the whole text, then
 * the lines inside it. Verification parses both, compares their key ids, checks the signature over
 * the package and then the second one over the trusted comment. Each step returns an error at
 * once, and success is reported after the last check alone.
 */
#include "infra/update/signature.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <openssl/evp.h>

namespace hx::infra::update {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a base64 character, or -1 for one outside the alphabet. "=" is outside
// too, so padding must be handled before the call.
int sextet(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The layout that key and signature lines share: 2 bytes of algorithm, 8 of key id, then the key
// or signature itself.
struct KeyLine {
  std::array<std::uint8_t, 2> algorithm;
  std::array<std::uint8_t, 8> key_id;
  std::vector<std::uint8_t> payload;
};

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the
// carriage return is dropped and a final line break adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A base64 line holding algorithm, key id and `payload_size` further bytes.
Result<KeyLine> read_key_line(std::string_view line, std::size_t payload_size, std::string_view what) {
  auto bytes = decode_base64(line);
  // The length must match exactly, 42 bytes for a public key and 74 for a signature, so the fixed
  // offsets below stay within the data.
  if (!bytes || bytes->size() != 10 + payload_size)
    return fail(std::string("Invalid encoding in minisign ") + std::string(what));
  KeyLine k;
  std::copy_n(bytes->begin(), 2, k.algorithm.begin());
  std::copy_n(bytes->begin() + 2, 8, k.key_id.begin());
  k.payload.assign(bytes->begin() + 10, bytes->end());
  return k;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool ed25519_verify(EVP_PKEY* key, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> message) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here and takes
  // the message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  // OpenSSL returns 0 or a negative number on failure, so the result must be compared with 1 and
  // not just tested for non-zero.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> digest(64);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
    return std::nullopt;
  return digest;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid symbol or length in base64 text");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      bool last_group = i + 4 == text.size();
      // Padding counts in the last two places of the final group. Anywhere else "=" falls through
      // to the checks below and is refused.
      if (c == '=' && last_group && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("Invalid symbol or length in base64 text");  // data after padding
      v[j] = sextet(c);
      if (v[j] < 0) return fail("Invalid symbol or length in base64 text");
    }
    // Four 6-bit values make 24 bits, read out as up to three bytes. "QQ==" gives 0x410000, hence
    // the single byte 0x41. "QR==" gives 0x411000, whose leftover bits are not zero, so it is
    // refused; this way a byte sequence has one accepted spelling.
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Bits below the last encoded byte must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return fail("Invalid symbol or length in base64 text");
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
  std::string out;
  // Every started group of three bytes takes four characters, so 1 byte needs 4 and 4 bytes need
  // 8.
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // A missing second or third byte is written as "=": one byte left over ends in "==", two end
    // in "=".
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature, std::string_view public_key) {
  // The public key.
  auto key_text = decode_base64(public_key);
  if (!key_text) return fail(key_text.error().context("The updater public key is not valid base64: "));
  auto key_lines = split_lines(std::string_view(reinterpret_cast<const char*>(key_text->data()), key_text->size()));
  // The key is on the second line; lines after it are ignored.
  if (key_lines.size() < 2 || !key_lines[0].starts_with("untrusted comment:"))
    return fail("Invalid encoding in minisign public key");
  auto key = HX_TRY(read_key_line(key_lines[1], 32, "public key"));
  // A key is marked "Ed" in either case. Whether the package was hashed first is told by the
  // signature's own mark.
  if (key.algorithm[0] != 'E' || key.algorithm[1] != 'd') return fail("Unsupported minisign public key algorithm");

  // The signature.
  auto sig_text = decode_base64(signature);
  if (!sig_text) return fail(sig_text.error().context("The update signature is not valid base64: "));
  auto lines = split_lines(std::string_view(reinterpret_cast<const char*>(sig_text->data()), sig_text->size()));
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The trailing space in the prefix is required, since exactly that many characters are cut off
  // before the comment is verified.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return fail("Invalid encoding in minisign signature");
  auto sig = HX_TRY(read_key_line(lines[1], 64, "signature"));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("Invalid encoding in minisign signature");
  bool prehashed;
  if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D') {
    prehashed = true;
  } else if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd') {
    prehashed = false;
  } else {
    return fail("Unsupported minisign signature algorithm");
  }
  // Comparing the ids first tells a wrong key apart from a changed package, which would otherwise
  // end in the same message.
  if (sig.key_id != key.key_id)
    return fail("The update signature was made with a different key than the updater public key");

  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.payload.data(), key.payload.size()),
               EVP_PKEY_free);
  if (!pkey) return fail("Invalid encoding in minisign public key");

  bool good;
  if (prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail("Could not compute the package digest");
    // In this mode the 64-byte digest is the signed message, not the package.
    good = ed25519_verify(pkey.get(), sig.payload, *digest);
  } else {
    good = ed25519_verify(pkey.get(), sig.payload, data);
  }
  if (!good) return fail("Signature verification failed: the package does not match its signature");

  std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 bytes of the first followed by the comment without its
  // prefix. This ties the comment to this one signature, so a comment taken from another signature
  // fails.
  std::vector<std::uint8_t> signed_comment(sig.payload.begin(), sig.payload.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(pkey.get(), *global, signed_comment))
    return fail("Signature verification failed: the trusted comment does not match its signature");
  return ok();
}

}  // namespace hx::infra::update
