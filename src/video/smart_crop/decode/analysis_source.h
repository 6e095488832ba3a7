#pragma once
// Opening the source of an analysis and decoding its range: the video
// stream, its display rotation, a frame-threaded decoder, the sample and
// histogram sizes, the seek to the range start, and the packet loop that
// hands every decoded frame to the decode stage until the stage says stop or
// the file ends (then the decoder is flushed).
//
// Only existing regular files are opened, once and without waiting, through
// the shared media input (that descriptor only, no devices); playlist and
// concatenation inputs are refused, since they would reach other files.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/media_input.h"
#include "video/smart_crop/decode/decode_stage.h"

namespace hx::video {

// An opened source, ready to seek.
struct AnalysisSource {
  ffmpeg::Input input;
  int stream_index = -1;
  double time_base = 0.0;
  double frame_rate = 30.0;  // the stream's average rate; 30 when unknown
  std::uint8_t rotation = 0;
  ffmpeg::CodecContext decoder;
  std::uint64_t decoder_threads = 0;
  bool fast_decode = false;
};

// "Invalid analysis range" unless start < end.
std::optional<VisionError> check_analysis_range(double start, double end);

struct FrameSizes {
  std::uint32_t display_width = 0, display_height = 0;
  std::uint32_t sample_width = 0, sample_height = 0;
  std::uint32_t histogram_width = 0, histogram_height = 0;
};
// From the decoder's size: samples at most 1920 and the histogram frame at
// most 192 on the longer side, never enlarged, even sides of at least 2.
FrameSizes analysis_frame_sizes(std::uint32_t width, std::uint32_t height, std::uint8_t rotation);

// What decoding measured, for the result.
struct DecodeStats {
  std::uint64_t codec_api_us = 0;  // inside the decoder's send and receive calls
  std::uint64_t decode_ms = 0;     // from the seek to the end of decoding
};

struct DecodedRange {
  DecodeRange range;
  DecodeStageState state;
  DecodeStats stats;
  double frame_rate = 30.0;
  std::uint64_t decoder_threads = 0;
  bool fast_decode = false;
};

// Opens `path`, seeks to `start` and decodes until `end`, handing every frame
// to the decode stage with `endpoints`. The cancel flag is polled on every
// packet read. Fails with the opening errors, "Sample scaler: ",
// "Histogram scaler: ", "Seek: " or the stage's error.
std::expected<DecodedRange, VisionError> decode_analysis_range(std::string_view path, double start, double end,
                                                               DecodeEndpoints& endpoints,
                                                               const NativeJobCancelFlag& cancel,
                                                               const NativeJobContext& context);

}  // namespace hx::video
