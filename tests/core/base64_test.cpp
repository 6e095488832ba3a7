// Base64 text of byte strings, and the size it takes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/base64.h"

namespace hx {
namespace {

TEST(Base64, StandardPaddedText) {
  struct Case {
    std::string bytes, want;
  };
  // The last row passes its length, 6, because a std::string made from the bare literal would stop
  // at the zero byte and hold only 3 bytes.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(base64_encode({p, c.bytes.size()}), c.want);
    // The size counts the padding: 4 bytes need two groups, so 8 characters.
    EXPECT_EQ(base64_encoded_size(c.bytes.size()), c.want.size());
  }
}

}  // namespace
}  // namespace hx
