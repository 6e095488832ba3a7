// Load on the local HTTP server over loopback with wrk: `tools/call
// list_projects` through one MCP session on a database of 200 projects with
// 2,000-word transcripts, and two studio-import routes, each held against
// Debian's nginx answering the same bytes. The server is an exec'd process of
// its own (this program, `--serve FOLDER`: the database made there, the
// server started on port 0, its port written to standard output, serving
// until standard input ends), and so is nginx (one worker, sendfile, its
// default keep-alive of 1,000 requests per connection, as the server has).
//
// The list_projects anchor is nginx serving the server's own answer body
// (taken once from the server) as a static file to the same wrk, so the
// anchor is the cost of answering those bytes over HTTP at all; the routes'
// anchor is nginx serving the health text and a 121-frame thumbnail pack
// file of the project data folder from the same folder. Each row is one warm-
// up pair and five pairs of `seconds` of wrk at 16 connections (default 3),
// the side going first alternating; every answer's status and body are
// compared with the expected bytes inside wrk. A side's cost is its server
// process's CPU per 1,000 answers (from /proc) and its time per answer
// (1 / requests per second); ours / nginx is taken pair by pair. The
// list_projects rate at 1 connection is printed beside it.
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
#include "process_pairs.h"
#include "storage/database.h"
#include "trovel/data/folder_handles.h"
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

struct WrkRun {
  double rps = 0;
  long failed = 0;
  long requests = 0;
};

// Runs wrk (its report printed under `label` when given).
WrkRun run_wrk(const std::string& label, const std::string& args, int connections = 16) {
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
  long requests = 0;
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) requests = std::stol(m[1]);
  if (rps <= 0 || requests <= 0) failed += 1;
  return {rps, failed, requests};
}

// A wrk script that compares every answer with status 200 and the bytes of
// `expected`, and prints how many differed.
void write_checking_script(const fs::path& script, const fs::path& expected, const std::string& request = "") {
  std::ofstream(script) << request << "local f = assert(io.open(\"" << expected.string() << "\", \"rb\"))\n"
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

const char* const kListProjects =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}})";

// The server's process: makes the database, starts the server on port 0,
// writes the port to standard output, then serves until standard input ends.
int serve(const fs::path& dir) {
  const int port_fd = STDOUT_FILENO, stop_fd = STDIN_FILENO;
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

// One side of a pair: wrk at 16 connections on `args` against the server
// process `server`; its CPU per 1,000 answers and its time per answer.
// Exits the bench when an answer failed or differed.
bench::Cost wrk_side(pid_t server, const std::string& args, const char* what) {
  const double before = bench::process_cpu_seconds(server);
  const WrkRun run = run_wrk("", args, 16);
  const double after = bench::process_cpu_seconds(server);
  if (run.failed != 0 || before < 0 || after < 0) {
    std::fprintf(stderr, "%s: %ld answers failed or differed from the expected bytes\n", what, run.failed);
    std::exit(1);
  }
  return {(after - before) * 1000.0 / static_cast<double>(run.requests), 1000.0 / run.rps};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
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

  bench::Child server = bench::spawn_child({bench::self_program(), "--serve", dir.string()});
  std::uint16_t port = 0;
  if (server.pid < 0 || read(server.from, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
    std::cerr << "the server process did not start\n";
    return 1;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string session = initialize(url);
  const std::string post_request =
      "wrk.method = \"POST\"\n"
      "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"list_projects\",\"arguments\":{}}}'\n"
      "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
      "wrk.headers[\"Mcp-Session-Id\"] = \"" +
      session + "\"\n";

  // The server's answer body, once, for nginx to serve and both sides to be checked against.
  fs::create_directories(dir / "nginx/static");
  const fs::path answer = dir / "nginx/static/list_projects.json";
  if (std::system(fmt::format("curl -sS --fail --noproxy '*' -X POST -H 'Content-Type: application/json' "
                              "-H 'Accept: application/json, text/event-stream' -H 'Mcp-Session-Id: {}' --data '{}' "
                              "-o '{}' '{}'",
                              session, kListProjects, answer.string(), url)
                      .c_str()) != 0 ||
      fs::file_size(answer) < 1000) {
    std::cerr << "the server gave no list_projects answer\n";
    return 1;
  }
  write_checking_script(dir / "tools_call.lua", answer, post_request);
  write_checking_script(dir / "tools_static.lua", answer);

  const int nginx_port = bench::free_loopback_port();
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {0};\n  proxy_temp_path {0};\n"
      "  fastcgi_temp_path {0};\n  uwsgi_temp_path {0};\n  scgi_temp_path {0};\n  sendfile on;\n"
      "  server {{\n    listen 127.0.0.1:{1};\n"
      "    location = /studio-import/health {{ default_type text/plain; return 200 \"ok\"; }}\n"
      "    location /studio-import/{2}/ {{ alias {3}/; }}\n"
      "    location = /mcp {{ default_type application/json; alias {0}/static/list_projects.json; }}\n  }}\n}}\n",
      (dir / "nginx").string(), nginx_port, project, *data_dir);
  bench::Child nginx = bench::spawn_child({"nginx", "-p", (dir / "nginx").string(), "-e",
                                           (dir / "nginx/error.log").string(), "-c", (dir / "nginx.conf").string()});
  // nginx is up once it answers the health route.
  bool nginx_up = false;
  for (int i = 0; i < 100 && !nginx_up; ++i) {
    nginx_up = std::system(fmt::format("curl -sf --noproxy '*' -o /dev/null http://127.0.0.1:{}/studio-import/health",
                                       nginx_port)
                               .c_str()) == 0;
    if (!nginx_up) usleep(50'000);
  }
  if (!nginx_up) {
    std::cerr << "nginx did not start (is it installed?)\n";
    return 1;
  }

  std::printf("http load: wrk -t2 -c16 for %d s a side, every answer compared with the expected bytes\n", seconds);
  std::printf("  costs: server process CPU in ms per 1,000 answers; time per answer in ms (1 / requests per second)\n");
  {
    const std::string ours = fmt::format("-d{}s -s {} {}", seconds, (dir / "tools_call.lua").string(), url);
    const std::string theirs =
        fmt::format("-d{}s -s {} http://127.0.0.1:{}/mcp", seconds, (dir / "tools_static.lua").string(), nginx_port);
    const bench::PairSeries s = bench::alternate_pairs(
        5, [&] { return wrk_side(server.pid, ours, "list_projects"); },
        [&] { return wrk_side(nginx.pid, theirs, "nginx, list_projects body"); });
    bench::report_pairs(
        fmt::format("tools/call list_projects, 200 projects x 2,000 words ({} bytes an answer)", fs::file_size(answer)),
        "nginx serving the same answer body as a static file to the same wrk", s, "ms");
    const WrkRun single = run_wrk("", ours, 1);
    std::printf("    at 1 connection: %.0f requests/s\n", single.rps);
  }
  struct Route {
    std::string label, path;
    fs::path expected;
  };
  const std::vector<Route> routes = {
      {"GET /studio-import/health", "/studio-import/health", dir / "health.txt"},
      {"GET a 121-frame pack file", fmt::format("/studio-import/{}/{}", project, pack_name),
       fs::path(*data_dir) / pack_name},
  };
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const fs::path check = dir / fmt::format("route{}.lua", i);
    write_checking_script(check, routes[i].expected);
    auto args = [&](int at) {
      return fmt::format("-d{}s -s {} http://127.0.0.1:{}{}", seconds, check.string(), at, routes[i].path);
    };
    const bench::PairSeries s = bench::alternate_pairs(
        5, [&] { return wrk_side(server.pid, args(port), routes[i].label.c_str()); },
        [&] { return wrk_side(nginx.pid, args(nginx_port), routes[i].label.c_str()); });
    bench::report_pairs(routes[i].label, "nginx answering the same path with the same bytes", s, "ms");
  }
  ::kill(nginx.pid, SIGTERM);
  ::waitpid(nginx.pid, nullptr, 0);
  ::close(server.to);
  int status = 0;
  rusage usage{};
  wait4(server.pid, &status, 0, &usage);
  fmt::print("peak RSS of the server process: {} MiB\n", usage.ru_maxrss / 1024);
  fs::remove_all(dir);
  const bool served = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!served) std::cerr << "the server process failed (status " << status << ")\n";
  return served ? 0 : 1;
}
