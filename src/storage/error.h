#pragma once
// Database errors. Every failure of the database layer is an hx::Error whose
// text begins with its kind, so a command that fails with it shows the kind:
//   "Connection Error: "  opening a connection or obtaining one from the pool
//   "Query Error: "       preparing, running or reading a statement (SQLite's
//                         message, or a column value that cannot be decoded)
//   "Custom Error: "      failures the storage code makes itself
//   "Type Error: "        row readers and change sets ("Missing value for
//                         column 'x'", "Value type mismatch", ...)

#include <string>
#include <string_view>

#include "core/result.h"

namespace hx::storage {

Error connection_error(std::string_view detail);
Error query_error(std::string_view detail);
Error custom_error(std::string_view detail);
Error type_error(std::string_view detail);

// The reader's text for a row whose columns are all absent, and the type
// error every query operation makes of it.
inline constexpr std::string_view kAllFieldsNull = "All fields of nested model are null";
Error null_model_error();

}  // namespace hx::storage
