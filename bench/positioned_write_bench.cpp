// The two positioned writes (an export chunk and a project data chunk)
// against `dd bs=8M` writing the same bytes. Each side is a whole process
// that reads a 512 MiB source from the page cache in 8 MiB pieces and writes
// them to a new file: ours is this program, `--write KIND SOURCE DOCUMENTS`,
// routing the write command with each piece as a body still unread, as the
// window hands a page call's body over: the command, on the blocking-pool
// thread that runs it, reads the piece from the source's descriptor in
// 256 KiB reads into its thread's own buffer and writes each as it comes,
// as it reads the window's body stream. One chunk at a time, each awaited
// as the page awaits its calls;
// dd is `dd if=SOURCE of=FILE bs=8M`. The child's router holds the data
// commands' group alone and the bench links only the libraries that group
// uses: the program starts once and then streams every export, so loading
// the whole program's libraries in each run would be a cost the write never
// pays there. The commands, the router and the runtime they run on are the
// program's own. Both write into the page cache (each run starts from
// removed files) and each written file is compared with the source after
// its run. Seven pairs after a warm-up, the side going first alternating;
// prints ours / dd (CPU and wall), min / median / max, and ours' peak
// memory, which must stay within a few chunks of a process that writes
// nothing.
//
// What it showed: read on the window thread and written on a pool thread,
// each 8 MiB chunk was filled in one core's caches and fetched again by
// another (220 to 237 ms of CPU for 512 MiB, against 216 to 224 read and
// written on one thread, whole); streamed in 256 KiB pieces through one
// small buffer it costs about 9% less again. A new file's page cache given
// the 2 MiB folios a whole-chunk write asks for cost up to seconds in a
// virtual machine that hands free memory back to its host. Started with the
// whole program's libraries, each run paid 44 ms of CPU against 8 for a
// process writing nothing (dd: 1), which the program pays once a session.
//
//   positioned_write_bench [folder]     (default: the system's temporary folder)

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "commands/router.h"
#include "commands/table.h"
#include "commands/trovel/data_commands.h"
#include "core/chunk_buffers.h"
#include "core/pending_body.h"
#include "core/runtime.h"
#include "process_pairs.h"

namespace {

namespace fs = std::filesystem;
using namespace hx::bench;

constexpr std::uint64_t kChunk = 8ull << 20;
constexpr std::uint64_t kTotal = 512ull << 20;
const std::string kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kName = "clip-01.mp4";

// The child: every piece of `source` through the command named by `kind`.
int write_main(const std::string& kind, const char* source, const char* documents) {
  setenv("XDG_DOCUMENTS_DIR", documents, 1);
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 2;
  const std::string command = kind == "export" ? "write_trovel_export_file_bytes_at"
                                               : "write_trovel_project_data_bytes_at";
  struct stat st {};
  if (::fstat(in, &st) != 0) return 2;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  int status = 0;
  {
    hx::commands::CommandTable table;
    hx::commands::register_trovel_data_commands(table);
    hx::commands::Router router(std::move(table));
    for (std::uint64_t at = 0; at < size; at += kChunk) {
      // The announced length, as the window is told a body's; room for one
      // byte more, as the window asks for, to see the end.
      const std::size_t length = static_cast<std::size_t>(std::min(kChunk, size - at));
      hx::PendingBody unread(
          [in, left = length](std::span<std::uint8_t> into) mutable -> hx::Result<std::size_t> {
            const ssize_t n = ::read(in, into.data(), std::min(into.size(), left));
            if (n < 0) return hx::fail(hx::ErrorKind::io, std::strerror(errno));
            left -= static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
          },
          length + 1);
      hx::commands::RawBody body(std::move(unread), {{"x-trovel-project-id", kProject},
                                                     {"x-trovel-file-name", kName},
                                                     {"x-trovel-position", std::to_string(at)}});
      std::promise<hx::commands::Reply> answered;
      auto reply = answered.get_future();
      hx::commands::Invocation inv;
      inv.command = command;
      inv.body = std::move(body);
      inv.responder = hx::commands::Responder([&answered](hx::commands::Reply r) { answered.set_value(std::move(r)); });
      router.route(std::move(inv));
      if (auto result = reply.get(); !result) {
        std::fprintf(stderr, "chunk at %llu failed: %s\n", static_cast<unsigned long long>(at),
                     result.error().text.c_str());
        status = 1;
        break;
      }
    }
  }
  ::close(in);
  hx::Runtime::global().shutdown();
  return status;
}

// True when `a` holds exactly the bytes of `b`.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  const std::size_t size = fs::file_size(a);
  void* ma = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fa, 0);
  void* mb = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fb, 0);
  const bool same = ma != MAP_FAILED && mb != MAP_FAILED && std::memcmp(ma, mb, size) == 0;
  if (ma != MAP_FAILED) ::munmap(ma, size);
  if (mb != MAP_FAILED) ::munmap(mb, size);
  ::close(fa);
  ::close(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) return write_main(argv[2], argv[3], argv[4]);
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string templ = (base / "halvex-write-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir(templ);
  const fs::path source = dir / "source.bin";
  {
    // Varied bytes, no two chunks alike.
    std::vector<std::uint8_t> chunk(kChunk);
    std::FILE* out = std::fopen(source.c_str(), "wb");
    for (std::uint64_t at = 0; at < kTotal; at += kChunk) {
      for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(((at + i) * 2654435761u) >> 13);
      std::fwrite(chunk.data(), 1, chunk.size(), out);
    }
    std::fclose(out);
  }
  const fs::path documents = dir / "Documents";
  const fs::path data = documents / "Halvex/projects" / kProject / "data";
  const fs::path dd_file = dir / "dd.bin";
  std::printf(
      "positioned writes: %llu MiB in %llu MiB chunks, read from a file in the page cache, each side a whole process\n",
      static_cast<unsigned long long>(kTotal >> 20), static_cast<unsigned long long>(kChunk >> 20));
  long peak_kib = 0, idle_kib = 0;
  {
    // What the same process holds writing nothing (an empty source).
    const fs::path empty = dir / "empty.bin";
    std::FILE* e = std::fopen(empty.c_str(), "wb");
    std::fclose(e);
    const ProcessRun idle = run_process({self_program(), "--write", "export", empty.string(), documents.string()});
    idle_kib = idle.max_rss_kib;
    std::printf("  ours' start and exit, writing nothing: %.1f ms CPU, %.1f ms wall\n", idle.cpu_s * 1e3,
                idle.wall_s * 1e3);
  }
  for (const std::string kind : {"export", "data"}) {
    const fs::path written = kind == "export" ? data / "exports" / kName : data / kName;
    auto ours = [&] {
      std::error_code ec;
      fs::remove(written, ec);
      const ProcessRun run = run_process({self_program(), "--write", kind, source.string(), documents.string()});
      if (!same_bytes(written, source)) {
        std::fprintf(stderr, "the %s write did not leave the source's bytes\n", kind.c_str());
        std::exit(1);
      }
      peak_kib = std::max(peak_kib, run.max_rss_kib);
      return cost_of(run);
    };
    auto anchor = [&] {
      std::error_code ec;
      fs::remove(dd_file, ec);
      const ProcessRun run =
          run_process({"dd", "if=" + source.string(), "of=" + dd_file.string(), "bs=8M"}, false, false);
      if (!same_bytes(dd_file, source)) {
        std::fprintf(stderr, "dd did not copy the source's bytes\n");
        std::exit(1);
      }
      return cost_of(run);
    };
    const PairSeries s = alternate_pairs(7, ours, anchor);
    report_pairs(kind == "export" ? "export chunks (write_trovel_export_file_bytes_at), goal CPU <= 1.00"
                                  : "project data chunks (write_trovel_project_data_bytes_at), goal CPU <= 1.00",
                 "dd if=SOURCE of=FILE bs=8M (same bytes, same folder)", s);
  }
  std::printf("  ours' peak memory: %.1f MiB, %.1f MiB writing nothing (%.1f chunks above)\n", peak_kib / 1024.0,
              idle_kib / 1024.0, (peak_kib - idle_kib) * 1024.0 / static_cast<double>(kChunk));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
