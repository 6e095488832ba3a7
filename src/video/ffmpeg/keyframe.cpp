#include "video/ffmpeg/keyframe.h"

#include <cstdint>
#include <limits>

#include "video/ffmpeg/media_input.h"

namespace hx::video::ffmpeg {

namespace {

Result<double> keyframe_in(Result<Input> opened, double seconds) {
  if (!opened) return fail(opened.error().context("Cannot open video: "));
  AVFormatContext* input = opened->get();

  const int stream_index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream_index < 0) return fail("No video stream found");
  const AVRational time_base = input->streams[stream_index]->time_base;
  const double seconds_per_tick = static_cast<double>(time_base.num) / static_cast<double>(time_base.den);

  // Times count from the file's start, as a player's do.
  const double origin = presentation_origin_sec(*input);
  const std::int64_t target = seconds_to_ticks(seconds + origin, time_base);
  HX_TRY_STATUS(seek_to_or_before(input, seconds + origin));

  // Reading starts at the key frame before the time; the scan ends at the
  // first key packet past it, so about one group of pictures is read.
  double answer = 0.0;
  Packet packet = make_packet();
  for (;;) {
    const int read = av_read_frame(input, packet.get());
    if (read == AVERROR_INVALIDDATA) continue;
    if (read == AVERROR_EOF) break;
    if (read < 0) return fail("Read error: " + error_text(read));

    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (packet->stream_index != stream_index || !key) {
      av_packet_unref(packet.get());
      continue;
    }
    const std::int64_t time = packet_time(*packet);
    av_packet_unref(packet.get());
    if (time > target) break;
    const double at = static_cast<double>(time) * seconds_per_tick - origin;
    answer = at < 0 ? 0.0 : at;
  }
  return answer;
}

}  // namespace

Result<double> find_keyframe_before(std::string_view path, double seconds) {
  if (seconds <= 0) return 0.0;
  return keyframe_in(open_media_input(path), seconds);
}

Result<double> find_keyframe_before(const UniqueFd& file, std::string_view name, double seconds) {
  if (seconds <= 0) return 0.0;
  return keyframe_in(open_media_input(file, name), seconds);
}

}  // namespace hx::video::ffmpeg
