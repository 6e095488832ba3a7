#pragma once
// Package signatures in the minisign form.
//
// The public key is handed over as base64 of its text form:
//   untrusted comment: <text>
//   <base64 of "Ed", 8-byte key id, 32-byte Ed25519 public key>
// and a signature as base64 of the signature file's text:
//   untrusted comment: <text>
//   <base64 of "Ed" or "ED", 8-byte key id, 64-byte Ed25519 signature>
//   trusted comment: <text>
//   <base64 of the 64-byte Ed25519 signature of (signature bytes, trusted comment)>
// "Ed" signs the data itself, "ED" its BLAKE2b-512 digest. A package is
// accepted only when the key ids match and both signatures verify.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hx::infra::update {

// Strict base64 (standard alphabet, padding required); line breaks and other
// characters are refused.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> data);

// Verifies `data` against `signature` (base64 of the signature text) with
// `public_key` (base64 of the public key text).
Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature, std::string_view public_key);

}  // namespace hx::infra::update
