#pragma once
// Version 5: imports the exports listed in the legacy per-project manifests
// under <app data>/com.halvex.app/projects/<project id>/{data,trovel-data}/exports/manifest.json.
// Each entry whose id is not stored yet goes through upsert_export; stored
// rows are never touched and the old folders are left as they are. A project
// whose manifest cannot be read or parsed, or whose import fails, gets one
// warn line and the others go on; only a projects folder that exists but
// cannot be listed fails the migration.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/migrator/legacy_manifest.h"

namespace hx::storage {

// <app data>/com.halvex.app/projects, or ./com.halvex.app/projects when the
// application data folder cannot be resolved.
std::filesystem::path legacy_projects_dir();
// The name-based (version 5) UUID of "<project id>:<clip index>:<format id>"
// in the namespace a3f2c8e1-4b5d-4e6f-9a0b-1c2d3e4f5a6b, lower-case hyphenated.
std::string legacy_export_id(std::string_view project_id, std::int32_t clip_index, std::string_view format_id);

}  // namespace hx::storage
