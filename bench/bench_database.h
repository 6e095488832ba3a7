#pragma once
// The skeleton of a database benchmark: a temporary folder of its own (HOME
// and the application data folder inside it), the database file opened as
// the console program opens it (schema and migrations), filled, measured,
// and the folder removed at the end whatever happened. `measure` gets the
// database and its file, for sides run as processes of their own.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "storage/database.h"

namespace hx::bench {

// Runs `measure` over a database that `fill` filled first; answers the
// program's exit status (1 when the folder, the opening or the filling
// failed, else what `measure` answers).
inline int with_filled_database(
    const char* name, const std::function<Status(const storage::Database&)>& fill,
    const std::function<int(const storage::Database&, const std::filesystem::path&)>& measure) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  int rc = 1;
  {
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::filesystem::path file = dir / "trovel.sqlite3";
    auto db = storage::init_database_at(file);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
    } else if (auto filled = fill(*db); !filled) {
      std::fprintf(stderr, "fill: %s\n", filled.error().text.c_str());
    } else {
      rc = measure(*db, file);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace hx::bench
