#include <string>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "core/utf8.h"

namespace hx {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x8E\xAC clip", "\xF0\x9F\x8E\xAC clip", true},
      {"caf\xE9", "caf" + r, false},
      {"a\xE2\x82", "a" + r, false},             // truncated sequence: one replacement
      {"\xC0\xAF", r + r, false},                 // overlong form
      {"\xED\xA0\x80", r + r + r, false},         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, false},  // past U+10FFFF
      {"x\xFFy", "x" + r + "y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
  }
}

TEST(OsError, SystemMessageWithCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace hx
