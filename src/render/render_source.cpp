#include "render/render_source.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include "core/regular_file.h"
#include "video/ffmpeg/stream_rotation.h"

namespace hx::render {
namespace ff = video::ffmpeg;

namespace {

// Packets read at most from the file's start for its first key frame: a
// group of ten seconds at 60 frames a second with its sound.
constexpr int kHeadPackets = 8192;

double rate_of(AVRational r) { return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0; }

// The display size of a coded picture: its width stretched by the sample
// aspect, then the sides swapped for a quarter turn.
DisplayShape display_shape(int coded_width, int coded_height, AVRational sample_aspect, int rotation) {
  DisplayShape s;
  s.coded_width = coded_width;
  s.coded_height = coded_height;
  s.rotation = rotation;
  if (sample_aspect.num > 0 && sample_aspect.den > 0) {
    av_reduce(&s.sar_num, &s.sar_den, sample_aspect.num, sample_aspect.den, 1 << 30);
  }
  const double stretched = std::round(static_cast<double>(coded_width) * s.sar_num / s.sar_den);
  const int width = std::max(1, static_cast<int>(stretched));
  const bool quarter = rotation == 90 || rotation == 270;
  s.display_width = quarter ? coded_height : width;
  s.display_height = quarter ? width : coded_height;
  return s;
}

}  // namespace

std::string cannot_render(std::string_view reason) { return fmt::format("This video cannot be rendered: {}.", reason); }

TickRange segment_ticks(const Segment& s, AVRational time_base, double start_sec) {
  return {ff::seconds_to_ticks(s.start_sec + start_sec, time_base),
          ff::seconds_to_ticks(s.end_sec + start_sec, time_base)};
}

std::int64_t fallback_duration(std::int64_t packet_duration, double frame_rate, AVRational time_base) {
  if (packet_duration > 0) return packet_duration;
  const double fps = frame_rate > 0 ? frame_rate : 30.0;
  return std::max<std::int64_t>(1, ff::seconds_to_ticks(1.0 / fps, time_base));
}

namespace {

// Reads from the file's start (where an opened file stands) up to its first
// key video packet: where its video begins and where it first can be decoded
// from.
void read_head(RenderSource& source) {
  auto packet = ff::make_packet();
  for (int read = 0; read < kHeadPackets && av_read_frame(source.input.get(), packet.get()) >= 0; ++read) {
    const bool video = packet->stream_index == source.video_index;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const std::int64_t dts = packet->dts;
    av_packet_unref(packet.get());
    if (!video || pts == AV_NOPTS_VALUE) continue;
    if (source.head_pts == AV_NOPTS_VALUE) source.head_pts = pts, source.head_dts = dts;
    if (key) {
      source.first_key_pts = pts;
      return;
    }
  }
}

}  // namespace

Result<RenderSource> open_render_source(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return fail(ErrorKind::invalid_input, cannot_render("the path is not valid"));
  // Opened once, without waiting (a FIFO or device is refused at once); FFmpeg
  // reads this descriptor, never the name again, and refuses playlists.
  auto file = open_media_file(path);
  if (!file) return fail(file.error().kind, cannot_render("it could not be opened (" + file.error().text + ")"));
  auto opened = ff::open_media_input(*file, path);
  if (!opened) {
    return fail(ErrorKind::invalid_input,
                cannot_render("it could not be read as a video (" + opened.error().text + ")"));
  }
  RenderSource source;
  source.input = std::move(*opened);

  const int video = av_find_best_stream(source.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return fail(ErrorKind::invalid_input, cannot_render("it has no video track"));
  AVStream* stream = source.input->streams[video];
  if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
    return fail(ErrorKind::invalid_input, cannot_render("it has no video track, only a cover picture"));
  source.video_index = video;
  source.audio_index = av_find_best_stream(source.input.get(), AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  if (source.audio_index < 0) source.audio_index = -1;
  source.time_base = stream->time_base;
  source.frame_rate = rate_of(stream->avg_frame_rate);
  if (source.frame_rate <= 0) source.frame_rate = rate_of(stream->r_frame_rate);
  if (source.frame_rate <= 0) source.frame_rate = 30;
  source.start_sec = ff::presentation_origin_sec(*source.input);
  if (source.input->duration > 0) source.duration_sec = static_cast<double>(source.input->duration) / AV_TIME_BASE;
  if (stream->duration > 0)
    source.duration_sec = std::max(source.duration_sec, stream->duration * av_q2d(stream->time_base));
  // A stream's duration counts from its own start; the container's from the
  // earliest one: what a player shows is the span from the container start.
  if (stream->duration > 0 && stream->start_time != AV_NOPTS_VALUE) {
    const double stream_end = (stream->start_time + stream->duration) * av_q2d(stream->time_base);
    source.duration_sec = std::max(source.duration_sec, stream_end - source.start_sec);
  }

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) {
    return fail(ErrorKind::invalid_input, cannot_render(fmt::format("its video format ({}) cannot be decoded here",
                                                                    avcodec_get_name(stream->codecpar->codec_id))));
  }
  source.video_decoder.reset(avcodec_alloc_context3(codec));
  if (!source.video_decoder) return fail(cannot_render("the video decoder could not be set up"));
  if (const int r = avcodec_parameters_to_context(source.video_decoder.get(), stream->codecpar); r < 0)
    return fail(cannot_render("the video decoder could not be set up (" + ff::error_text(r) + ")"));
  source.video_decoder->pkt_timebase = stream->time_base;
  source.video_decoder->thread_count = 0;  // as many as the machine has
  source.video_decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (const int r = avcodec_open2(source.video_decoder.get(), codec, nullptr); r < 0) {
    return fail(ErrorKind::invalid_input, cannot_render(fmt::format("its video ({}) cannot be decoded here: {}",
                                                                    codec->name, ff::error_text(r))));
  }
  const int width = stream->codecpar->width, height = stream->codecpar->height;
  if (width < 2 || height < 2) return fail(ErrorKind::invalid_input, cannot_render("its video has no picture size"));
  const AVRational sar = av_guess_sample_aspect_ratio(source.input.get(), stream, nullptr);
  source.shape = display_shape(width, height, sar, static_cast<int>(ff::stream_rotation(*stream)) * 90);
  read_head(source);
  seek_key_before(source, INT64_MIN);
  return source;
}

namespace {

// Packets read at most while looking for a video packet (a muxer may hold
// one stream back by several megabytes of another).
constexpr int kLookPackets = 4096;

int seek_at(RenderSource& source, std::int64_t ticks) {
  const int r = avformat_seek_file(source.input.get(), source.video_index, INT64_MIN, ticks, ticks, 0);
  if (r >= 0) return r;
  return avformat_seek_file(source.input.get(), source.video_index, INT64_MIN, ticks, INT64_MAX, 0);
}

// The first video packet from the current position: whether it is a key
// packet at or before `ticks`.
bool lands_on_key_before(RenderSource& source, std::int64_t ticks) {
  auto packet = ff::make_packet();
  for (int read = 0; read < kLookPackets && av_read_frame(source.input.get(), packet.get()) >= 0; ++read) {
    const bool video = packet->stream_index == source.video_index;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    av_packet_unref(packet.get());
    if (video) return key && pts != AV_NOPTS_VALUE && pts <= ticks;
  }
  return false;
}

// The first video packet from the current position: whether it is the
// file's first video packet, or a key packet no later than its first key
// packet (what comes before that one decodes from nothing, so a search that
// passes over it loses no picture). Without a known head: a key packet at
// or before `first`.
bool lands_at_start(RenderSource& source, std::int64_t first) {
  auto packet = ff::make_packet();
  for (int read = 0; read < kLookPackets && av_read_frame(source.input.get(), packet.get()) >= 0; ++read) {
    const bool video = packet->stream_index == source.video_index;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const std::int64_t dts = packet->dts;
    av_packet_unref(packet.get());
    if (!video) continue;
    if (pts == AV_NOPTS_VALUE) return false;
    if (source.head_pts == AV_NOPTS_VALUE) return key && pts <= first;
    const bool at_head = source.head_dts != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE ? dts <= source.head_dts
                                                                                    : pts <= source.head_pts;
    return at_head || (key && source.first_key_pts != AV_NOPTS_VALUE && pts <= source.first_key_pts);
  }
  return false;
}

}  // namespace

void seek_key_before(RenderSource& source, std::int64_t ticks) {
  AVStream* stream = source.input->streams[source.video_index];
  const std::int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  // The file's start, each landing checked: a search for a key frame at its
  // first time; a search for any packet there or at its first packet's time
  // (a file cut inside a group starts with packets that are no key frame,
  // and a key frame search before its first key frame fails or lands past
  // it); its first byte, for the formats that seek by bytes. A search for
  // the lowest time there is fails in some demuxers and leaves the position
  // where it was: it is the last resort.
  auto to_start = [&] {
    AVFormatContext* in = source.input.get();
    const int video = source.video_index;
    std::vector<std::int64_t> times{first};
    if (source.head_dts != AV_NOPTS_VALUE && source.head_dts != first) times.push_back(source.head_dts);
    for (const int flags : {0, AVSEEK_FLAG_ANY}) {
      for (const std::int64_t t : times) {
        if (avformat_seek_file(in, video, INT64_MIN, t, t, flags) >= 0 && lands_at_start(source, first) &&
            avformat_seek_file(in, video, INT64_MIN, t, t, flags) >= 0)
          return;
      }
    }
    if (av_seek_frame(in, -1, 0, AVSEEK_FLAG_BYTE) >= 0 && lands_at_start(source, first) &&
        av_seek_frame(in, -1, 0, AVSEEK_FLAG_BYTE) >= 0)
      return;
    if (av_seek_frame(in, -1, 0, AVSEEK_FLAG_BYTE) >= 0) return;
    (void)seek_at(source, INT64_MIN);
  };
  // Nothing before the first key packet decodes: a time before it is the
  // start's.
  const bool before_key = source.first_key_pts != AV_NOPTS_VALUE && ticks < source.first_key_pts;
  if (ticks == INT64_MIN || ticks <= first || before_key) {
    to_start();
    return;
  }
  // Files without an index (MPEG-TS, program streams) are searched by time
  // and may land on any packet, even one after the time: each try that does
  // not start on a key packet at or before the time goes twice as far back,
  // down to the file's start. An indexed file lands right the first time.
  std::int64_t back = 0;
  const std::int64_t second = std::max<std::int64_t>(1, ff::seconds_to_ticks(1.0, stream->time_base));
  for (int tries = 0; tries < 12; ++tries) {
    const std::int64_t target = ticks - back;
    if (target <= first) break;
    if (seek_at(source, target) >= 0 && lands_on_key_before(source, ticks)) {
      (void)seek_at(source, target);  // the same search lands on the same packet again
      return;
    }
    back = back ? back * 2 : second;
  }
  to_start();
}

namespace {

// Decodes from the start until the first picture: a file whose packets the
// decoder refuses is found before any work. The picture's time: the decoder
// shows nothing before it (a file cut inside a group starts with pictures
// whose references were cut away).
Result<std::int64_t> check_first_picture(RenderSource& source) {
  auto packet = ff::make_packet();
  Frame frame = make_frame();
  AVCodecContext* decoder = source.video_decoder.get();
  std::string last_error;
  for (int packets = 0; packets < 2000;) {
    const int r = av_read_frame(source.input.get(), packet.get());
    if (r < 0) {
      avcodec_send_packet(decoder, nullptr);
    } else if (packet->stream_index != source.video_index) {
      av_packet_unref(packet.get());
      continue;
    } else {
      ++packets;
      const int sent = avcodec_send_packet(decoder, packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) last_error = ff::error_text(sent);
    }
    const int got = avcodec_receive_frame(decoder, frame.get());
    if (got == 0) {
      avcodec_flush_buffers(decoder);
      return frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    }
    if (r < 0) break;
  }
  avcodec_flush_buffers(decoder);
  return fail(ErrorKind::invalid_input,
              cannot_render(last_error.empty() ? "its video holds no picture that can be decoded"
                                               : "its pictures cannot be decoded (" + last_error + ")"));
}

void seek_before(RenderSource& source, std::int64_t ticks) { seek_key_before(source, ticks); }

struct PacketTime {
  std::int64_t pts;
  std::int64_t duration;
};

// Presentation times of the video packets read from the current position
// until decoding order has passed `end` ticks (every packet when `end` is
// the maximum), sorted.
std::vector<PacketTime> packet_times_until(RenderSource& source, std::int64_t end, const CancelFlag& cancel) {
  std::vector<PacketTime> out;
  auto packet = ff::make_packet();
  bool past = false;
  while (!past && av_read_frame(source.input.get(), packet.get()) >= 0) {
    if (packet->stream_index == source.video_index) {
      const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (pts != AV_NOPTS_VALUE) out.push_back({pts, packet->duration});
      // Packets after one whose decoding time is past the end have later times.
      const std::int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : pts;
      if (dts != AV_NOPTS_VALUE && dts > end && pts != AV_NOPTS_VALUE && pts >= end) past = true;
    }
    av_packet_unref(packet.get());
    if (out.size() % 256 == 0 && cancel.is_cancelled()) break;
  }
  std::sort(out.begin(), out.end(), [](const PacketTime& a, const PacketTime& b) { return a.pts < b.pts; });
  out.erase(
      std::unique(out.begin(), out.end(), [](const PacketTime& a, const PacketTime& b) { return a.pts == b.pts; }),
      out.end());
  return out;
}

}  // namespace

Result<SourceProbe> probe_render_source(const std::string& path, const std::optional<std::vector<Segment>>& segments,
                                        const CancelFlag& cancel, bool list_frames) {
  RenderSource source = HX_TRY(open_render_source(path));
  const std::int64_t shown_from = HX_TRY(check_first_picture(source));
  SourceProbe probe;
  probe.shape = source.shape;
  probe.frame_rate = source.frame_rate;
  probe.duration_sec = source.duration_sec;
  probe.has_audio = source.audio_index >= 0;
  if (!list_frames) return probe;

  const double tb = av_q2d(source.time_base);
  auto take = [&](std::vector<PacketTime> times, const TickRange* range) {
    if (shown_from != AV_NOPTS_VALUE) std::erase_if(times, [&](const PacketTime& t) { return t.pts < shown_from; });
    for (std::size_t i = 0; i < times.size(); ++i) {
      const std::int64_t duration = i + 1 < times.size()
                                        ? times[i + 1].pts - times[i].pts
                                        : fallback_duration(times[i].duration, source.frame_rate, source.time_base);
      if (!range || frame_in_range(times[i].pts, duration, *range))
        probe.frame_times.push_back(times[i].pts * tb - source.start_sec);
    }
  };
  seek_before(source, INT64_MIN);
  if (!segments) {
    take(packet_times_until(source, INT64_MAX, cancel), nullptr);
  } else {
    const auto inside = HX_TRY(segments_inside(*segments, source.duration_sec));
    for (const Segment& s : inside) {
      if (cancel.is_cancelled()) break;
      const TickRange range = segment_ticks(s, source.time_base, source.start_sec);
      seek_before(source, range.start);
      take(packet_times_until(source, range.end, cancel), &range);
    }
    std::sort(probe.frame_times.begin(), probe.frame_times.end());
  }
  if (cancel.is_cancelled()) return fail(ErrorKind::cancelled, "The probe was cancelled.");
  return probe;
}

}  // namespace hx::render
