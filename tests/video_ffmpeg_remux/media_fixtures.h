#pragma once
// Small media files made with the ffmpeg tool, and a reader that reopens
// outputs to look at their streams, packets and top-level boxes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
}

namespace hx::test::media {

struct Fixtures {
  // 30 s, 160x90 at 25 fps, a key frame every second (video time base
  // 1/12800), then AAC audio at 22050 Hz.
  std::filesystem::path av30;
  // 5 s of AAC audio only.
  std::filesystem::path audio_only;
  // 5 s MKV: video, a SubRip subtitle stream, audio (in that order).
  std::filesystem::path with_subtitles;
  // An MKV holding only a subtitle stream.
  std::filesystem::path subtitles_only;
  // 3 s of video in time base 1/25, key frames at 0 and 1.04 s only.
  std::filesystem::path tb25;
};

// Made once and kept in the build folder, so that every test process shares them.
const Fixtures& fixtures();

// Runs the ffmpeg tool with the arguments; the test fails when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

struct PacketInfo {
  int stream = 0;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  bool key = false;
  double seconds = 0;  // pts (else dts) in seconds
};

struct StreamInfo {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0, sample_rate = 0, channels = 0;
  std::vector<std::uint8_t> extradata;
  double time_base = 0;
};

struct MediaInfo {
  bool opened = false;
  std::vector<StreamInfo> streams;
  std::vector<PacketInfo> packets;  // in reading order

  std::vector<PacketInfo> of_stream(int index) const;
};

MediaInfo probe(const std::filesystem::path& file);

// The four-character types of the file's top-level boxes, in file order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& file);

// Names in `folder` that contain `part` (for leftover temporaries).
std::vector<std::string> names_containing(const std::filesystem::path& folder, const std::string& part);

}  // namespace hx::test::media
