#pragma once
// Database errors. Every failure of the database layer is an hx::Error whose
// text begins with its kind, so a command that fails with it shows the kind:
//   "Connection Error: "  opening a connection or obtaining one from the pool
//   "Query Error: "       preparing, running or reading a statement (SQLite's
//                         message, or a column value that cannot be decoded)
//   "Custom Error: "      failures the storage code makes itself
//   "Type Error: "        row readers and change sets ("Missing value for
//                         column 'x'", "Value type mismatch", ...)
// Beside its text each error has a kind (busy while another connection holds
// the lock, ...), taken from SQLite's result code where there is one.

#include <string>
#include <string_view>

#include "core/result.h"

namespace hx::storage {

Error connection_error(std::string_view detail);
Error query_error(std::string_view detail);
Error custom_error(std::string_view detail);
Error type_error(std::string_view detail);
Error connection_error(ErrorKind kind, std::string_view detail);
Error query_error(ErrorKind kind, std::string_view detail);
// The same made from another error: the prefix (and `before`) in front of
// its text, its kind kept.
Error connection_error(const Error& cause);
Error query_error(const Error& cause, std::string_view before = {});
Error custom_error(const Error& cause, std::string_view before = {});

// The kind of a SQLite result code (primary or extended): busy for
// SQLITE_BUSY and SQLITE_LOCKED, io for failed reads, writes and opens,
// internal for the rest.
ErrorKind sqlite_error_kind(int code);

// The reader's text for a row whose columns are all absent, and the type
// error every query operation makes of it.
inline constexpr std::string_view kAllFieldsNull = "All fields of nested model are null";
Error null_model_error();

}  // namespace hx::storage
