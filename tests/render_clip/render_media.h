#pragma once
// Sources for the clip render tests, made with the ffmpeg tool (footage with
// grain, motion and hard cuts, in the shapes users bring), and the checks
// that read a render's output back: per-frame luma PSNR against an FFmpeg
// crop and scale of the same source frame, the encoder's settings string,
// packet sizes and key frames, and decoded audio samples.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hx::test::render_media {

struct SourceRecipe {
  std::string key;  // file name stem in the fixture folder
  int width = 640, height = 360;
  std::string rate = "30";  // frames per second, "24000/1001" allowed
  int scenes = 3;           // hard cuts between scenes, one second each
  std::string sar = "1";    // sample aspect, "135/176"
  std::string pix_fmt = "yuv420p";
  int rotate = 0;     // rotation tag written into the MP4
  bool vfr = false;   // drop frames in a pattern: variable frame rate
  bool audio = true;  // a 440 Hz tone, 48 kHz stereo
  double scene_sec = 1.0;
};

// The source, made once and kept in the build folder for every test process.
std::filesystem::path source(const SourceRecipe& recipe);

// A source the ffmpeg tool makes from `args` (the output file appended), made
// once into the fixture folder as `name` + `extension`.
std::filesystem::path made_source(const std::string& name, const std::string& extension,
                                  const std::vector<std::string>& args);

// The container's start time (seconds), as ffprobe reads it when it probes
// far enough to find every stream.
double start_time(const std::filesystem::path& file);

// Every frame's presentation time (seconds), as ffprobe reads them.
std::vector<double> frame_times(const std::filesystem::path& file);

// A crop of the source frame in pixels of the frame as ffmpeg shows it
// (after its own rotation), then scaled to the output size.
struct Crop {
  int x = 0, y = 0, width = 0, height = 0;
};

// Luma PSNR of each output frame against the FFmpeg crop and scale of the
// source frame with the same index in `source_frames` (indices of the
// source's frames in presentation order). Empty when ffmpeg fails.
std::vector<double> psnr_y(const std::filesystem::path& output, const std::filesystem::path& source,
                           const std::vector<int>& source_frames, const Crop& crop, int width, int height,
                           const std::string& extra_filter = "", const std::string& output_filter = "",
                           const std::string& source_filter = "");

// The frames of `file` through the ffmpeg filter graph `filter` as raw
// pictures of `frame_bytes` each (the graph names the pixel format), in
// order. Empty when ffmpeg fails.
std::vector<std::vector<std::uint8_t>> raw_frames(const std::filesystem::path& file, const std::string& filter,
                                                  std::size_t frame_bytes);

// The `select` expression that keeps the frames of these indices.
std::string select_expression(const std::vector<int>& frames);

// The mean of each plane (Y, U, V) of a region of every output frame.
std::vector<std::array<double, 3>> region_means(const std::filesystem::path& output, int x, int y, int w, int h);

// Number of video frames the output decodes to.
int decoded_frames(const std::filesystem::path& file);

struct VideoPacket {
  double time = 0;  // presentation time, seconds
  int size = 0;
  bool key = false;
};
struct VideoStream {
  int width = 0, height = 0;
  double duration = 0;               // from the first frame to the end of the last
  std::vector<VideoPacket> packets;  // in presentation order
  std::string x264_settings;         // the " - options: " text of the encoder's SEI
  int profile = 0, level = 0;
  bool has_audio = false;
  int audio_bitrate = 0, audio_rate = 0;
  std::string audio_codec;
};
VideoStream read_stream(const std::filesystem::path& file);

// "key=value" pairs of an x264 settings string.
std::map<std::string, std::string> x264_fields(const std::string& settings);

// The first channel of the output's audio, decoded as float at its own rate.
std::vector<float> decoded_audio(const std::filesystem::path& file, int& rate);

// Runs the ffmpeg tool; false (and the output in `log`) when it fails.
bool ffmpeg(const std::vector<std::string>& args, std::string* log = nullptr);

}  // namespace hx::test::render_media
