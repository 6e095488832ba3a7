#pragma once
// Opening local media files with FFmpeg, shared by every media operation.
//
// Inputs are opened with the protocol whitelist "file": a path, a playlist
// inside a file or a nested reference can only ever reach local files, never
// a network address or another protocol. Device formats are never
// registered, so no input can be a capture device.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "core/result.h"

namespace hx::video::ffmpeg {

// FFmpeg's text for one of its error codes (its own codes and AVERROR(errno)).
std::string error_text(int code);

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
// An opened and probed input; closed with avformat_close_input.
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// A fresh packet (aborts only when memory runs out, as av_packet_alloc does).
Packet make_packet();

// Opens `path` (avformat_open_input with no forced format) restricted to the
// "file" protocol and reads its stream information (avformat_find_stream_info).
// Fails with FFmpeg's text for its error code; a path holding a NUL
// character fails with that of AVERROR(EINVAL) without being opened.
Result<Input> open_media_input(std::string_view path);

// The protocol whitelist given to every input and output.
inline constexpr const char* kProtocolWhitelist = "file";

// Seconds to ticks of `time_base`: seconds × den ÷ num, rounded half away
// from zero, saturated to the 64-bit range; NaN gives 0.
std::int64_t seconds_to_ticks(double seconds, AVRational time_base);
// Seconds to AV_TIME_BASE units (microseconds), rounded and saturated alike.
std::int64_t seconds_to_av_time(double seconds);
// A packet's time: its pts, else its dts, else 0.
std::int64_t packet_time(const AVPacket& packet);

}  // namespace hx::video::ffmpeg
