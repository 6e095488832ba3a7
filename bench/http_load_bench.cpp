// Load on the local HTTP server over loopback with wrk: `tools/call
// list_projects` through one MCP session on a database of 200 projects with
// 2,000-word transcripts, at 1 and at 16 connections, and two studio-import
// routes (below). The server runs in a child process of its own (the database
// made there, the server started on port 0, its port sent back through a
// pipe), so wrk, this driver and the server never share a process. The 1-
// and 16-connection runs alternate for five rounds of `seconds` each
// (default 3); prints requests per second as min / median / max over the
// rounds, the ratio 16 : 1 per round (min / median / max), the count of
// failed answers and the server process's peak memory.
//
// The anchor is the console program answering the same calls: one curl
// process posting 200 `tools/call list_projects` over one kept-alive
// connection to the server, against `halvex-mcp` reading the same 200 calls
// (after its initialize) on standard input against the same database file.
// Both are whole processes doing the same tool work, their answers counted;
// five interleaved pairs, the ratio taken pair by pair.
//
// The studio-import routes are held against Debian's nginx, a process of its
// own on another loopback port (one worker, sendfile, its default keep-alive
// of 1,000 requests per connection, as the server has), answering the same
// two paths: the health route ("ok") and a 121-frame thumbnail pack file of
// the project data folder, which nginx serves from the same folder. The same
// wrk at 16 connections loads each side in turn for five rounds of `seconds`
// per route; every answer's status and body are compared with the expected
// bytes inside wrk, and the ratio (server / nginx requests per second) is
// taken pair by pair.
//
//   build/<dir>/bench/http_load_bench [seconds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback_port.h"
#include "mcp/http/mcp_http_server.h"
#include "storage/database.h"
#include "trovel/data/folders.h"

namespace fs = std::filesystem;
using namespace hx;

namespace {

std::size_t keep_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  if (line.size() > 15 && strncasecmp(line.c_str(), "mcp-session-id:", 15) == 0) {
    std::string value = line.substr(15);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    *static_cast<std::string*>(user) = value;
  }
  return size * count;
}
std::size_t drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::string initialize(const std::string& url) {
  std::string session;
  CURL* curl = curl_easy_init();
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &session);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return session;
}

// Runs wrk and prints its report; answers (requests/s, failed answers).
std::pair<double, long> run_wrk(const std::string& label, const std::string& args, int connections = 16) {
  std::string command = fmt::format("wrk -t{} -c{} {} 2>&1", std::min(connections, 2), connections, args);
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  if (!label.empty()) std::cout << "== " << label << "\n" << out << "\n";
  double rps = 0;
  long failed = 0;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) failed += std::stol(m[1]);
  if (std::regex_search(out, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) failed += std::stol(m[i]);
  }
  // Answers whose status or body differ from the expected ones (checking script).
  if (std::regex_search(out, m, std::regex(R"(mismatched answers: ([0-9]+))"))) failed += std::stol(m[1]);
  if (rps <= 0) failed += 1;
  return {rps, failed};
}

// A wrk script that compares every answer with status 200 and the bytes of
// `expected`, and prints how many differed.
void write_checking_script(const fs::path& script, const fs::path& expected) {
  std::ofstream(script) << "local f = assert(io.open(\"" << expected.string() << "\", \"rb\"))\n"
                        << "local expected = f:read(\"*a\")\nf:close()\n"
                        << "local threads = {}\n"
                        << "function setup(thread) table.insert(threads, thread) end\n"
                        << "function init(args) bad = 0 end\n"
                        << "function response(status, headers, body)\n"
                        << "  if status ~= 200 or body ~= expected then bad = bad + 1 end\nend\n"
                        << "function done(summary, latency, requests)\n"
                        << "  local n = 0\n  for _, t in ipairs(threads) do n = n + t:get(\"bad\") end\n"
                        << "  io.write(string.format(\"mismatched answers: %d\\n\", n))\nend\n";
}

// A thumbnail pack file of `frames` lines of about 6 KB of Base64 each.
void write_pack_file(const fs::path& path, int frames) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::ofstream out(path, std::ios::binary);
  std::uint32_t x = 12345;
  for (int i = 0; i < frames; ++i) {
    std::string jpeg(6000, 'A');
    for (char& c : jpeg) {
      x = x * 1664525u + 1013904223u;
      c = kAlphabet[x >> 26];
    }
    out << fmt::format(R"({{"t":{}.0,"jpeg":"{}"}})", i, jpeg) << "\n";
  }
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

constexpr int kAnchorCalls = 200;
const char* const kListProjects =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}})";

// Runs a shell command line; its wall seconds, or -1 unless it exits with 0.
double timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many answers with a result a file holds.
int results_in(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int n = 0;
  for (auto at = text.find("\"result\""); at != std::string::npos; at = text.find("\"result\"", at + 1)) ++n;
  return n;
}

// The server's process: makes the database, starts the server on port 0,
// writes the port to `port_fd`, then serves until `stop_fd` reaches its end.
int serve(const fs::path& dir, int port_fd, int stop_fd) {
  auto db = storage::open_database(dir / "trovel.sqlite3", {});
  if (!db) {
    std::cerr << db.error().text << "\n";
    return 1;
  }
  std::string words = "[";
  for (int w = 0; w < 2000; ++w) {
    words +=
        fmt::format(R"({}{{"text":"word{}","start":{:.2f},"end":{:.2f}}})", w ? "," : "", w, w * 0.4, w * 0.4 + 0.3);
  }
  words += "]";
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("{:032x}", i);
    (void)db->execute(
        "INSERT INTO local_projects (id, owner_id, name, description, project_type, payload_json, created_at, "
        "updated_at, trovel_owner_id) VALUES (?, 'halvex-local-workspace-v1', ?, NULL, 'trovel', '{}', ?, ?, NULL)",
        {storage::sql::text(id), storage::sql::text(fmt::format("Project {}", i)),
         storage::sql::text("2026-03-01T00:00:00+00:00"), storage::sql::text("2026-03-01T00:00:00+00:00")});
    (void)db->execute(
        "INSERT INTO local_records (namespace, record_key, project_id, payload_json, updated_at) VALUES "
        "('trovel-range-words', ?, ?, ?, '2026-03-01T00:00:00+00:00')",
        {storage::sql::text(id), storage::sql::text(id), storage::sql::text(words)});
  }
  auto handle = mcp::start_mcp_http_server(nullptr, *db, 0);
  if (!handle) {
    std::cerr << handle.error().text << "\n";
    return 1;
  }
  const std::uint16_t port = handle->port;
  if (write(port_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
  close(port_fd);
  char byte;
  while (read(stop_fd, &byte, 1) > 0) {}
  handle->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  char tmpl[] = "/tmp/halvex-http-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  // The studio-import routes read the project data folder below Documents.
  ::setenv("XDG_DOCUMENTS_DIR", (dir / "documents").c_str(), 1);
  const std::string project = "bench";
  auto data_dir = trovel::ensure_project_data_dir(project);
  if (!data_dir) {
    std::cerr << data_dir.error().text << "\n";
    return 1;
  }
  const std::string pack_name = "clip-thumbnails-0123456789abcdef0123456789abcdef.ndjson";
  write_pack_file(fs::path(*data_dir) / pack_name, 121);
  std::ofstream(dir / "health.txt") << "ok";

  int port_pipe[2], stop_pipe[2];
  if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
  const pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    _exit(serve(dir, port_pipe[1], stop_pipe[0]));
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  std::uint16_t port = 0;
  if (read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
    std::cerr << "the server process did not start\n";
    return 1;
  }
  close(port_pipe[0]);
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string session = initialize(url);
  const fs::path script = dir / "tools_call.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":"
                           "\"list_projects\",\"arguments\":{}}}'\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
                        << "wrk.headers[\"Mcp-Session-Id\"] = \"" << session << "\"\n";

  const std::string tools_args = fmt::format("-d{}s -s {} {}", seconds, script.string(), url);
  std::vector<double> one, sixteen, ratio;
  long tools_failed = 0;
  for (int round = 0; round < 5; ++round) {
    auto [rps1, failed1] = run_wrk("", tools_args, 1);
    auto [rps16, failed16] = run_wrk("", tools_args, 16);
    one.push_back(rps1);
    sixteen.push_back(rps16);
    ratio.push_back(rps1 > 0 ? rps16 / rps1 : 0);
    tools_failed += failed1 + failed16;
  }

  // The studio-import routes against nginx answering the same paths.
  const int nginx_port = bench::free_loopback_port();
  fs::create_directories(dir / "nginx");
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {0};\n  proxy_temp_path {0};\n"
      "  fastcgi_temp_path {0};\n  uwsgi_temp_path {0};\n  scgi_temp_path {0};\n  sendfile on;\n"
      "  server {{\n    listen 127.0.0.1:{1};\n"
      "    location = /studio-import/health {{ default_type text/plain; return 200 \"ok\"; }}\n"
      "    location /studio-import/{2}/ {{ alias {3}/; }}\n  }}\n}}\n",
      (dir / "nginx").string(), nginx_port, project, *data_dir);
  const pid_t nginx = fork();
  if (nginx == 0) {
    const std::string conf = (dir / "nginx.conf").string(), prefix = (dir / "nginx").string(),
                      log = (dir / "nginx/error.log").string();
    execlp("nginx", "nginx", "-p", prefix.c_str(), "-e", log.c_str(), "-c", conf.c_str(), nullptr);
    _exit(127);
  }
  struct Route {
    std::string label, path;
    fs::path expected;
    std::vector<double> ours, theirs, ratio;
    long failed = 0;
  };
  std::vector<Route> routes = {
      {"GET /studio-import/health", "/studio-import/health", dir / "health.txt"},
      {"GET a 121-frame pack file", fmt::format("/studio-import/{}/{}", project, pack_name),
       fs::path(*data_dir) / pack_name},
  };
  for (std::size_t i = 0; i < routes.size(); ++i)
    write_checking_script(dir / fmt::format("route{}.lua", i), routes[i].expected);
  auto route_args = [&](std::size_t i, int at) {
    return fmt::format("-d{}s -s {} http://127.0.0.1:{}{}", seconds, (dir / fmt::format("route{}.lua", i)).string(), at,
                       routes[i].path);
  };
  // nginx is up once it answers the health route.
  bool nginx_up = false;
  for (int i = 0; i < 100 && !nginx_up; ++i) {
    nginx_up = std::system(fmt::format("curl -sf --noproxy '*' -o /dev/null http://127.0.0.1:{}/studio-import/health",
                                       nginx_port)
                               .c_str()) == 0;
    if (!nginx_up) usleep(50'000);
  }
  if (!nginx_up) std::cerr << "nginx did not start (is it installed?)\n";
  for (int round = 0; round < 5 && nginx_up; ++round) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      auto [a, failed_a] = run_wrk("", route_args(i, port), 16);
      auto [b, failed_b] = run_wrk("", route_args(i, nginx_port), 16);
      routes[i].ours.push_back(a);
      routes[i].theirs.push_back(b);
      routes[i].ratio.push_back(b > 0 ? a / b : 0);
      routes[i].failed += failed_a + failed_b;
    }
  }
  if (nginx > 0) {
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
  }

  // The anchor: the same calls through the console program, one process each side.
  const fs::path calls_http = dir / "calls.curl", calls_stdio = dir / "calls.jsonl";
  {
    std::ofstream http(calls_http), stdio(calls_stdio);
    stdio << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
          << R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
          << "\n"
          << R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          << "\n";
    for (int i = 0; i < kAnchorCalls; ++i) {
      if (i) http << "next\n";
      http << "url = \"" << url << "\"\nrequest = \"POST\"\ndata = " << std::quoted(std::string(kListProjects))
           << "\nheader = \"Content-Type: application/json\"\n"
           << "header = \"Accept: application/json, text/event-stream\"\n"
           << "header = \"Mcp-Session-Id: " << session << "\"\n";
      stdio << kListProjects << "\n";
    }
  }
  const fs::path console = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "halvex-mcp";
  const std::string http_run =
      fmt::format("curl -sS --fail --noproxy '*' -K '{}' > '{}'", calls_http.string(), (dir / "http.out").string());
  const std::string stdio_run = fmt::format("HALVEX_DB_PATH='{}' '{}' < '{}' > '{}'", (dir / "trovel.sqlite3").string(),
                                            console.string(), calls_stdio.string(), (dir / "stdio.out").string());
  std::vector<double> http_s, stdio_s, anchor_ratio;
  bool anchor_ok = true;
  for (int round = 0; round < 5 && anchor_ok; ++round) {
    const double a = timed(http_run), b = timed(stdio_run);
    anchor_ok = a > 0 && b > 0 && results_in(dir / "http.out") == kAnchorCalls &&
                results_in(dir / "stdio.out") == kAnchorCalls + 1;
    http_s.push_back(a);
    stdio_s.push_back(b);
    anchor_ratio.push_back(b / a);
  }
  if (!anchor_ok) std::cerr << "the anchor runs failed or answered short\n";

  close(stop_pipe[1]);
  int status = 0;
  rusage usage{};
  wait4(server, &status, 0, &usage);
  const Spread a = spread(one), b = spread(sixteen), r = spread(ratio);
  fmt::print("tools/call list_projects, 200 projects x 2,000 words, 5 alternating rounds of {} s:\n", seconds);
  fmt::print("  1 connection:   {:.0f} / {:.0f} / {:.0f} requests/s (min / median / max)\n", a.min, a.median, a.max);
  fmt::print("  16 connections: {:.0f} / {:.0f} / {:.0f} requests/s\n", b.min, b.median, b.max);
  fmt::print("  ratio 16 : 1:   {:.2f} / {:.2f} / {:.2f}\n", r.min, r.median, r.max);
  if (anchor_ok) {
    const Spread h = spread(http_s), c = spread(stdio_s), q = spread(anchor_ratio);
    fmt::print("{} calls, one process each, 5 interleaved pairs (min / median / max):\n", kAnchorCalls);
    fmt::print("  curl over HTTP:          {:.2f} / {:.2f} / {:.2f} s\n", h.min, h.median, h.max);
    fmt::print("  halvex-mcp over stdio:   {:.2f} / {:.2f} / {:.2f} s\n", c.min, c.median, c.max);
    fmt::print("  speed ratio (stdio / HTTP time) per pair: {:.2f} / {:.2f} / {:.2f}\n", q.min, q.median, q.max);
  }
  fmt::print("tools/call list_projects: {} failed answers\n", tools_failed);
  long routes_failed = 0;
  if (nginx_up) {
    fmt::print("studio-import routes, wrk at 16 connections, 5 interleaved rounds of {} s (min / median / max):\n",
               seconds);
    for (const Route& route : routes) {
      const Spread o = spread(route.ours), n = spread(route.theirs), q = spread(route.ratio);
      fmt::print("  {}: server {:.0f} / {:.0f} / {:.0f}, nginx {:.0f} / {:.0f} / {:.0f} requests/s\n", route.label,
                 o.min, o.median, o.max, n.min, n.median, n.max);
      fmt::print("    ratio per pair (server / nginx): {:.2f} / {:.2f} / {:.2f}; {} answers differed or failed\n",
                 q.min, q.median, q.max, route.failed);
      routes_failed += route.failed;
    }
  }
  fmt::print("peak RSS of the server process: {} MiB\n", usage.ru_maxrss / 1024);
  fs::remove_all(dir);
  const bool served = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!served) std::cerr << "the server process failed (status " << status << ")\n";
  return served && anchor_ok && nginx_up && tools_failed == 0 && routes_failed == 0 ? 0 : 1;
}
