/*
 * Builds the sample media that the tests share and reads media files back into plain structs for
 * checking. The first call of fixtures() in a process looks for a finished folder in the build
 * tree and, if there is none, has make_all fill a work folder through run_ffmpeg and renames it
 * into place. probe and top_level_boxes look at a file from two sides, the first through
 * libavformat and the second by walking its raw bytes. Neither depends on the fixtures, so they
 * serve for outputs of the code under test as well.
 */
#include "media_fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace hx::test::media {
namespace fs = std::filesystem;

// Returns void because ASSERT_EQ leaves the function with a plain return. The -nostdin flag keeps
// the tool from reading the test's input, and -y lets it overwrite without asking.
void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = run_command(argv);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

namespace {

const std::vector<std::string> kVideo = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The file names written here must match those in at(). For the first clip, -g and -keyint_min of
// 25 with scene cuts switched off put a key frame at exactly every 25th frame, which is once a
// second at 25 fps.
void make_all(const fs::path& dir) {
  const std::string d = dir.string() + "/";
  run_ffmpeg(cat(cat({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=30", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=22050:duration=30"},
                     kVideo),
                 {"-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "32k", "-shortest",
                  d + "av30.mp4"}));
  run_ffmpeg({"-f", "lavfi", "-i", "sine=sample_rate=22050:duration=5", "-c:a", "aac", "-b:a", "32k", d + "audio.m4a"});
  {
    // The inner block closes the stream, so the text is flushed to disk before ffmpeg reads it
    // below.
    std::ofstream srt(d + "subs.srt");
    srt << "1\n00:00:01,000 --> 00:00:02,000\nhello\n\n2\n00:00:03,000 --> 00:00:04,000\nworld\n";
  }
  // The -map order sets the stream order, putting the subtitles at index 1 between video and
  // audio, so code that drops them has to renumber the audio.
  run_ffmpeg(
      cat(cat({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=5", "-f", "lavfi", "-i",
               "sine=sample_rate=22050:duration=5", "-i", d + "subs.srt", "-map", "0:v", "-map", "2:s", "-map", "1:a"},
              kVideo),
          {"-g", "25", "-c:a", "aac", "-b:a", "32k", "-c:s", "srt", d + "subs.mkv"}));
  run_ffmpeg({"-i", d + "subs.srt", "-c:s", "srt", d + "subs_only.mkv"});
  // A -g of 1000 is more than the clip's 75 frames, so no regular key frame comes between the
  // forced ones. At a timescale of 25 a frame lasts one tick, and 1.04 s is tick 26.
  run_ffmpeg(cat(cat({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=3"}, kVideo),
                 {"-g", "1000", "-sc_threshold", "0", "-force_key_frames", "0,1.04", "-video_track_timescale", "25",
                  d + "tb25.mp4"}));
}

// The initialiser is positional, so this order must follow the members of Fixtures.
Fixtures at(const fs::path& dir) {
  return Fixtures{dir / "av30.mp4", dir / "audio.m4a", dir / "subs.mkv", dir / "subs_only.mkv", dir / "tb25.mp4"};
}

}  // namespace

const Fixtures& fixtures() {
  static const Fixtures made = [] {
    const fs::path dir = fs::path(HALVEX_BINARY_DIR) / "test-fixtures" / "video_remux_v1";
    std::error_code ec;
    // An existing folder is taken as it is. After a change to make_all, the new files appear only
    // once the old folder is removed or the folder name is changed here.
    if (!fs::is_directory(dir, ec)) {
      // Made beside the final folder and renamed into place, so test
      // processes running at the same time never see a half-made set.
      fs::create_directories(dir.parent_path());
      const fs::path work = dir.parent_path() / ("video_remux_v1.making." + std::to_string(::getpid()));
      fs::remove_all(work, ec);
      fs::create_directories(work);
      make_all(work);
      // The rename fails if another process has put its filled folder there first. This process
      // then drops its own copy and uses the other one.
      fs::rename(work, dir, ec);
      if (ec) fs::remove_all(work, ec);
    }
    return at(dir);
  }();
  return made;
}

std::vector<PacketInfo> MediaInfo::of_stream(int index) const {
  std::vector<PacketInfo> out;
  for (const auto& p : packets)
    if (p.stream == index) out.push_back(p);
  return out;
}

// On failure the result has opened false and no streams. avformat_open_input frees the context
// itself when it fails, so only the later exits have to close it.
MediaInfo probe(const fs::path& file) {
  MediaInfo info;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return info;
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    avformat_close_input(&ctx);
    return info;
  }
  info.opened = true;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* p = ctx->streams[i]->codecpar;
    StreamInfo s;
    s.type = p->codec_type;
    s.codec = p->codec_id;
    s.width = p->width;
    s.height = p->height;
    s.sample_rate = p->sample_rate;
    s.channels = p->ch_layout.nb_channels;
    s.extradata.assign(p->extradata, p->extradata + p->extradata_size);
    s.time_base = av_q2d(ctx->streams[i]->time_base);
    info.streams.push_back(std::move(s));
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    PacketInfo p;
    p.stream = pkt->stream_index;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    // Packets without a pts are placed by their dts. With a time base of 1/12800, a pts of 6400
    // becomes 0.5 s.
    const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    p.seconds = static_cast<double>(t) * info.streams[p.stream].time_base;
    info.packets.push_back(p);
    // Releases the packet's data before the next read fills the same AVPacket. The PacketInfo
    // keeps plain numbers, so it stays valid.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return info;
}

std::vector<std::string> top_level_boxes(const fs::path& file) {
  std::vector<std::string> boxes;
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto total = static_cast<std::uint64_t>(in.tellg());
  std::uint64_t at = 0;
  while (at + 8 <= total && boxes.size() < 64) {
    in.seekg(static_cast<std::streamoff>(at));
    unsigned char head[16] = {};
    // Fewer than 16 bytes may be left here. The zeroed buffer covers the gap, and the short read
    // does no harm later because fewer than 8 bytes can follow that box, which ends the loop.
    in.read(reinterpret_cast<char*>(head), 16);
    // A box starts with a 32-bit big-endian size that counts the header too, then its type. Size 1
    // means that the real size is in the 8 bytes after the type, and size 0 that the box runs to
    // the end of the file.
    std::uint64_t size = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
    } else if (size == 0) {
      size = total - at;
    }
    boxes.emplace_back(reinterpret_cast<char*>(head + 4), 4);
    // A size below 8 cannot even cover the header, so the walk stops after recording the type
    // instead of stepping into the middle of a box.
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

// Looks at the folder itself, not its subfolders. A folder that cannot be opened gives an empty
// list, and the order of the names is unspecified.
std::vector<std::string> names_containing(const fs::path& folder, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace hx::test::media
