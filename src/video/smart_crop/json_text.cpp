/*
 * Writes JSON text piece by piece through a TextOut. Floating values of both widths share one
 * formatter, which takes the shortest digits from to_chars and lays them out itself, and a
 * recursive walk over a JSON value hands its numbers, strings and keys to the same writers. Each
 * write's status is checked at once, so the first failure stops the output and leaves the earlier
 * pieces written.
 */
#include "video/smart_crop/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace hx::video {
namespace {

// Lays out the shortest digits of `value` (to_chars' scientific form
// "d.ddde±XX") by the plain/exponent rule with the given plain range.
template <class F>
std::string_view format_float(F value, int min_plain, int max_plain, char (&out)[40]) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return {out, 4};
  }
  std::size_t n = 0;
  // signbit, unlike a test for value < 0, also catches negative zero, which comes out as "-0.0".
  if (std::signbit(value)) out[n++] = '-';
  if (value == 0) {
    std::memcpy(out + n, "0.0", 3);
    return {out, n + 3};
  }
  char sci[40];
  // The overload follows F, so the float 0.1 yields the single digit 1; widened to double first,
  // it would yield 0.10000000149011612.
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  const char* end = res.ptr;
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  // Room enough, as the shortest form of a double has at most 17 significant digits.
  char digits[24];
  int count = 0;
  for (const char* p = sci; p < e; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // from_chars rejects a leading plus, so that sign is stepped over.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);  // takes the '-' itself

  // Writes without a bounds check. The 40 bytes suffice for the two ranges used: a double at
  // exponent -5 takes at most a sign, "0.", four zeros and 17 digits, 24 in all.
  auto put = [&](char c) { out[n++] = c; };
  if (exponent >= min_plain && exponent <= max_plain) {
    // All digits lie before the point: 1500 has digits 15 and exponent 3, so 3 - 2 + 1 = 2 zeros
    // follow, giving "1500.0".
    if (exponent >= count - 1) {
      for (int i = 0; i < count; ++i) put(digits[i]);
      for (int i = 0; i < exponent - count + 1; ++i) put('0');
      put('.');
      put('0');
    } else if (exponent >= 0) {
      // The point falls among the digits: 12.5 has digits 125 and exponent 1, so two digits
      // precede it.
      for (int i = 0; i <= exponent; ++i) put(digits[i]);
      put('.');
      for (int i = exponent + 1; i < count; ++i) put(digits[i]);
    } else {
      put('0');
      put('.');
      // 0.0025 has exponent -3, hence two zeros after the point before the digits 25.
      for (int i = 0; i < -exponent - 1; ++i) put('0');
      for (int i = 0; i < count; ++i) put(digits[i]);
    }
  } else {
    put(digits[0]);
    if (count > 1) {
      put('.');
      for (int i = 1; i < count; ++i) put(digits[i]);
    }
    put('e');
    put(exponent < 0 ? '-' : '+');
    // Written afresh as a plain integer, because to_chars pads the scientific exponent to two
    // digits: its "e-07" becomes "e-7".
    const auto r = std::to_chars(out + n, out + sizeof out, exponent < 0 ? -exponent : exponent);
    n = static_cast<std::size_t>(r.ptr - out);
  }
  // The view points into the caller's buffer and is valid only as long as that buffer.
  return {out, n};
}

// 64-bit rule: plain for decimal exponents -5 to 15.
std::string_view format_f64(double value, char (&buffer)[40]) { return format_float(value, -5, 15, buffer); }

// 32-bit rule: shortest at single precision, plain for exponents -6 to 12.
std::string_view format_f32(float value, char (&buffer)[40]) { return format_float(value, -6, 12, buffer); }

}  // namespace

std::string f64_text(double value) {
  char buffer[40];
  return std::string(format_f64(value, buffer));
}
std::string f32_text(float value) {
  char buffer[40];
  return std::string(format_f32(value, buffer));
}

Status write_f64(TextOut& out, double value) {
  char buffer[40];
  return out.write(format_f64(value, buffer));
}
Status write_f32(TextOut& out, float value) {
  char buffer[40];
  return out.write(format_f32(value, buffer));
}
Status write_u64(TextOut& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion fits.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return out.write({buffer, static_cast<std::size_t>(r.ptr - buffer)});
}

Status write_string(TextOut& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  HX_TRY_STATUS(out.write("\""));
  std::size_t run = 0;  // start of the bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the 0x20
    // test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the unchanged bytes before the escape, then starts the next run after it: a"b is
    // written as a, the escaped quote, and b.
    if (i > run) HX_TRY_STATUS(out.write(text.substr(run, i - run)));
    run = i + 1;
    switch (c) {
      case '"': HX_TRY_STATUS(out.write("\\\"")); break;
      case '\\': HX_TRY_STATUS(out.write("\\\\")); break;
      case '\b': HX_TRY_STATUS(out.write("\\b")); break;
      case '\t': HX_TRY_STATUS(out.write("\\t")); break;
      case '\n': HX_TRY_STATUS(out.write("\\n")); break;
      case '\f': HX_TRY_STATUS(out.write("\\f")); break;
      case '\r': HX_TRY_STATUS(out.write("\\r")); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        HX_TRY_STATUS(out.write({esc, 6}));
      }
    }
  }
  if (text.size() > run) HX_TRY_STATUS(out.write(text.substr(run)));
  return out.write("\"");
}

namespace {

Status write_json(TextOut& out, const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null:
    case json::Json::value_t::discarded: return out.write("null");
    case json::Json::value_t::boolean: return out.write(value.get<bool>() ? "true" : "false");
    case json::Json::value_t::number_unsigned: return write_u64(out, value.get<std::uint64_t>());
    case json::Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // Non-negative signed values share the unsigned path; only negative ones are converted here.
      if (v >= 0) return write_u64(out, static_cast<std::uint64_t>(v));
      char buffer[24];
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
      return out.write({buffer, static_cast<std::size_t>(r.ptr - buffer)});
    }
    case json::Json::value_t::number_float: return write_f64(out, value.get<double>());
    case json::Json::value_t::string: return write_string(out, value.get_ref<const std::string&>());
    case json::Json::value_t::array: {
      HX_TRY_STATUS(out.write("["));
      bool first = true;
      for (const auto& item : value) {
        if (!first) HX_TRY_STATUS(out.write(","));
        first = false;
        HX_TRY_STATUS(write_json(out, item));
      }
      return out.write("]");
    }
    case json::Json::value_t::object: {
      HX_TRY_STATUS(out.write("{"));
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) HX_TRY_STATUS(out.write(","));
        first = false;
        HX_TRY_STATUS(write_string(out, key));
        HX_TRY_STATUS(out.write(":"));
        HX_TRY_STATUS(write_json(out, item));
      }
      return out.write("}");
    }
    // Binary values have no JSON form and become null.
    case json::Json::value_t::binary: return out.write("null");
  }
  return out.write("null");
}

}  // namespace

std::string json_text(const json::Json& value) {
  std::string text;
  StringOut out(text);
  // Writing into a string cannot fail.
  must(write_json(out, value));
  return text;
}

}  // namespace hx::video
