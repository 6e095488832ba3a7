/*
 * Puts a manifest beside a video already present in a project's data folder and reports where the
 * folder and both files are. stage_studio_import checks its arguments, opens the folder, looks for
 * the video, then parses, extends and writes the manifest, so a refusal at an earlier step leaves
 * an existing manifest as it was. The paths in its result are the ones set in an object manifest,
 * and staged_studio_import_to_json turns that result into the answer.
 */
#include "trovel/data/studio_import.h"

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/regular_file.h"
#include "core/whole_file.h"
#include "platform/known_folders.h"
#include "trovel/data/files.h"
#include "trovel/data/folder_handles.h"
#include "trovel/data/folders.h"

namespace hx::trovel {
namespace fs = std::filesystem;

namespace {

// The folder earlier versions staged into; nothing uses it any more.
void remove_obsolete_staging_folder() {
  auto documents = platform::documents_dir();
  if (!documents) return;
  const fs::path obsolete = *documents / "Halvex" / "studio-import";
  std::error_code ec;
  // The error_code overloads report through `ec` instead of throwing, so a failed removal cannot
  // spoil a finished stage.
  if (fs::is_directory(obsolete, ec)) fs::remove_all(obsolete, ec);
}

}  // namespace

Result<StagedStudioImport> stage_studio_import(std::string_view project_id, std::string_view manifest_file_name,
                                               std::string_view video_file_name, std::string_view manifest_contents) {
  HX_TRY_STATUS(check_project_id(project_id));
  HX_TRY_STATUS(check_file_name(manifest_file_name));
  HX_TRY_STATUS(check_file_name(video_file_name));
  if (manifest_file_name == video_file_name)
    return fail(fmt::format("Studio import manifest cannot replace the video: {}", manifest_file_name));

  auto data = HX_TRY(project_data_dir(project_id));
  // The video is looked at and the manifest written through the folder's
  // descriptor; the answer names both by the folder's own path.
  auto folder = HX_TRY(open_project_folder(project_id, ProjectFolder::data, MissingFolder::create));

  const fs::path video = data / std::string(video_file_name);
  // Opening the video only proves that a regular file is there; its contents are not read here.
  if (auto checked = open_regular_file_at(folder.get(), std::string(video_file_name), O_RDONLY); !checked) {
    // A folder bearing the video's name counts as a missing video; other errors keep their own
    // text.
    if (checked.error().is(ErrorKind::not_found) || checked.error().text.starts_with("Is a directory"))
      return fail(fmt::format("Missing {} in project data. Finish clip processing first.", video_file_name));
    return fail(checked.error());
  }

  const fs::path manifest = data / std::string(manifest_file_name);
  StagedStudioImport staged{path_text(data), path_text(manifest), path_text(video)};

  // A free-form document: a key given twice keeps its last value.
  auto value = json::parse(manifest_contents, json::ParseOptions{.reject_duplicate_keys = false});
  if (!value) return fail(value.error().context("Invalid studio import JSON: "));
  // Assignment replaces a key the manifest already has, so a `videoAbsolutePath` sent in it gives
  // way to the path built here.
  if (value->is_object()) {
    (*value)["projectDataDir"] = staged.project_data_dir;
    (*value)["manifestAbsolutePath"] = staged.manifest_absolute_path;
    (*value)["videoAbsolutePath"] = staged.video_absolute_path;
  }
  const std::string text = json::pretty(*value);
  // `folder` has to stay open up to here, because the target path goes through its descriptor.
  HX_TRY_STATUS(write_whole_file(fs::path(descriptor_path(folder.get())) / std::string(manifest_file_name), text));

  remove_obsolete_staging_folder();
  return staged;
}

json::Ordered staged_studio_import_to_json(const StagedStudioImport& staged) {
  return json::Ordered{{"projectDataDir", staged.project_data_dir},
                       {"manifestAbsolutePath", staged.manifest_absolute_path},
                       {"videoAbsolutePath", staged.video_absolute_path}};
}

}  // namespace hx::trovel
