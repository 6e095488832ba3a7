// The desktop program's start, from exec to its interactive home page, read
// from its own log: the program runs as built (build/<dir>/bin/halvex) under
// a virtual display of its own (Xvfb) with a session bus (dbus-daemon) and a
// temporary home, and this bench time-stamps every log line as it arrives.
// The milestones are the lines the program writes on its way: the first
// line, the database opened and the local HTTP server bound, the end of the
// setup step, the page's bootstrap, its first content, frontend_ready and the
// interactive route. At that last line the CPU used so far by the program
// and its web processes is read from /proc and the program is ended.
//
// The anchor is the same platform without the program: this bench itself,
// `--bare`, a GTK window holding a WebKitGTK web view that loads a one-line
// page, printing one line once the page has loaded; timed the same way, under
// the same display, bus and home. One warm-up pair (it also makes the home's
// database and caches), then seven pairs, the side going first alternating;
// prints ours / anchor (CPU of the process tree and wall time to the page)
// as min / median / max, and the median time of every milestone (goal: the
// interactive page within 1.5 s on a quiet machine).
//
//   startup_bench                (under `taskset -c …` to pin both sides)

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "loopback_port.h"
#include "process_pairs.h"

namespace fs = std::filesystem;
using namespace hx::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBareLoaded = "bare page loaded";
constexpr const char* kBarePage = "<!doctype html><title>bare</title><p>ready</p>";
constexpr const char* kInteractive = "interactive route committed";

// The milestones in the order the program reaches them, by a text of their line.
const std::vector<std::pair<std::string, std::string>> kMilestones = {
    {"first log line", ""},
    {"database open, HTTP server bound", "MCP HTTP listening"},
    {"setup step done", "touchpad pinch"},
    {"page bootstrap started", "frontend bootstrap started"},
    {"first content", "interface committed its first content"},
    {"frontend_ready", "frontend_ready received"},
    {"interactive home page", kInteractive},
};

int bare_main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::fprintf(stderr, "%s\n", kBareLoaded);
                     std::fflush(stderr);
                   }),
                   nullptr);
  // A web process that ends before the page is up gets the page again, as
  // the program's own crash hook does.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     webkit_web_view_load_html(v, kBarePage, "about:blank");
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBarePage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// The processes below `root` (its children, theirs, …), `root` included.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::size_t at = text.rfind(')');
      if (at == std::string::npos) continue;
      std::istringstream rest(text.substr(at + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(pid);
    }
    ::closedir(proc);
  }
  std::set<pid_t> tree{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p])
      if (tree.insert(c).second) todo.push_back(c);
  }
  return tree;
}

struct Start {
  double wall_s = 0;                 // to the last milestone
  double cpu_s = 0;                  // of the process tree by then
  std::map<std::string, double> at;  // milestone -> seconds after exec
};

// Starts `argv` with `env`, time-stamps its log lines until one holds `last`
// (60 s at most), then reads the CPU of its process tree and ends it.
Start start_once(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& last,
                 bool milestones) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) std::exit(1);
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    _exit(127);
  }
  ::setpgid(pid, pid);
  ::close(err[1]);
  Start s;
  std::string pending;
  bool done = false;
  const auto deadline = started + std::chrono::seconds(60);
  while (!done && Clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    const double now = std::chrono::duration<double>(Clock::now() - started).count();
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      const std::string line = pending.substr(0, eol);
      if (milestones)
        for (const auto& [name, text] : kMilestones)
          if (!s.at.count(name) && (text.empty() || line.find(text) != std::string::npos)) s.at[name] = now;
      if (line.find(last) != std::string::npos) {
        s.wall_s = now;
        done = true;
        break;
      }
    }
  }
  if (done)
    for (pid_t p : process_tree(pid)) s.cpu_s += std::max(0.0, process_cpu_seconds(p));
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    ::usleep(20'000);
    if (i == 49) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::kill(-pid, SIGKILL);  // web processes left behind
  ::close(err[0]);
  if (!done) {
    std::fprintf(stderr, "%s did not reach \"%s\" within 60 s\n", argv[0].c_str(), last.c_str());
    std::exit(1);
  }
  return s;
}

// A helper process whose first output line is kept (Xvfb's display number,
// dbus-daemon's address).
struct Helper {
  pid_t pid = -1;
  std::string line;
};

Helper start_helper(std::vector<std::string> argv, bool display_fd) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  Helper h;
  h.pid = ::fork();
  if (h.pid == 0) {
    ::close(out[0]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (display_fd) {
      ::dup2(out[1], 3);
      ::dup2(null, STDOUT_FILENO);
    } else {
      ::dup2(out[1], STDOUT_FILENO);
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    _exit(127);
  }
  ::close(out[1]);
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') h.line.push_back(c);
  ::close(out[0]);
  if (h.line.empty()) {
    std::fprintf(stderr, "%s did not start\n", argv[0].c_str());
    std::exit(1);
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--bare") == 0) return bare_main(argc, argv);
  const fs::path program = fs::path(self_program()).parent_path().parent_path() / "bin" / "halvex";
  if (!fs::exists(program)) {
    std::fprintf(stderr, "the program is not built at %s\n", program.c_str());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "halvex-startup-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home(tmpl);
  for (const char* d : {".config", ".local/share", ".cache", "Documents"}) fs::create_directories(home / d);

  const Helper display =
      start_helper({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, true);
  const std::vector<std::string> base_env = {"HOME=" + home.string(),
                                             "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                             "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                             "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                             "XDG_DOCUMENTS_DIR=" + (home / "Documents").string(),
                                             "DISPLAY=:" + display.line,
                                             "NO_AT_BRIDGE=1",
                                             "HALVEX_MCP_PORT=" + std::to_string(free_loopback_port())};
  std::vector<std::string> env = base_env;
  std::vector<std::string> bus_argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  const Helper bus = start_helper(bus_argv, false);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.line);

  std::map<std::string, std::vector<double>> at;
  bool warmed = false;  // the first start is the warm-up's
  const PairSeries s = alternate_pairs(
      7,
      [&] {
        const Start r = start_once({program.string()}, env, kInteractive, true);
        if (warmed)
          for (const auto& [name, t] : r.at) at[name].push_back(t);
        warmed = true;
        return Cost{r.cpu_s, r.wall_s};
      },
      [&] {
        const Start r = start_once({self_program(), "--bare"}, env, kBareLoaded, false);
        return Cost{r.cpu_s, r.wall_s};
      });
  std::printf("start of the desktop program to its interactive home page, under Xvfb with a session bus\n");
  report_pairs("exec to the interactive home page (goal wall <= 1.5 s on a quiet machine)",
               "a bare GTK window with a WebKitGTK view loading a one-line page, same display, bus and home", s);
  std::printf("    milestones of ours, seconds after exec (min / median / max):\n");
  for (const auto& [name, text] : kMilestones) {
    if (at[name].empty()) continue;
    print_spread(name.c_str(), at[name], " s");
  }
  ::kill(bus.pid, SIGTERM);
  ::kill(display.pid, SIGTERM);
  ::waitpid(bus.pid, nullptr, 0);
  ::waitpid(display.pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
