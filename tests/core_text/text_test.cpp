/*
 * Runs tables of inputs and expected results through the UTF-8 checks and the percent decoders,
 * and compares system error texts and kinds with fixed values. Where a function has a strict and a
 * forgiving form, one row states what both must give, which holds them to one reading of the
 * input.
 */
#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "core/percent.h"
#include "core/utf8.h"

namespace hx {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  // One mark stands for the longest start of a valid sequence: E2 82 gives one, while ED A0 80
  // gives three, since A0 cannot follow ED and neither A0 nor 80 can start a character.
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x8E\xAC clip", "\xF0\x9F\x8E\xAC clip", true},
      {"caf\xE9", "caf" + r, false},
      {"a\xE2\x82", "a" + r, false},               // truncated sequence: one replacement
      {"\xC0\xAF", r + r, false},                  // overlong form
      {"\xED\xA0\x80", r + r + r, false},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, false},  // past U+10FFFF
      {"x\xFFy", "x" + r + "y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
  }
}

TEST(Utf8, FirstFaultGivesPlaceAndLength) {
  // The length is how many bytes to step over, and 0 means that the input ended where more bytes
  // could still complete the sequence. In "ab\xE2\x82x" the fault is at 2 with length 2, because x
  // breaks the sequence off.
  struct Case {
    std::string in;
    bool found;
    std::size_t index, length;
  } cases[] = {
      {"caf\xC3\xA9", false, 0, 0}, {"\xFF", true, 0, 1},
      {"ab\xE2\x82x", true, 2, 2},  {"a\xE2\x82", true, 1, 0},  // ends inside the sequence
      {"\xE0\x80", true, 0, 1},                                 // overlong lead: only the first byte
  };
  for (const auto& c : cases) {
    const auto fault = utf8::first_fault(c.in);
    ASSERT_EQ(fault.has_value(), c.found) << c.in;
    if (!fault) continue;
    EXPECT_EQ(fault->index, c.index) << c.in;
    EXPECT_EQ(fault->length, c.length) << c.in;
  }
}

TEST(OsError, SystemMessageWithCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
  EXPECT_EQ(os_error(ENOENT).kind, ErrorKind::not_found);
  EXPECT_EQ(os_error(EACCES).kind, ErrorKind::io);
  EXPECT_EQ(os_error(EACCES).text, "Permission denied (os error 13)");
}

// The strict form refuses a broken escape; the lenient one keeps it as text.
TEST(Percent, DecodesEscapesStrictOrLenient) {
  // In "%%41" the first percent sign is not followed by two hex digits, so the strict form refuses
  // the whole text; the lenient one keeps that sign and goes on to decode %41, giving "%A".
  struct Case {
    std::string in;
    // Empty means refused, which is not the same as the empty text that empty input gives.
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},
      {"%41%62", "Ab", "Ab"},
      {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"a%4g", std::nullopt, "a%4g"},
      {"%%41", std::nullopt, "%A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.strict) << c.in;
    EXPECT_EQ(percent_decode_lenient(c.in), c.lenient) << c.in;
  }
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

}  // namespace
}  // namespace hx
