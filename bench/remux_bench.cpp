// Stream-copy cut of a 60 s range from a 10-minute 1080p file: our
// remux_segment against the ffmpeg tool's `-ss … -to … -c copy -movflags
// +faststart` of the same range (ours writes faststart too).
//
// Both sides are whole exec'd processes, so each pays its own start and
// library loading: ours is this program, `--remux IN START END OUT`. Ours
// starts the cut at the first key frame at or after START, ffmpeg's input
// seek at the last one at or before its -ss, so the tool is given that key
// frame's time as its -ss. After every run the output's video and audio
// packets are counted (ffprobe) and the pair fails unless both cuts hold the
// same video packets and audio packets within one. One warm-up pair,
// seven pairs, the side going first alternating; ours / ffmpeg as min /
// median / max of CPU and wall time.
//
// The fixture is made at run time: 10 s of 1080p (x264 ultrafast, a key
// frame every 2 s, AAC audio) looped 60 times by stream copy.
//
//   remux_bench            (under `taskset -c …` to pin both sides)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "process_pairs.h"
#include "video/ffmpeg/frames.h"

namespace fs = std::filesystem;
using namespace hx::bench;

namespace {

struct Packets {
  long video = 0, audio = 0;
};

// The video and audio packets of `file`, as ffprobe counts them.
Packets packets_of(const std::string& file) {
  const std::string out = run_process({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                       "stream=codec_type,nb_read_packets", "-of", "csv=p=0", file})
                              .out;
  Packets p;
  std::size_t at = 0;
  for (std::size_t eol; (eol = out.find('\n', at)) != std::string::npos; at = eol + 1) {
    const std::string line = out.substr(at, eol - at);
    const long n = std::atol(line.c_str() + line.find(',') + 1);
    (line.starts_with("video") ? p.video : p.audio) = n;
  }
  return p;
}

// The time of the first video key frame at or after `start`, as ffprobe reads it.
std::string key_frame_from(const std::string& file, double start) {
  const std::string out =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals",
                   std::to_string(start - 1) + "%+6", "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", file})
          .out;
  std::size_t at = 0;
  for (std::size_t eol; (eol = out.find('\n', at)) != std::string::npos; at = eol + 1) {
    const std::string line = out.substr(at, eol - at);
    if (line.find(",K") != std::string::npos && std::atof(line.c_str()) >= start) return line.substr(0, line.find(','));
  }
  std::fprintf(stderr, "no key frame after %.1f s\n", start);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--remux") {
    auto r = hx::video::ffmpeg::remux_segment(argv[2], std::atof(argv[3]), std::atof(argv[4]), argv[5]);
    if (!r) std::fprintf(stderr, "remux failed: %s\n", r.error().text.c_str());
    return r ? 0 : 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("halvex-remux-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ten = (dir / "ten.mp4").string();
  const std::string source = (dir / "source.mp4").string();
  const std::string ours = (dir / "ours.mp4").string();
  const std::string tool = (dir / "tool.mp4").string();
  const std::vector<std::string> quiet = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  auto ffmpeg = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = quiet;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  (void)run_process(ffmpeg({"-f",   "lavfi",   "-i",       "testsrc2=size=1920x1080:rate=25:duration=10",
                            "-f",   "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000:duration=10",
                            "-c:v", "libx264", "-preset",  "ultrafast",
                            "-g",   "50",      "-pix_fmt", "yuv420p",
                            "-c:a", "aac",     "-b:a",     "128k",
                            ten}));
  (void)run_process(ffmpeg({"-stream_loop", "59", "-i", ten, "-c", "copy", source}));
  std::printf("remux: 60 s range of a 10-minute 1080p25 file (%.1f MB), stream copy with faststart\n",
              static_cast<double>(fs::file_size(source)) / 1e6);

  const std::string key = key_frame_from(source, 240);
  Packets ours_packets, tool_packets;
  auto check = [&] {
    if (ours_packets.video == 0 || tool_packets.video == 0) return;
    if (ours_packets.video != tool_packets.video || std::labs(ours_packets.audio - tool_packets.audio) > 1) {
      std::fprintf(stderr, "the cuts differ: ours has %ld video and %ld audio packets, ffmpeg's %ld and %ld\n",
                   ours_packets.video, ours_packets.audio, tool_packets.video, tool_packets.audio);
      std::exit(1);
    }
  };
  const PairSeries s = alternate_pairs(
      7,
      [&] {
        fs::remove(ours);
        const ProcessRun r = run_process({self_program(), "--remux", source, "240", "300", ours}, true, false);
        ours_packets = packets_of(ours);
        check();
        return cost_of(r);
      },
      [&] {
        fs::remove(tool);
        const ProcessRun r = run_process(
            ffmpeg({"-ss", key, "-to", "300", "-i", source, "-c", "copy", "-movflags", "+faststart", tool}));
        tool_packets = packets_of(tool);
        check();
        return cost_of(r);
      });
  report_pairs("remux_segment 240-300 s (goal CPU and wall <= 1.00)",
               "ffmpeg -ss " + key + " -to 300 -i SOURCE -c copy -movflags +faststart, the same packets", s);
  std::printf("    packets: ours %ld video, %ld audio; ffmpeg %ld, %ld; output ours %.1f MB, ffmpeg %.1f MB\n",
              ours_packets.video, ours_packets.audio, tool_packets.video, tool_packets.audio,
              static_cast<double>(fs::file_size(ours)) / 1e6, static_cast<double>(fs::file_size(tool)) / 1e6);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
