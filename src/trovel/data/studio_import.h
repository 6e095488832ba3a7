#pragma once
// Staging the hand-off of a clip to the web editor: the manifest the page
// built is written into the project's data folder beside the video it names,
// with the absolute paths of the folder, the manifest and the video added.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace hx::trovel {

struct StagedStudioImport {
  std::string project_data_dir;
  std::string manifest_absolute_path;
  std::string video_absolute_path;
};

// In order: the project id, the manifest name, then the video name are
// checked, and the two names must differ (the manifest would replace the
// video); the data folder is created; the video must be a regular file
// ("Missing <video> in project data. Finish clip processing first.");
// the manifest must be JSON ("Invalid studio import JSON: <reader's text>").
// An object manifest gets `projectDataDir`, `manifestAbsolutePath` and
// `videoAbsolutePath` set; any other value is written back unchanged. The
// text is written pretty-printed (two spaces, keys in ascending byte order,
// no final line break), replacing an earlier file. After a successful stage
// the obsolete folder <Documents>/Halvex/studio-import is removed, ignoring
// every failure of that removal.
Result<StagedStudioImport> stage_studio_import(std::string_view project_id, std::string_view manifest_file_name,
                                               std::string_view video_file_name, std::string_view manifest_contents);

// The answer's JSON object: projectDataDir, manifestAbsolutePath,
// videoAbsolutePath, in that order.
json::Ordered staged_studio_import_to_json(const StagedStudioImport& staged);

}  // namespace hx::trovel
