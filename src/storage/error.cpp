#include "storage/error.h"

namespace hx::storage {

namespace {
Error prefixed(std::string_view kind, std::string_view detail) {
  std::string text;
  text.reserve(kind.size() + detail.size());
  text.append(kind).append(detail);
  return Error(std::move(text));
}
}  // namespace

Error connection_error(std::string_view detail) { return prefixed("Connection Error: ", detail); }
Error query_error(std::string_view detail) { return prefixed("Query Error: ", detail); }
Error custom_error(std::string_view detail) { return prefixed("Custom Error: ", detail); }
Error type_error(std::string_view detail) { return prefixed("Type Error: ", detail); }

Error null_model_error() {
  return type_error(std::string("A null value was encountered while decoding ") + std::string(kAllFieldsNull));
}

}  // namespace hx::storage
