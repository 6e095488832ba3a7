#include "trovel/data/folders.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/utf8.h"
#include "platform/known_folders.h"

namespace hx::trovel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProjectIdLength = 128;

bool project_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool control_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// The first character of a UTF-8 name that no file name should hold though
// it shows nothing: a C1 control (U+0080–U+009F) or an invisible format
// character (Unicode's category Cf: the marks and overrides of the direction
// text is shown in, "clip\u202e4pm.exe" showing as "clipexe.mp4"; the
// zero-width space, joiners and byte-order mark; the line and paragraph
// separators are refused alike); 0 when there is none. Bytes that are no
// valid UTF-8 are left to the other checks.
char32_t hidden_control(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0x80) continue;  // ASCII (its controls are refused elsewhere) or not UTF-8
    const auto type = static_cast<UCharCategory>(u_charType(c));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
      return static_cast<char32_t>(c);
  }
  return 0;
}

}  // namespace

Result<fs::path> projects_root() {
  auto documents = platform::documents_dir();
  if (!documents || documents->empty()) return fail("Cannot resolve Documents directory: unknown path");
  return *documents / "Halvex" / "projects";
}

Status check_project_id(std::string_view project_id) {
  bool valid = !project_id.empty() && project_id.size() <= kMaxProjectIdLength;
  for (char c : project_id) valid = valid && project_id_char(c);
  if (!valid) return fail(fmt::format("Invalid project id: {}", project_id));
  return ok();
}

Result<fs::path> project_dir(std::string_view project_id) {
  HX_TRY_STATUS(check_project_id(project_id));
  auto root = HX_TRY(projects_root());
  return root / std::string(project_id);
}

Result<fs::path> project_data_dir(std::string_view project_id) {
  auto folder = HX_TRY(project_dir(project_id));
  return folder / "data";
}

Status check_file_name(std::string_view file_name) {
  if (file_name.empty()) return fail("Export file name is empty.");
  const bool refused = file_name.find("..") != std::string_view::npos ||
                       file_name.find_first_of("/\\") != std::string_view::npos || file_name == "." ||
                       (file_name.size() >= 2 && ascii_letter(file_name[0]) && file_name[1] == ':');
  bool control = false;
  for (char c : file_name) control = control || control_char(c);
  if (refused || control) return fail(fmt::format("Invalid export file name: {}", file_name));
  // Not repeated in the text: shown, the character would turn it around too.
  if (const char32_t hidden = hidden_control(file_name))
    return fail(fmt::format("Invalid export file name: it contains the invisible control character U+{:04X}.",
                            static_cast<std::uint32_t>(hidden)));
  return ok();
}

Result<fs::path> export_file_path(std::string_view project_id, std::string_view file_name) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto data = HX_TRY(project_data_dir(project_id));
  return data / "exports" / std::string(file_name);
}

Result<fs::path> project_data_file_path(std::string_view project_id, std::string_view file_name) {
  HX_TRY_STATUS(check_file_name(file_name));
  auto data = HX_TRY(project_data_dir(project_id));
  return data / std::string(file_name);
}

bool export_file_is_present(std::string_view project_id, std::string_view file_name) {
  auto path = export_file_path(project_id, file_name);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(io_error_text(ec));
  return ok();
}

std::string io_error_text(const std::error_code& ec) { return os_error_text(ec); }

std::string io_error_text(int errno_value) { return os_error_text(errno_value); }

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

}  // namespace hx::trovel
