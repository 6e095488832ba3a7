/*
 * Drives the ffmpeg and ffprobe tools to build clip sources and to measure rendered files, and
 * reads packets and stream parameters in-process through libavformat. Sources are built once under
 * a name, kept on disk and reused by later calls and by other test processes. Most measuring
 * helpers let the tool write raw frames, samples or a statistics log into a temporary folder, then
 * parse that file, so their results do not depend on the folder afterwards. Depending on the
 * helper, a tool that fails shows up as a test failure, an empty result or a fallback number, so
 * callers check sizes before values.
 */
#include "render_media.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hx::test::render_media {
namespace fs = std::filesystem;

// The error log level keeps `log` down to what went wrong, -nostdin stops ffmpeg from reading the
// test runner's input, and -y overwrites without asking. `log` is replaced on success too.
bool ffmpeg(const std::vector<std::string>& args, std::string* log) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = run_command(argv);
  if (log) *log = r.output;
  return r.exit_code == 0;
}

namespace {

fs::path fixture_dir() { return fs::path(HALVEX_BINARY_DIR) / "test-fixtures" / "render_clip_v5"; }

// Sources and the grain that draw from a random seed get a fixed one, so
// every process that makes a fixture makes the same pictures.
std::string scene_source(int i, const SourceRecipe& s, const std::string& size) {
  // Neighbouring scenes come from different generators, which makes each join a hard cut. The
  // cycle repeats after four, so scene 4 uses testsrc2 like scene 0.
  switch (i % 4) {
    case 0: return fmt::format("testsrc2=s={}:r={}", size, s.rate);
    case 1: return fmt::format("mandelbrot=s={}:r={}:maxiter=48", size, s.rate);
    case 2: return fmt::format("sierpinski=s={}:r={}:type=triangle:jump=2:seed=7", size, s.rate);
    default: return fmt::format("testsrc=s={}:r={}", size, s.rate);
  }
}

// Builds a single filter graph: each scene is generated and trimmed, the scenes are joined, then
// grain, frame dropping and the final pixel format are applied to the whole.
bool make(const SourceRecipe& s, const fs::path& out, std::string& log) {
  const std::string size = fmt::format("{}x{}", s.width, s.height);
  std::string graph;
  for (int i = 0; i < s.scenes; ++i) {
    // The generators have no end of their own, so trim sets the length of the scene. Resetting the
    // timestamps and using one pixel format gives concat matching inputs.
    graph += fmt::format("{},trim=duration={},setpts=PTS-STARTPTS,format=yuv444p[s{}];", scene_source(i, s, size),
                         s.scene_sec, i);
  }
  for (int i = 0; i < s.scenes; ++i) graph += fmt::format("[s{}]", i);
  graph += fmt::format("concat=n={},noise=alls=12:allf=t:all_seed=7", s.scenes);
  // Drops frame n when n mod 5 is 2 or n mod 7 is 3. Of frames 0 to 10 this removes 2, 3, 7 and
  // 10, which leaves gaps of different lengths.
  if (s.vfr) graph += ",select='not(eq(mod(n\\,5)\\,2))*not(eq(mod(n\\,7)\\,3))'";
  graph += fmt::format(",format={},setsar={}[v]", s.pix_fmt, s.sar);
  const double seconds = s.scenes * s.scene_sec;
  std::vector<std::string> args = {"-filter_complex", graph};
  if (s.audio) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds)});
  }
  args.insert(args.end(), {"-map", "[v]"});
  // The pictures come from the filter graph and not from an input, so the sine tone is input 0.
  if (s.audio) args.insert(args.end(), {"-map", "0:a", "-c:a", "aac", "-ac", "2", "-b:a", "128k"});
  // Keeps the uneven gaps that select left; a constant-rate output would fill them with repeated
  // frames.
  if (s.vfr) args.insert(args.end(), {"-fps_mode", "vfr"});
  // One thread for the filters and the encoder: the same file on every run.
  args.insert(args.end(), {"-filter_threads", "1", "-filter_complex_threads", "1", "-threads", "1"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "26", "-g", "30", "-pix_fmt", s.pix_fmt,
                           "-t", fmt::format("{}", seconds)});
  // Rotation is a tag and not a change of pixels: the pictures are encoded to a side file first,
  // then a second pass copies the streams without encoding again.
  const fs::path plain = s.rotate ? fs::path(out.string() + ".plain.mp4") : out;
  args.push_back(plain.string());
  if (!ffmpeg(args, &log)) return false;
  if (s.rotate) {
    if (!ffmpeg(
            {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", fmt::format("rotate={}", s.rotate), out.string()},
            &log))
      return false;
    fs::remove(plain);
  }
  return true;
}

}  // namespace

namespace {

// Returns the file if it exists, without calling `make_into`; otherwise has it write to a working
// path. On failure it records a test failure and returns an empty path. The working name ends in
// the real extension because ffmpeg chooses the container from it.
template <class Make>
fs::path made_once(const std::string& name, const std::string& extension, Make&& make_into) {
  const fs::path dir = fixture_dir();
  const fs::path file = dir / (name + extension);
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return file;
  fs::create_directories(dir, ec);
  // Made under a name of this process and linked into place only when no
  // other process got there first, so processes running at the same time
  // never see a half-made file, and one that has opened the fixture never
  // finds another file under its name later.
  const fs::path work = dir / fmt::format("{}.making.{}{}", name, ::getpid(), extension);
  std::string log;
  if (!make_into(work, log)) {
    ADD_FAILURE() << "ffmpeg could not make " << name << ": " << log;
    return {};
  }
  (void)::link(work.c_str(), file.c_str());
  // After a successful link both names lead to the same file, so removing this one leaves the
  // fixture. If another process linked first, the link fails, its file stays, and this copy is
  // dropped.
  fs::remove(work, ec);
  return file;
}

}  // namespace

// Only `key` identifies the fixture. A recipe whose other fields change needs a new key, or the
// file already on disk is returned.
fs::path source(const SourceRecipe& recipe) {
  return made_once(recipe.key, ".mp4", [&](const fs::path& work, std::string& log) { return make(recipe, work, log); });
}

fs::path made_source(const std::string& name, const std::string& extension, const std::vector<std::string>& args) {
  return made_once(name, extension, [&](const fs::path& work, std::string& log) {
    std::vector<std::string> all = args;
    all.push_back(work.string());
    return ffmpeg(all, &log);
  });
}

// Text that does not start with a number, such as N/A, makes std::stod throw and gives 0.
double start_time(const fs::path& file) {
  const CommandResult r = run_command({"ffprobe", "-v", "quiet", "-probesize", "64M", "-show_entries",
                                       "format=start_time", "-of", "csv=p=0", file.string()});
  try {
    return std::stod(r.output);
  } catch (...) { return 0; }
}

// Reads packet times without decoding. Packets are stored in decoding order, which differs from
// display order when there are B-frames, so the times are sorted.
std::vector<double> frame_times(const fs::path& file) {
  const CommandResult r = run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "packet=pts_time", "-of", "csv=p=0", file.string()});
  std::vector<double> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "N/A") out.push_back(std::stod(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Folds runs of consecutive indices into one term each and adds the terms: {3, 4, 5, 9} gives a
// range 3 to 5 plus a range 9 to 9. The commas are escaped because a bare one would end the filter
// in a graph. An empty list gives an empty expression.
std::string select_expression(const std::vector<int>& frames) {
  std::string expr;
  for (std::size_t i = 0; i < frames.size();) {
    std::size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    if (!expr.empty()) expr += "+";
    expr += fmt::format("between(n\\,{}\\,{})", frames[i], frames[j]);
    i = j + 1;
  }
  return expr;
}

// Raw video has no headers, so `frame_bytes` alone decides where a picture ends. A 640x360 yuv420p
// picture takes 640 x 360 x 3 / 2 = 345600 bytes.
std::vector<std::vector<std::uint8_t>> raw_frames(const fs::path& file, const std::string& filter,
                                                  std::size_t frame_bytes) {
  TempDir dir;
  const fs::path raw = dir / "frames.raw";
  std::vector<std::vector<std::uint8_t>> out;
  std::string log;
  if (!ffmpeg({"-i", file.string(), "-vf", filter, "-fps_mode", "passthrough", "-f", "rawvideo", raw.string()}, &log)) {
    ADD_FAILURE() << log;
    return out;
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> frame(frame_bytes);
  // A short read at the end fails the condition, so an incomplete picture is not returned.
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size())))
    out.push_back(frame);
  return out;
}

// `source_frames` must be ascending and without repeats, since select passes a source frame at
// most once and in source order. The filter strings are pasted in as they are: `output_filter` and
// `source_filter` must end with a comma when not empty, `extra_filter` must begin with one. The
// comparison stops at the shorter side, so the result can have fewer values than `source_frames`.
std::vector<double> psnr_y(const fs::path& output, const fs::path& source, const std::vector<int>& source_frames,
                           const Crop& crop, int width, int height, const std::string& extra_filter,
                           const std::string& output_filter, const std::string& source_filter) {
  TempDir dir;
  const fs::path stats = dir / "psnr.log";
  // Both sides get the same clock (frame index), so frame n meets frame n.
  const std::string graph = fmt::format(
      "[0:v]{}format=yuv420p,settb=AVTB,setpts=N*40000[o];"
      "[1:v]{}select='{}',crop={}:{}:{}:{},scale={}:{}:flags=bicubic,format=yuv420p,setsar=1{},settb=AVTB,setpts=N*"
      "40000["
      "r];"
      "[o][r]psnr=stats_file={}:shortest=1",
      output_filter, source_filter, select_expression(source_frames), crop.width, crop.height, crop.x, crop.y, width,
      height, extra_filter, stats.string());
  std::string log;
  // The graph's frames are 1/25 s apart: the null output at that rate, so no
  // two of them round to one time on the rate the source would give it.
  if (!ffmpeg({"-i", output.string(), "-i", source.string(), "-filter_complex", graph, "-r", "25", "-f", "null", "-"},
              &log)) {
    ADD_FAILURE() << log;
    return {};
  }
  std::vector<double> out;
  std::ifstream in(stats);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("psnr_y:");
    // The value runs from behind the 7 characters of the label to the next space. For psnr_y:41.20
    // the space is 12 characters after `at`, so 12 - 7 = 5 characters are taken.
    if (at == std::string::npos) continue;
    const std::string v = line.substr(at + 7, line.find(' ', at) - at - 7);
    // Identical pictures have infinite PSNR; 99 keeps averages and minima finite.
    out.push_back(v == "inf" ? 99.0 : std::stod(v));
  }
  return out;
}

// `w` and `h` must be even, since each 4:2:0 chroma plane is counted as a quarter of the luma. A
// 16x8 region has 128 luma and 2 x 32 chroma bytes, 192 a frame. A failed ffmpeg run gives an
// empty result without a test failure.
std::vector<std::array<double, 3>> region_means(const fs::path& output, int x, int y, int w, int h) {
  TempDir dir;
  const fs::path raw = dir / "region.yuv";
  std::vector<std::array<double, 3>> out;
  if (!ffmpeg({"-i", output.string(), "-vf", fmt::format("crop={}:{}:{}:{}", w, h, x, y), "-fps_mode", "passthrough",
               "-pix_fmt", "yuv420p", "-f", "rawvideo", raw.string()}))
    return out;
  std::ifstream in(raw, std::ios::binary);
  const std::size_t luma = std::size_t(w) * h, chroma = luma / 4;
  std::vector<unsigned char> frame(luma + 2 * chroma);
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    std::array<double, 3> m{};
    for (std::size_t i = 0; i < luma; ++i) m[0] += frame[i];
    for (std::size_t i = 0; i < chroma; ++i) m[1] += frame[luma + i], m[2] += frame[luma + chroma + i];
    out.push_back({m[0] / luma, m[1] / chroma, m[2] / chroma});
  }
  return out;
}

// Decodes the whole stream to count, so the number is of pictures and not of packets. It is -1
// when ffprobe prints no number.
int decoded_frames(const fs::path& file) {
  const CommandResult r = run_command({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
  try {
    return std::stoi(r.output);
  } catch (...) { return -1; }
}

VideoStream read_stream(const fs::path& file) {
  VideoStream out;
  AVFormatContext* ic = nullptr;
  // A failed open frees the context itself; from here on every return has to close it.
  if (avformat_open_input(&ic, file.c_str(), nullptr, nullptr) < 0) return out;
  if (avformat_find_stream_info(ic, nullptr) < 0) {
    avformat_close_input(&ic);
    return out;
  }
  const int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int a = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // A missing stream has a negative index, which leaves its fields at their defaults and matches
  // no packet below.
  if (v >= 0) {
    out.width = ic->streams[v]->codecpar->width;
    out.height = ic->streams[v]->codecpar->height;
    out.profile = ic->streams[v]->codecpar->profile;
    out.level = ic->streams[v]->codecpar->level;
  }
  if (a >= 0) {
    out.has_audio = true;
    out.audio_bitrate = static_cast<int>(ic->streams[a]->codecpar->bit_rate);
    out.audio_rate = ic->streams[a]->codecpar->sample_rate;
    out.audio_codec = avcodec_get_name(ic->streams[a]->codecpar->codec_id);
  }
  AVPacket* p = av_packet_alloc();
  double end = 0;
  while (av_read_frame(ic, p) >= 0) {
    if (p->stream_index == v) {
      const double tb = av_q2d(ic->streams[v]->time_base);
      const std::int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      out.packets.push_back({t * tb, p->size, (p->flags & AV_PKT_FLAG_KEY) != 0});
      // The last packet read need not be the last one shown, so the end is the maximum over the
      // packets.
      end = std::max(end, (t + p->duration) * tb);
      // x264 writes its settings as text into the stream, so packets are searched until one has
      // it. The marker is 12 characters long and the text ends at a zero byte, or at the packet's
      // end without one.
      if (out.x264_settings.empty()) {
        const std::string_view bytes(reinterpret_cast<const char*>(p->data), static_cast<std::size_t>(p->size));
        const auto at = bytes.find(" - options: ");
        if (at != std::string_view::npos) {
          const auto stop = bytes.find('\0', at);
          out.x264_settings =
              std::string(bytes.substr(at + 12, stop == std::string_view::npos ? stop : stop - at - 12));
        }
      }
    }
    // Releases the packet's data before the next read; the settings were copied into a string
    // above.
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avformat_close_input(&ic);
  std::sort(out.packets.begin(), out.packets.end(),
            [](const VideoPacket& x, const VideoPacket& y) { return x.time < y.time; });
  // Three frames at 30 a second start at 0, 1/30 and 2/30 and end at 3/30, so the duration is 0.1
  // s and includes the last frame.
  if (!out.packets.empty()) out.duration = end - out.packets.front().time;
  return out;
}

// Words without an equals sign are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> x264_fields(const std::string& settings) {
  std::map<std::string, std::string> out;
  std::istringstream in(settings);
  for (std::string word; in >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// `rate` is set before decoding and is 0 when there is no audio stream. The pan filter picks
// channel 0 and does not mix the others in.
std::vector<float> decoded_audio(const fs::path& file, int& rate) {
  TempDir dir;
  const fs::path raw = dir / "audio.f32";
  rate = read_stream(file).audio_rate;
  std::vector<float> out;
  if (!ffmpeg({"-i", file.string(), "-map", "0:a:0", "-af", "pan=mono|c0=c0", "-f", "f32le", raw.string()})) return out;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Four bytes make one sample; a remainder of fewer is cut off.
  out.resize(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace hx::test::render_media
