/*
 * Checks the strict base64 decoder and the package verification built on signature texts in the
 * minisign layout. The fixture's SigningKey makes fresh keys and signatures, and each test alters
 * one part to see which check rejects it. Both keys and signatures are base64 around a text whose
 * own lines hold base64 again, so altering a line means decoding and encoding the outer layer.
 */
#include <gtest/gtest.h>

#include "infra/update/signature.h"
#include "infra_update/update_fixture.h"

namespace hx::infra::update {
namespace {

using test::SigningKey;
using test::to_bytes;

TEST(Base64, IsStrict) {
  EXPECT_EQ(*decode_base64("aGFsdmV4"), to_bytes("halvex"));
  EXPECT_EQ(*decode_base64("aGFsdg=="), to_bytes("halv"));
  EXPECT_EQ(*decode_base64(""), to_bytes(""));
  EXPECT_EQ(encode_base64(to_bytes("halve")), "aGFsdmU=");
  // In order: a wrong length, missing padding, padding in the middle, a space, spare bits that are
  // not zero, data after the padding, and a newline. "aGFsdh==" differs from the valid "aGFsdg=="
  // only in a bit that belongs to no byte; accepting it would give one value two spellings.
  for (const char* bad : {"aGFsd", "aGFsdg=", "aGF=dmV4", "aGFs dmV4", "aGFsdh==", "aGFsdg==aGFs", "aGFs\ndmV4"})
    EXPECT_FALSE(decode_base64(bad).has_value()) << bad;
}

TEST(PackageSignature, VerifiesOnlyTheSignedBytesWithTheMatchingKey) {
  SigningKey key(0x1122334455667788);
  SigningKey other(0x0102030405060708);
  SigningKey same_id(0x1122334455667788);  // another key that claims the same id
  auto data = to_bytes("MZ a small installer");
  auto tampered = data;
  // One flipped bit turns the final "r" into "s", while the length stays the same.
  tampered.back() ^= 1;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string signature;
    std::string public_key;
    const char* error;  // null: verifies
  };
  const Case cases[] = {
      {"prehashed", data, key.sign(data, true), key.public_key(), nullptr},
      {"legacy", data, key.sign(data, false), key.public_key(), nullptr},
      {"empty package", {}, key.sign({}, true), key.public_key(), nullptr},
      {"tampered package", tampered, key.sign(data), key.public_key(),
       "Signature verification failed: the package does not match its signature"},
      {"other key", data, other.sign(data), key.public_key(),
       "The update signature was made with a different key than the updater public key"},
      {"other key, same id", data, same_id.sign(data), key.public_key(),
       "Signature verification failed: the package does not match its signature"},
      {"not base64", data, "not base64!", key.public_key(),
       "The update signature is not valid base64: Invalid symbol or length in base64 text"},
      {"not a signature", data, encode_base64(to_bytes("hello\nworld\n")), key.public_key(),
       "Invalid encoding in minisign signature"},
      {"bad public key", data, key.sign(data), "@@@@",
       "The updater public key is not valid base64: Invalid symbol or length in base64 text"},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(c.data, c.signature, c.public_key);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
}

TEST(PackageSignature, TrustedCommentIsCovered) {
  SigningKey key(42);
  auto data = to_bytes("PK package");
  auto signature = key.sign(data, true, "timestamp:1\tfile:a.zip");
  // Rewrite the trusted comment in the signature text; the package signature
  // itself still matches, the global one no longer does.
  auto text = *decode_base64(signature);
  std::string s(text.begin(), text.end());
  // Both names have 10 characters, so nothing but the comment's content changes.
  s.replace(s.find("file:a.zip"), 10, "file:b.zip");
  auto r = verify_signature(data, encode_base64(to_bytes(s)), key.public_key());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Signature verification failed: the trusted comment does not match its signature");
  // The key line has 2 + 8 + 32 = 42 bytes, 56 in base64. With the 57 bytes of the comment line
  // and a final newline the text has 114 bytes, which encode to 152 characters.
  EXPECT_EQ(key.public_key().size(), 152u);
}

}  // namespace
}  // namespace hx::infra::update
