#pragma once
// The row-reading rule shared by every table's row reader:
//   1. columns are read one at a time in declaration order, each looked up
//      under prefix + name;
//   2. a column the row lacks, or a NULL, is absent (no error by itself);
//   3. a value that cannot be decoded ends the read at once with the decode
//      error ("Query Error: ..." naming the column);
//   4. when every column is absent: "Type Error: A null value was encountered
//      while decoding All fields of nested model are null";
//   5. else when a required column is absent: "Type Error: Missing value for
//      column 'x'", x the first absent required column, without the prefix.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/sqlite/connection.h"

namespace hx::storage {

enum class Need { Required, Optional };

class ColumnReader {
 public:
  ColumnReader(const sql::Row& row, std::string_view prefix) : row_(row), prefix_(prefix) {}

  Result<std::optional<std::string>> text(std::string_view column, Need need);
  Result<std::optional<std::int32_t>> i32(std::string_view column, Need need);
  Result<std::optional<std::int64_t>> i64(std::string_view column, Need need);
  Result<std::optional<double>> f64(std::string_view column, Need need);
  Result<std::optional<json::Json>> json(std::string_view column, Need need);

  // Steps 4 and 5, after every column has been read.
  Status finish() const;

 private:
  std::string key(std::string_view column) const;
  template <class T>
  void note(std::string_view column, const std::optional<T>& v, Need need) {
    if (v) {
      any_present_ = true;
    } else if (need == Need::Required && first_missing_.empty()) {
      first_missing_ = std::string(column);
    }
  }

  const sql::Row& row_;
  std::string_view prefix_;
  bool any_present_ = false;
  std::string first_missing_;
};

}  // namespace hx::storage
