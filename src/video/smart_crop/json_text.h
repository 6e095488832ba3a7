#pragma once
// The analysis's own JSON text: numbers in the shortest form that reads back
// to the same value at the field's width, plain between fixed decimal
// exponents and in exponent notation outside them (3 is "3.0", 1e16 is
// "1e+16", 1e-7 is "1e-7"), non-finite values as null; strings with the
// short escapes and bytes from 0x80 up copied unchanged.
//
// Both the spool lines and the job-message payloads are written with it, so
// a value reads the same in both.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace hx::video {

// Where encoded text goes: a string, or a buffered file whose write can fail.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual Status write(std::string_view text) = 0;
};

class StringOut final : public TextOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  Status write(std::string_view text) override {
    out_.append(text);
    return ok();
  }

 private:
  std::string& out_;
};

std::string f64_text(double value);
std::string f32_text(float value);

Status write_f64(TextOut& out, double value);
Status write_f32(TextOut& out, float value);
Status write_u64(TextOut& out, std::uint64_t value);
Status write_string(TextOut& out, std::string_view text);

// A whole JSON value, compact, object members in the value's own order, every
// floating number by the 64-bit rule.
std::string json_text(const json::Json& value);

}  // namespace hx::video
