/*
 * Builds the storage layer's errors by putting a category prefix before a text, and maps SQLite
 * result codes to an ErrorKind. Errors made from plain text go through one helper, while those
 * made from another Error add context to it.
 */
#include "storage/error.h"

#include <sqlite3.h>

namespace hx::storage {

namespace {
// Callers that give no kind get internal, so a busy failure has to be passed with its kind for
// retry code to recognise it.
Error prefixed(std::string_view prefix, std::string_view detail, ErrorKind kind = ErrorKind::internal) {
  std::string text;
  text.reserve(prefix.size() + detail.size());
  text.append(prefix).append(detail);
  return Error(kind, std::move(text));
}
}  // namespace

Error connection_error(std::string_view detail) { return prefixed("Connection Error: ", detail); }
Error query_error(std::string_view detail) { return prefixed("Query Error: ", detail); }
Error custom_error(std::string_view detail) { return prefixed("Custom Error: ", detail); }
Error type_error(std::string_view detail) { return prefixed("Type Error: ", detail); }
Error connection_error(ErrorKind kind, std::string_view detail) { return prefixed("Connection Error: ", detail, kind); }
Error query_error(ErrorKind kind, std::string_view detail) { return prefixed("Query Error: ", detail, kind); }
Error connection_error(const Error& cause) { return cause.context("Connection Error: "); }
Error query_error(const Error& cause, std::string_view before) {
  return cause.context(std::string("Query Error: ").append(before));
}
Error custom_error(const Error& cause, std::string_view before) {
  return cause.context(std::string("Custom Error: ").append(before));
}

ErrorKind sqlite_error_kind(int code) {
  // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xff is 5, SQLITE_BUSY.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::busy;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL: return ErrorKind::io;
    default: return ErrorKind::internal;
  }
}

Error null_model_error() {
  return type_error(std::string("A null value was encountered while decoding ") + std::string(kAllFieldsNull));
}

}  // namespace hx::storage
