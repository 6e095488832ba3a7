// Times a studio thumbnail pack of a 2-minute 720p video (made with the
// ffmpeg tool at the start) against the ffmpeg tool making the same pictures
// from the same file. Both sides are whole processes (the pack runs in a
// child of this program, `--pack FOLDER`) and do the same work: decode with
// FFmpeg's automatic thread count, take the first frame at or after each
// whole second, scale it straight to 213 x 120 RGB24 with the fast bilinear
// filter, convert RGB to full-range YCbCr 4:4:4 and write a baseline JPEG
// with the quality-70 quantisation tables and the standard Huffman tables.
// The pack has a picture for every whole second from 0 to the end, the last
// one past the last frame repeating the picture before it, so the tool clones
// its last scaled picture once. The tool gets the quality-70 tables as its
// matrices at -q:v 8, which it takes as they are (only its DC step is 8 where
// quality 70 has 10); its RGB to YCbCr step keeps the scaler's default flags,
// as the fast bilinear flag there costs colour accuracy (about 21 dB against
// the source picture instead of 31). One warm-up pair, then seven pairs, the
// side going first alternating; every pair checks that both made the same
// number of pictures, and the last pair's pictures of both sides are decoded
// and compared frame by frame (PSNR). Prints ours / ffmpeg (CPU and wall)
// pair by pair as min / median / max, the peak memory of both processes, and
// times resize_rgb from 1920 x 1080 to 640 x 640: a process of 200 resizes
// beside one that only fills the source, alternating (no outside anchor, the
// scaler is this program's own; the difference of the two is a resize's).

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <turbojpeg.h>

#include "process_pairs.h"

extern "C" {
#include <libavutil/log.h>
}

#include "core/json.h"
#include "infra/update/signature.h"
#include "video/ffmpeg/studio_thumbnails.h"
#include "video/image/resize.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a shell command line; true when it exits with 0.
bool run(const std::string& line) { return std::system(line.c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "halvex-thumbnails-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The example tables of the JPEG standard (ITU-T T.81 Annex K), row by row,
// scaled to quality 70 as libjpeg scales them: (entry * 60 + 50) / 100.
std::string quality70_matrix(bool chroma) {
  static constexpr std::array<int, 64> kLuma = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static constexpr std::array<int, 64> kChroma = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  std::string text;
  for (int v : chroma ? kChroma : kLuma) {
    if (!text.empty()) text += ',';
    text += std::to_string(std::clamp((v * 60 + 50) / 100, 1, 255));
  }
  return text;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

std::optional<Picture> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  Picture p;
  int subsampling = 0, colorspace = 0;
  std::optional<Picture> out;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &p.width, &p.height, &subsampling, &colorspace) == 0) {
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) == 0)
      out = std::move(p);
  }
  tjDestroy(tj);
  return out;
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PSNR in dB of two pictures of the same size; -1 when the sizes differ.
double psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.rgb.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The pictures of a pack file, in line order; empty when a line is unusable.
std::vector<Picture> pack_pictures(const fs::path& pack) {
  std::vector<Picture> out;
  std::ifstream in(pack);
  for (std::string line; std::getline(in, line);) {
    const auto value = hx::json::Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.contains("jpeg") || !value["jpeg"].is_string()) return {};
    auto bytes = hx::infra::update::decode_base64(value["jpeg"].get<std::string>());
    if (!bytes) return {};
    auto picture = decode_jpeg(*bytes);
    if (!picture) return {};
    out.push_back(std::move(*picture));
  }
  return out;
}

// Removes the packs, covers and cache markers an earlier round left.
void clear_packs(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("clip-thumbnails-") || name.starts_with("thumb-") || name.starts_with(".studio-thumbnails-"))
      fs::remove(entry.path());
  }
}

// The child: one pack of FOLDER/source.mp4; writes its count and pack file
// name to FOLDER/pack.txt.
int pack_main(const char* folder) {
  av_log_set_level(AV_LOG_QUIET);
  auto pack = hx::video::ffmpeg::generate_studio_thumbnails(folder, "source.mp4", true, nullptr, "bench");
  if (!pack) {
    std::fprintf(stderr, "pack failed: %s\n", pack.error().text.c_str());
    return 1;
  }
  std::FILE* out = std::fopen((fs::path(folder) / "pack.txt").c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "%llu %s\n", static_cast<unsigned long long>(pack->count), pack->pack_file_name.c_str());
  std::fclose(out);
  return 0;
}

}  // namespace

constexpr int kResizes = 200;

// `frames` resizes of one 1920 x 1080 source to 640 x 640.
int resize_main(int frames) {
  std::vector<std::uint8_t> src(1920 * 1080 * 3);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  std::vector<std::uint8_t> dst(640 * 640 * 3);
  int done = 0;
  for (int i = 0; i < frames; ++i) done += hx::video::resize_rgb(src, 1920, 1080, 640, 640, dst) ? 1 : 0;
  std::printf("resized=%d\n", done);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pack") return pack_main(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--resize") return resize_main(std::atoi(argv[2]));
  av_log_set_level(AV_LOG_QUIET);
  TempFolder dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  const fs::path video = data / "source.mp4";

  std::printf("making a 2-minute 1280x720 30 fps H.264 fixture...\n");
  auto start = Clock::now();
  if (!run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 120 "
           "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p " +
           quoted(video))) {
    std::fprintf(stderr, "ffmpeg could not make the fixture\n");
    return 1;
  }
  std::printf("fixture: %.1f MB in %.1f s\n", static_cast<double>(fs::file_size(video)) / 1e6, seconds_since(start));

  // Warm the file cache for both contenders.
  {
    std::ifstream in(video, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), buf.size())) {}
  }

  const fs::path cli_out = dir.path / "cli";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The pack's own output width for 1280 x 720 (height 120, single precision).
  const long width = std::lround(1280.0f / 720.0f * 120.0f);
  // The first frame at or after each whole second (1 ms slack, as the pack
  // takes it), scaled to RGB24; the last one cloned once; then RGB to YCbCr.
  const std::string filter =
      "select='isnan(prev_selected_t)+gte(floor(t+0.001)-floor(prev_selected_t+0.001),1)',scale=" +
      std::to_string(width) +
      ":120:flags=fast_bilinear,format=rgb24,tpad=stop_mode=clone:stop=1,scale=out_range=full,format=yuvj444p";
  const std::vector<std::string> tool_args = {"ffmpeg",
                                              "-hide_banner",
                                              "-loglevel",
                                              "error",
                                              "-y",
                                              "-threads",
                                              "0",
                                              "-i",
                                              video.string(),
                                              "-vf",
                                              filter,
                                              "-intra_matrix",
                                              quality70_matrix(false),
                                              "-chroma_intra_matrix",
                                              quality70_matrix(true),
                                              "-huffman",
                                              "default",
                                              "-q:v",
                                              "8",
                                              "-fps_mode",
                                              "passthrough",
                                              (cli_out / "%05d.jpg").string()};
  std::size_t cli_files = 0;
  unsigned long long pack_count = 0;
  std::string pack_file;
  long tool_peak = 0, pack_peak = 0;
  auto tool_side = [&] {
    std::error_code ec;
    fs::remove_all(cli_out, ec);
    fs::create_directories(cli_out);
    const hx::bench::ProcessRun tool = hx::bench::run_process(tool_args, false);
    cli_files = 0;
    for (auto it = fs::directory_iterator(cli_out); it != fs::directory_iterator(); ++it) ++cli_files;
    tool_peak = std::max(tool_peak, tool.max_rss_kib);
    return hx::bench::cost_of(tool);
  };
  auto pack_side = [&] {
    clear_packs(data);
    const hx::bench::ProcessRun pack = hx::bench::run_process({self, "--pack", data.string()}, false);
    std::ifstream answer(data / "pack.txt");
    if (!(answer >> pack_count >> pack_file)) {
      std::fprintf(stderr, "the pack failed\n");
      std::exit(1);
    }
    pack_peak = std::max(pack_peak, pack.max_rss_kib);
    return hx::bench::cost_of(pack);
  };
  // Each side, once the other has run too, is checked against it: the same
  // number of pictures (a count of 0 means that side has not run yet).
  auto same_count = [&](hx::bench::Cost cost) {
    if (pack_count != 0 && cli_files != 0 && pack_count != cli_files) {
      std::fprintf(stderr, "the pack has %llu pictures, the tool made %zu\n", pack_count, cli_files);
      std::exit(1);
    }
    return cost;
  };
  auto checked_tool = [&] { return same_count(tool_side()); };
  auto checked_pack = [&] { return same_count(pack_side()); };
  const hx::bench::PairSeries series = hx::bench::alternate_pairs(7, checked_pack, checked_tool);

  // The last round's pictures of both sides, decoded and compared in order.
  const std::vector<Picture> ours = pack_pictures(data / pack_file);
  if (ours.size() != cli_files) {
    std::fprintf(stderr, "the pack file holds %zu readable pictures of %zu\n", ours.size(), cli_files);
    return 1;
  }
  double worst = 99.0, total_db = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%05zu.jpg", i + 1);
    const auto theirs = decode_jpeg(file_bytes(cli_out / name));
    const double db = theirs ? psnr(ours[i], *theirs) : -1;
    if (db < 0) {
      std::fprintf(stderr, "picture %zu: the tool's JPEG is unreadable or of another size than %dx%d\n", i,
                   ours[i].width, ours[i].height);
      return 1;
    }
    worst = std::min(worst, db);
    total_db += db;
  }
  // Beside the pack's own picture the tool's picture of the next second must
  // be clearly farther off, or the comparison would not tell frames apart.
  const auto next = decode_jpeg(file_bytes(cli_out / "00002.jpg"));
  const double off_by_one = next ? psnr(ours[0], *next) : -1;
  if (worst < 28.0 || off_by_one >= worst - 3.0) {
    std::fprintf(stderr, "the pictures differ: lowest PSNR %.1f dB, against the next second %.1f dB\n", worst,
                 off_by_one);
    return 1;
  }
  std::printf("thumbnail pack: %llu thumbnails, the ffmpeg tool %zu JPEGs of the same seconds\n", pack_count,
              cli_files);
  std::printf("pictures of the two sides: PSNR lowest %.1f dB, mean %.1f dB (%ldx120 each)\n", worst,
              total_db / static_cast<double>(ours.size()), width);
  hx::bench::report_pairs("studio thumbnail pack of 2 min 720p",
                          "the ffmpeg tool making the same pictures (same frames, scaler, JPEG tables)", series);
  std::printf("peak memory: pack process %.1f MB, ffmpeg tool %.1f MB (goal: pack under 100 MB)\n", pack_peak / 1024.0,
              tool_peak / 1024.0);

  // resize_rgb, 1920 x 1080 to 640 x 640: a process of 200 resizes beside
  // one that only fills the source, so the difference is the resizes'.
  const auto resizes = [&](int frames) {
    return [&, frames] {
      const hx::bench::ProcessRun r = hx::bench::run_process({self, "--resize", std::to_string(frames)});
      hx::bench::require_same("resizes", hx::bench::value_after(r.out, "resized=") + 1, frames + 1.0);
      return hx::bench::cost_of(r);
    };
  };
  const hx::bench::PairSeries resized = hx::bench::alternate_pairs(5, resizes(kResizes), resizes(0));
  hx::bench::report_sides("resize_rgb 1920x1080 -> 640x640", "the resize is this program's own scaler, timed alone",
                          std::to_string(kResizes) + " resizes", "source only", resized);
  std::printf(
      "    CPU a resize (median difference): %.2f ms\n",
      (hx::bench::stats(resized.ours_cpu).median - hx::bench::stats(resized.anchor_cpu).median) * 1000.0 / kResizes);
  return 0;
}
