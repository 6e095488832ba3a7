/*
 * Turns JSON text into documents and documents into typed values, with every refusal worded as an
 * invalid_input error. Text runs through nlohmann's SAX reader into StrictBuilder, which assembles
 * the tree and stops at the first fault; parse_impl then adds a position to syntax errors. The
 * `read` specialisations check type and range before converting, and Fields and ArgReader find
 * members by key. The message helpers in the middle are shared by all of these, so a change in
 * wording there shows in each.
 */
#include "core/json.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace hx::json {
namespace {

// Every reading fault is the input's.
std::unexpected<Error> refuse(std::string text) { return fail(ErrorKind::invalid_input, std::move(text)); }

// Builds a document from SAX events, refusing duplicate keys and nesting past
// the limit. nlohmann's own DOM parser would silently keep the last duplicate.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictBuilder(J& root, const ParseOptions& options) : root_(root), options_(options) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J(std::move(v))); }

  bool start_object(std::size_t) { return open(J::object()); }
  // Creates the member at once with a null value and remembers its slot, which the next value or
  // container event fills. With duplicates allowed, the slot is the existing member, so the later
  // value replaces the earlier one. Returning false ends the parse with `syntax_` still unset.
  bool key(string_t& k) {
    J& obj = *stack_.back();
    if (options_.reject_duplicate_keys && obj.contains(k)) {
      error_ = duplicate_field(k);
      return false;
    }
    key_ = &obj[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    syntax_ = true;
    std::string what = ex.what();
    // The reader's message holds "at line L, column C".
    if (auto at = what.find("at line "); at != std::string::npos) {
      std::sscanf(what.c_str() + at, "at line %zu, column %zu", &line_, &column_);
    }
    // The order of these tests matters: "unexpected end of input" also contains "expected end of
    // input", so the end of the text must be ruled out before trailing characters are looked for.
    if (last_token.empty() || what.find("unexpected end of input") != std::string::npos) {
      error_ = "EOF while parsing a value";
    } else if (what.find("expected end of input") != std::string::npos) {
      // The reader's control character message also says "invalid string", so that test has to
      // come before the one for escapes.
      error_ = "trailing characters";
    } else if (what.find("control character") != std::string::npos) {
      error_ = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (what.find("object key") != std::string::npos) {
      error_ = "key must be a string";
    } else if (what.find("invalid string") != std::string::npos) {
      error_ = "invalid escape";
    } else if (what.find("number") != std::string::npos) {
      error_ = "invalid number";
    } else {
      error_ = "expected value";
    }
    return false;
  }

  const std::string& error() const { return error_; }
  // Tells malformed text from a refused duplicate or depth; the line and column mean something
  // only when this is true.
  bool is_syntax() const { return syntax_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  // Stores a finished scalar where the document stands: as the root when no container is open, at
  // the end of an open array, or in the slot `key` prepared in an open object.
  bool put(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      *key_ = std::move(v);
    }
    return true;
  }

  // Places an empty container as `put` does a scalar, then makes it the current one. The stack
  // must hold the address of the stored copy, not of the argument, since later events fill it in
  // place.
  bool open(J&& container) {
    // The stack holds the containers already open, so a limit of 2 accepts [[1]] and refuses
    // [[[1]]] at the third bracket.
    if (static_cast<int>(stack_.size()) >= options_.max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(container));
      stack_.push_back(&top.back());
    } else {
      *key_ = std::move(container);
      stack_.push_back(key_);
    }
    return true;
  }

  J& root_;
  const ParseOptions& options_;
  // The open containers, outermost first. The pointers stay valid because a parent gains no
  // elements while a child is open, so its storage cannot move under them.
  std::vector<J*> stack_;
  // The slot of the latest key. It is used at once by the value that follows, before another
  // insertion into the same object could move it.
  J* key_ = nullptr;
  std::string error_;
  bool syntax_ = false;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// Line and column (1-based) of the byte at `offset`, counted the way the
// reader reports positions: the column is the number of characters read on
// the line up to and including that byte.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

template <class J>
Result<J> parse_impl(std::string_view text, const ParseOptions& options) {
  J root;
  StrictBuilder<J> builder(root, options);
  // The two flags make text after the document an error and refuse comments.
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  if (ok) return root;
  if (builder.is_syntax()) {
    if (builder.error() == "EOF while parsing a value") {
      auto [line, column] = position_of(text, text.size());
      return refuse(fmt::format("{} at line {} column {}", builder.error(), line, column));
    }
    return refuse(fmt::format("{} at line {} column {}", builder.error(), builder.line(), builder.column()));
  }
  // A duplicate key or too deep nesting is reported without a position.
  return refuse(builder.error());
}

// Non-finite values are spelled out here because nlohmann dumps them as null; finite ones keep its
// form, so 1.0 stays "1.0" and still reads as a float.
std::string format_float(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  std::string s = Json(v).dump();
  return s;
}

}  // namespace

Result<Json> parse(std::string_view text, ParseOptions options) { return parse_impl<Json>(text, options); }
Result<Ordered> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_impl<Ordered>(text, options);
}

// For all four writers, non-ASCII text stays as it is and invalid UTF-8 becomes the replacement
// character instead of throwing. An indent of -1 puts everything on one line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string pretty(const Ordered& value) { return value.dump(2, ' ', false, Ordered::error_handler_t::replace); }

namespace {

// What a value is, for the messages below.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    // Dumping the string again adds the quotes and escapes, so a line break inside it cannot split
    // the message.
    case Json::value_t::string: return fmt::format("string {}", Json(v.get_ref<const std::string&>()).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "unit";
  }
  return "unit";
}

}  // namespace

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
// One name gives "expected `a`", two give "expected `a` or `b`", three give "expected one of `a`,
// `b`, `c`".
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> accepted) {
  std::string names;
  std::size_t i = 0;
  for (std::string_view name : accepted) {
    if (i > 0) names += accepted.size() == 2 ? " or " : ", ";
    names += fmt::format("`{}`", name);
    ++i;
  }
  if (accepted.size() == 0) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}{}", key, accepted.size() > 2 ? "one of " : "", names);
}

namespace {

// Converts without wrapping or truncating: 300 read as u8 is an invalid value, while 1.0 is an
// invalid type, since floats are refused even when whole.
template <class I>
Result<I> read_integer(const Json& v, std::string_view name) {
  // Unsigned must be tested first: is_number_integer is true for unsigned values too, and one
  // above the int64 maximum would turn negative in the branch below.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return refuse(invalid_value(v, name));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // The sign is checked before the cast, which would turn -1 into the largest 64-bit value.
      if (i < 0) return refuse(invalid_value(v, name));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<I>::max()) return refuse(invalid_value(v, name));
    } else {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return refuse(invalid_value(v, name));
    }
    return static_cast<I>(i);
  }
  return refuse(invalid_type(v, name));
}

}  // namespace

template <>
Result<std::string> read<std::string>(const Json& v) {
  if (!v.is_string()) return refuse(invalid_type(v, "a string"));
  return v.get<std::string>();
}
template <>
Result<bool> read<bool>(const Json& v) {
  if (!v.is_boolean()) return refuse(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
template <>
Result<double> read<double>(const Json& v) {
  // Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
  if (!v.is_number()) return refuse(invalid_type(v, "f64"));
  return v.get<double>();
}
template <>
Result<float> read<float>(const Json& v) {
  if (!v.is_number()) return refuse(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}
template <>
Result<std::int64_t> read<std::int64_t>(const Json& v) {
  return read_integer<std::int64_t>(v, "i64");
}
template <>
Result<std::int32_t> read<std::int32_t>(const Json& v) {
  return read_integer<std::int32_t>(v, "i32");
}
template <>
Result<std::uint64_t> read<std::uint64_t>(const Json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
template <>
Result<std::uint32_t> read<std::uint32_t>(const Json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
template <>
Result<std::uint16_t> read<std::uint16_t>(const Json& v) {
  return read_integer<std::uint16_t>(v, "u16");
}
template <>
Result<std::uint8_t> read<std::uint8_t>(const Json& v) {
  return read_integer<std::uint8_t>(v, "u8");
}
template <>
Result<Json> read<Json>(const Json& v) {
  return v;
}
template <>
Result<std::vector<std::uint8_t>> read<std::vector<std::uint8_t>>(const Json& v) {
  if (!v.is_array()) return refuse(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  // Elements go through the u8 reader, so in [1, 256] the 256 is refused, with a message that
  // names the value but not its index.
  for (const auto& e : v) { out.push_back(HX_TRY(read<std::uint8_t>(e))); }
  return out;
}
template <>
Result<std::vector<std::string>> read<std::vector<std::string>>(const Json& v) {
  if (!v.is_array()) return refuse(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) { out.push_back(HX_TRY(read<std::string>(e))); }
  return out;
}
template <>
Result<std::optional<std::string>> read<std::optional<std::string>>(const Json& v) {
  // Null is a success holding an empty optional; a value of another type is still refused as by
  // the plain reader. The other optional readers follow the same rule.
  if (v.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(HX_TRY(read<std::string>(v)));
}
template <>
Result<std::optional<bool>> read<std::optional<bool>>(const Json& v) {
  if (v.is_null()) return std::optional<bool>{};
  return std::optional<bool>(HX_TRY(read<bool>(v)));
}
template <>
Result<std::optional<double>> read<std::optional<double>>(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  return std::optional<double>(HX_TRY(read<double>(v)));
}

// Takes the address of `value` rather than a copy, so the document must outlive the Fields.
Result<Fields> Fields::of(const Json& value, std::string_view expecting) {
  if (!value.is_object()) return refuse(invalid_type(value, expecting));
  return Fields(&value);
}

// Null means the key is absent; a key present with a JSON null gives a pointer to that null. The
// pointer leads into the document itself.
const Json* Fields::find(std::string_view key) const {
  auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  return &*it;
}

std::string ArgReader::invalid_args(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

// The key and command appear twice, once in the wrapper and once in the message: for key `id` of
// `open`, "invalid args `id` for command `open`: command open missing required key id".
std::string ArgReader::missing_key(std::string_view key) const {
  return invalid_args(key, fmt::format("command {} missing required key {}", command_, key));
}

// Has three outcomes: an error when there are no JSON arguments or they are not an object, a
// success holding a null pointer when the key is absent, and otherwise a pointer into the
// arguments. A caller must therefore test the pointer as well as the result. The unnamed flag has
// no effect.
Result<const Json*> ArgReader::lookup(std::string_view key, bool) const {
  if (!args_) {
    return refuse(invalid_args(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  if (!args_->is_object()) return refuse(invalid_args(key, invalid_type(*args_, "a map")));
  auto it = args_->find(key);
  if (it == args_->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

}  // namespace hx::json
