#include "video/ffmpeg/media_input.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace hx::video::ffmpeg {
namespace {

std::int64_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // 2^63 is exactly representable; anything at or above it saturates.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::string error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE * 2] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

Packet make_packet() { return Packet(av_packet_alloc()); }

Result<Input> open_media_input(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(error_text(AVERROR(EINVAL)));
  const std::string name(path);

  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, name.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return fail(error_text(opened));

  Input input(raw);
  const int probed = avformat_find_stream_info(input.get(), nullptr);
  if (probed < 0) return fail(error_text(probed));
  return input;
}

std::int64_t seconds_to_ticks(double seconds, AVRational time_base) {
  return round_saturating(seconds * static_cast<double>(time_base.den) / static_cast<double>(time_base.num));
}

std::int64_t seconds_to_av_time(double seconds) { return round_saturating(seconds * 1000000.0); }

std::int64_t packet_time(const AVPacket& packet) {
  if (packet.pts != AV_NOPTS_VALUE) return packet.pts;
  if (packet.dts != AV_NOPTS_VALUE) return packet.dts;
  return 0;
}

}  // namespace hx::video::ffmpeg
