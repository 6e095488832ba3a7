/*
 * Keeps the deep-link schemes and current links, and registers a scheme with the desktop for the
 * current user. Registration writes a handler entry whose Exec line passes the link as an
 * argument, then names that entry as the default in mimeapps.list. A program started that way has
 * its arguments checked by take_from_args, which records the link. The schemes are fixed at
 * construction, while the current links are guarded by the mutex.
 */
#include "platform/shell/deep_link.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/shell/url.h"

namespace hx::shell {
namespace fs = std::filesystem;

DeepLinkState::DeepLinkState(const json::Json* settings) {
  // An early return leaves schemes_ unset, so configured() is false; an empty "schemes" array
  // still counts as configured.
  if (!settings || !settings->is_object()) return;
  auto d = settings->find("desktop");
  if (d == settings->end() || !d->is_object()) return;
  auto s = d->find("schemes");
  if (s == d->end() || !s->is_array()) return;
  std::vector<std::string> schemes;
  for (const auto& v : *s)
    if (v.is_string()) schemes.push_back(v.get<std::string>());
  schemes_ = std::move(schemes);
}

const std::vector<std::string>& DeepLinkState::schemes() const {
  // The function returns a reference, so the empty list has to outlive the call.
  static const std::vector<std::string> none;
  return schemes_ ? *schemes_ : none;
}

std::optional<std::string> DeepLinkState::take_from_args(const std::vector<std::string>& args) {
  // Exactly two arguments: the program path and the link. A start with further options is not
  // treated as a deep link.
  if (!schemes_ || args.size() != 2) return std::nullopt;
  auto url = Url::parse(args[1]);
  if (!url) return std::nullopt;
  bool known = false;
  for (const auto& s : *schemes_)
    if (s == url->scheme) known = true;
  if (!known) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Stores the parsed form of the URL, not the raw argument, and drops earlier links.
  current_ = {url->href};
  return url->href;
}

std::vector<std::string> DeepLinkState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkState::set_current(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  current_ = std::move(urls);
}

std::string desktop_exec_quote(const std::string& arg) {
  // Inside double quotes the characters " ` $ \ are escaped with a backslash;
  // then, as for every string value of the file, each backslash is doubled,
  // and "%" is written "%%" so that it is not a field code.
  std::string quoted = "\"";
  for (char c : arg) {
    // The first pass puts one backslash before a special character and the second doubles it: a$b
    // becomes "a\\$b", and a single backslash ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

namespace {

// Writes a sibling ".tmp" file and renames it over the target, so a failed write leaves the old
// file intact. Being in the same directory keeps the rename within one file system.
Status write_text(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("cannot write {}", tmp.string()));
    out << text;
    // Flushing here brings buffered write errors to light before the rename; the enclosing block
    // then closes the file.
    if (!out.flush()) return fail(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  return ok();
}

// Sets key=value in the [Default Applications] group of a mimeapps.list text,
// keeping every other line as it was.
std::string with_default_application(const std::string& text, const std::string& key, const std::string& value) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string group = "[Default Applications]";
  std::ptrdiff_t group_at = -1;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == group) group_at = static_cast<std::ptrdiff_t>(i);
  const std::string entry = key + "=" + value;
  if (group_at < 0) {
    // Sets the new group apart with a blank line, unless the text is empty or already ends with
    // one.
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(group);
    lines.push_back(entry);
  } else {
    std::size_t i = static_cast<std::size_t>(group_at) + 1;
    bool replaced = false;
    // Stops at the next group header, because the same key may also stand in other groups, which
    // must stay unchanged. Repeated lines for the key within this group are all rewritten.
    for (; i < lines.size() && !(lines[i].starts_with("[")); ++i) {
      if (lines[i].starts_with(key + "=")) {
        lines[i] = entry;
        replaced = true;
      }
    }
    // A new entry goes directly below the header, which is sure to be inside the group.
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(group_at) + 1, entry);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Writes the handler file before mimeapps.list, so the list never names a file that was not
// written. A failure in the second step leaves the handler file in place. Repeating the call
// replaces the same file and entry.
Result<DesktopRegistration> register_desktop_scheme(const std::string& scheme, const std::string& app_name,
                                                    const fs::path& program) {
  auto data = platform::app_data_dir();
  if (!data) return fail(data.error().context(fmt::format("Failed to register the {} URL scheme: ", scheme)));
  auto home = platform::home_dir();
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config.
  fs::path config = config_env && *config_env && fs::path(config_env).is_absolute()
                        ? fs::path(config_env)
                        : (home ? *home / ".config" : fs::path());
  if (config.empty()) return fail(fmt::format("Failed to register the {} URL scheme: HOME is not set", scheme));

  DesktopRegistration reg;
  // Used both as the file's name and as the value in mimeapps.list; the two must agree for the
  // desktop to find the handler.
  const std::string file_name = scheme + "-url-handler.desktop";
  reg.desktop_file = *data / "applications" / file_name;
  reg.mimeapps = config / "mimeapps.list";
  std::error_code ec;
  fs::create_directories(reg.desktop_file.parent_path(), ec);
  if (ec)
    return fail(fmt::format("Failed to register the {} URL scheme: cannot create {}: {}", scheme,
                            reg.desktop_file.parent_path().string(), ec.message()));
  // %u stays outside the quoted program, where the launcher replaces it with one URL; that yields
  // the two arguments take_from_args expects.
  const std::string desktop = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      app_name, desktop_exec_quote(program.string()), scheme);
  if (auto s = write_text(reg.desktop_file, desktop); !s)
    return fail(s.error().context(fmt::format("Failed to register the {} URL scheme: ", scheme)));

  // The result is not checked here: without the directory, write_text cannot open its temporary
  // file and reports the failure.
  fs::create_directories(config, ec);
  std::string existing;
  {
    std::ifstream in(reg.mimeapps, std::ios::binary);
    // A list that does not exist yet counts as empty text, so the group is created.
    if (in) existing.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string updated = with_default_application(existing, "x-scheme-handler/" + scheme, file_name);
  if (auto s = write_text(reg.mimeapps, updated); !s)
    return fail(s.error().context(fmt::format("Failed to register the {} URL scheme: ", scheme)));
  return reg;
}

}  // namespace hx::shell
