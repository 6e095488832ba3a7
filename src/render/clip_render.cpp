#include "render/clip_render.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include "core/free_memory.h"
#include "core/os_error.h"
#include "core/regular_file.h"
#include "render/audio_track.h"
#include "render/deinterlacer.h"
#include "render/frame_composer.h"
#include "render/render_source.h"
#include "trovel/data/files.h"
#include "trovel/data/folder_handles.h"
#include "trovel/data/folders.h"
#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/media_input.h"

namespace hx::render {
namespace ff = video::ffmpeg;
using Clock = std::chrono::steady_clock;

namespace {

struct LevelRow {
  int macroblocks;
  std::int64_t bitrate;
  std::int64_t macroblock_rate;
  int level;
};
// Largest frame size in macroblocks, largest bitrate and largest macroblock
// rate (macroblocks per second) of each level.
constexpr std::array<LevelRow, 11> kLevels{{{1620, 10'000'000, 40'500, 30},
                                            {3600, 14'000'000, 108'000, 31},
                                            {5120, 20'000'000, 216'000, 32},
                                            {8192, 20'000'000, 245'760, 40},
                                            {8192, 50'000'000, 245'760, 41},
                                            {8704, 50'000'000, 522'240, 42},
                                            {22080, 135'000'000, 589'824, 50},
                                            {36864, 240'000'000, 983'040, 51},
                                            {139264, 240'000'000, 4'177'920, 60},
                                            {139264, 480'000'000, 8'355'840, 61},
                                            {139264, 800'000'000, 16'711'680, 62}}};

// The export file as the muxer sees it: positioned writes on our descriptor.
struct FileSink {
  int fd = -1;
  std::int64_t position = 0;
  std::int64_t size = 0;
  int error = 0;  // errno of the first failed write
};

int sink_write(void* opaque, std::uint8_t* buffer, int length) {
  auto* sink = static_cast<FileSink*>(opaque);
  std::int64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(sink->fd, buffer + done, static_cast<std::size_t>(length - done), sink->position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->error = n < 0 ? errno : EIO;
      return AVERROR(sink->error);
    }
    done += n;
  }
  sink->position += length;
  sink->size = std::max(sink->size, sink->position);
  return length;
}

std::int64_t sink_seek(void* opaque, std::int64_t offset, int whence) {
  auto* sink = static_cast<FileSink*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return sink->size;
    case SEEK_SET: sink->position = offset; break;
    case SEEK_CUR: sink->position += offset; break;
    case SEEK_END: sink->position = sink->size + offset; break;
    default: return AVERROR(EINVAL);
  }
  return sink->position;
}

std::string write_error_text(int code) {
  if (code == ENOSPC || code == EDQUOT) return "Not enough disk space to save the file: " + os_error_text(code);
  return "The render could not write the export file: " + os_error_text(code);
}

AVColorSpace output_matrix(const AVCodecParameters& par) {
  if (par.color_space != AVCOL_SPC_UNSPECIFIED && par.color_space != AVCOL_SPC_RGB &&
      par.color_space != AVCOL_SPC_RESERVED)
    return par.color_space;
  // Untagged pictures: standard definition is read as BT.601, the rest as BT.709.
  return par.height > 0 && par.height < 720 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
}

// Everything one render holds.
class Render {
 public:
  Render(const ClipRenderRequest& request, std::function<Result<int>()> open_file, const CancelFlag& cancel,
         const ProgressSink& progress)
      : request_(request), open_file_(std::move(open_file)), cancel_(cancel), progress_(progress) {}

  Result<ClipRenderSummary> run();

 private:
  Status open_output();
  Status run_range(const TickRange& range, std::int64_t output_offset, double output_offset_sec,
                   const Segment* segment);
  Status video_frame(Frame frame, const TickRange& range, std::int64_t output_offset, bool& past_end);
  Status decoded_frame(Frame frame, const TickRange& range, std::int64_t output_offset, bool& past_end);
  Status check_reached(const TickRange& range, std::int64_t output_offset, const Segment& segment);
  Status take_frame(const AVFrame& frame, std::int64_t pts, std::int64_t duration, const TickRange& range,
                    std::int64_t output_offset);
  Status encode(AVFrame* picture);
  Status write_packet(AVPacket* packet, AVStream* stream, AVRational from);
  Status io_status(int code, std::string_view what);
  void report(double source_sec, double output_sec, bool force);

  const ClipRenderRequest& request_;
  std::function<Result<int>()> open_file_;
  const CancelFlag& cancel_;
  const ProgressSink& progress_;
  FileSink sink_;
  RenderSource source_;
  std::unique_ptr<FrameComposer> composer_;
  std::unique_ptr<AudioTrack> audio_;
  // Set for a stream marked interlaced, or once a picture says it is.
  std::unique_ptr<Deinterlacer> deinterlacer_;
  ff::IoContext io_;
  ff::Output output_;  // writes through io_ (a custom I/O context), freed before it
  ff::CodecContext video_encoder_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  Panel centred_;
  Cue plain_cue_;
  ff::Packet packet_ = ff::make_packet();
  ff::Packet encoded_ = ff::make_packet();

  // Frame being held until the next one tells its duration.
  Frame pending_;
  std::int64_t pending_pts_ = 0;
  std::int64_t last_output_pts_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_output_end_ = 0;
  std::int64_t frames_ = 0;
  std::int64_t segment_frames_ = 0;  // frames taken of the running segment
  std::int64_t origin_ticks_ = 0;    // source time 0 on the video stream's clock
  double denominator_ = 1;           // the clip's length in seconds
  Clock::time_point last_report_{};
  bool header_written_ = false;
};

Status Render::io_status(int code, std::string_view what) {
  if (code >= 0) return ok();
  if (sink_.error) return fail(ErrorKind::io, write_error_text(sink_.error));
  return fail(fmt::format("The render could not {}: {}", what, ff::error_text(code)));
}

Status Render::open_output() {
  const AVStream& in = *source_.input->streams[source_.video_index];
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw)
    return fail("The render could not set up the MP4 output.");
  output_.reset(raw);
  constexpr int kIoBuffer = 1 << 18;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return fail("The render ran out of memory.");
  io_.reset(avio_alloc_context(buffer, kIoBuffer, 1, &sink_, nullptr, sink_write, sink_seek));
  if (!io_) {
    av_free(buffer);
    return fail("The render ran out of memory.");
  }
  output_->pb = io_.get();
  output_->flags |= AVFMT_FLAG_CUSTOM_IO;

  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (!x264) return fail("The render has no H.264 encoder (libx264).");
  video_encoder_.reset(avcodec_alloc_context3(x264));
  if (!video_encoder_) return fail("The render ran out of memory.");
  AVCodecContext* e = video_encoder_.get();
  e->width = request_.width;
  e->height = request_.height;
  e->pix_fmt = AV_PIX_FMT_YUV420P;
  e->sample_aspect_ratio = AVRational{1, 1};
  // The source's own clock: frames keep their true times (variable rates too).
  e->time_base = source_.time_base;
  AVRational rate = in.avg_frame_rate.num > 0 && in.avg_frame_rate.den > 0 ? in.avg_frame_rate : in.r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = av_d2q(source_.frame_rate, 1 << 16);
  e->framerate = rate;
  e->bit_rate = request_.bitrate;
  e->rc_max_rate = request_.bitrate;
  // The rate buffer and how full it starts, planned by the clip's length.
  const RateBuffer plan = rate_buffer(denominator_, av_q2d(rate));
  const double bits = static_cast<double>(request_.bitrate) * plan.seconds;
  e->rc_buffer_size = static_cast<int>(std::min<double>(std::llround(bits), std::numeric_limits<int>::max()));
  e->rc_initial_buffer_occupancy = static_cast<int>(std::llround(e->rc_buffer_size * plan.fill));
  e->gop_size = std::max(1, static_cast<int>(std::lround(request_.keyframe_interval_sec * source_.frame_rate)));
  e->level = HX_TRY(h264_level(request_.width, request_.height, request_.bitrate, av_q2d(rate)));
  const EncoderThreads threads = encoder_threads(request_.cores > 0 ? request_.cores : process_cores(), denominator_,
                                                 av_q2d(rate), request_.height);
  e->thread_count = threads.count;
  e->thread_type = threads.sliced ? FF_THREAD_SLICE : FF_THREAD_FRAME;
  e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  e->colorspace = output_matrix(*in.codecpar);
  e->color_range = AVCOL_RANGE_MPEG;
  if (in.codecpar->color_primaries != AVCOL_PRI_UNSPECIFIED) e->color_primaries = in.codecpar->color_primaries;
  if (in.codecpar->color_trc != AVCOL_TRC_UNSPECIFIED) e->color_trc = in.codecpar->color_trc;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "veryfast", 0);
  av_dict_set(&options, "profile", "high", 0);
  const int opened = avcodec_open2(e, x264, &options);
  av_dict_free(&options);
  if (opened < 0) return fail("The render could not start the H.264 encoder: " + ff::error_text(opened));

  video_stream_ = avformat_new_stream(output_.get(), nullptr);
  if (!video_stream_) return fail("The render ran out of memory.");
  if (avcodec_parameters_from_context(video_stream_->codecpar, e) < 0) return fail("The render ran out of memory.");
  video_stream_->time_base = e->time_base;
  video_stream_->avg_frame_rate = rate;

  if (!request_.mute_audio && source_.audio_index >= 0) {
    audio_ = HX_TRY(AudioTrack::open(*source_.input->streams[source_.audio_index], true));
    audio_->set_origin(source_.start_sec);
    audio_stream_ = avformat_new_stream(output_.get(), nullptr);
    if (!audio_stream_) return fail("The render ran out of memory.");
    if (avcodec_parameters_from_context(audio_stream_->codecpar, audio_->encoder()) < 0)
      return fail("The render ran out of memory.");
    audio_stream_->time_base = audio_->encoder()->time_base;
  }
  HX_TRY_STATUS(io_status(avformat_write_header(output_.get(), nullptr), "write the MP4 header"));
  header_written_ = true;
  return ok();
}

Status Render::write_packet(AVPacket* packet, AVStream* stream, AVRational from) {
  av_packet_rescale_ts(packet, from, stream->time_base);
  packet->stream_index = stream->index;
  return io_status(av_interleaved_write_frame(output_.get(), packet), "write the MP4 file");
}

Status Render::encode(AVFrame* picture) {
  const int sent = avcodec_send_frame(video_encoder_.get(), picture);
  if (sent < 0 && sent != AVERROR_EOF) return fail("The render could not encode a frame: " + ff::error_text(sent));
  for (;;) {
    const int r = avcodec_receive_packet(video_encoder_.get(), encoded_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
    if (r < 0) return fail("The render could not encode a frame: " + ff::error_text(r));
    HX_TRY_STATUS(write_packet(encoded_.get(), video_stream_, video_encoder_->time_base));
  }
}

void Render::report(double source_sec, double output_sec, bool force) {
  if (!progress_) return;
  const auto now = Clock::now();
  if (!force && now - last_report_ < std::chrono::milliseconds(100)) return;
  last_report_ = now;
  ClipRenderProgress p;
  p.frames = frames_;
  p.output_sec = output_sec;
  p.source_sec = source_sec;
  p.ratio = std::clamp(output_sec / denominator_, 0.0, 0.99);
  progress_(p);
}

Status Render::take_frame(const AVFrame& frame, std::int64_t pts, std::int64_t duration, const TickRange& range,
                          std::int64_t output_offset) {
  if (!frame_in_range(pts, duration, range)) return ok();
  if (cancel_.is_cancelled()) return fail(ErrorKind::cancelled, "The render was cancelled.");
  const double tb = av_q2d(source_.time_base);
  const double source_sec = static_cast<double>(pts) * tb - source_.start_sec;
  // A segment's first frame stands from the segment's start (it may begin up
  // to half a frame before or after it); the others keep their distance from
  // the start. Without segments every frame keeps its time from source 0.
  std::int64_t out = pts - origin_ticks_;
  if (request_.segments)
    out = segment_frames_ == 0 ? output_offset : output_offset + std::max(pts, range.start) - range.start;
  if (last_output_pts_ != std::numeric_limits<std::int64_t>::min() && out <= last_output_pts_)
    out = last_output_pts_ + 1;
  Cue cue;
  const Cue* use = &plain_cue_;
  if (request_.cues) {
    // The page sends further cues when it hears of progress: before waiting
    // for one, it hears where the render stands, however recent the last word.
    if (!request_.cues->ready_for(source_sec)) report(source_sec, static_cast<double>(last_output_end_) * tb, true);
    cue = HX_TRY(request_.cues->cue_for(source_sec, cancel_, request_.cue_timeout));
    use = &cue;
  }
  Frame picture = HX_TRY(composer_->compose(frame, *use, &cancel_));
  picture->pts = out;
  picture->pict_type = AV_PICTURE_TYPE_NONE;
  last_output_pts_ = out;
  const std::int64_t end = request_.segments ? output_offset + std::min(pts + duration, range.end) - range.start
                                             : pts + duration - origin_ticks_;
  last_output_end_ = std::max(last_output_end_, end);
  HX_TRY_STATUS(encode(picture.get()));
  ++frames_;
  ++segment_frames_;
  report(source_sec, static_cast<double>(out) * tb, false);
  return ok();
}

Status Render::video_frame(Frame frame, const TickRange& range, std::int64_t output_offset, bool& past_end) {
  std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  if (pts == AV_NOPTS_VALUE) {
    pts = pending_ ? pending_pts_ + fallback_duration(0, source_.frame_rate, source_.time_base) : 0;
  }
  if (pending_) {
    if (pts <= pending_pts_) {
      // A repeated or backwards time: the later picture is dropped.
      return ok();
    }
    HX_TRY_STATUS(take_frame(*pending_, pending_pts_, pts - pending_pts_, range, output_offset));
    pending_.reset();
  }
  if (pts >= range.end) {
    past_end = true;
    return ok();
  }
  pending_ = std::move(frame);
  pending_pts_ = pts;
  return ok();
}

Status Render::decoded_frame(Frame frame, const TickRange& range, std::int64_t output_offset, bool& past_end) {
  if (!deinterlacer_ && frame->interlaced_frame) deinterlacer_ = std::make_unique<Deinterlacer>();
  if (!deinterlacer_) return video_frame(std::move(frame), range, output_offset, past_end);
  auto ready = HX_TRY(deinterlacer_->push(std::move(frame), source_.time_base));
  for (Frame& f : ready) {
    if (past_end) break;
    HX_TRY_STATUS(video_frame(std::move(f), range, output_offset, past_end));
  }
  return ok();
}

// A segment whose pictures stop well before its end: the file is shorter
// than the clip (cut short, or cut while the render read it). Rendering
// less than was asked is an error, never a shorter export.
Status Render::check_reached(const TickRange& range, std::int64_t output_offset, const Segment& segment) {
  const AVRational tb = source_.time_base;
  const std::int64_t wanted = output_offset + (range.end - range.start);
  const std::int64_t frame = fallback_duration(0, source_.frame_rate, tb);
  const std::int64_t slack = std::max(3 * frame, ff::seconds_to_ticks(0.1, tb));
  if (last_output_end_ >= wanted - slack) return ok();
  const double reached =
      segment.start_sec + static_cast<double>(std::max<std::int64_t>(0, last_output_end_ - output_offset)) * av_q2d(tb);
  return fail(ErrorKind::invalid_input,
              cannot_render(fmt::format("its pictures end at {:.1f} s, before the clip's end at {:.1f} s (the file "
                                        "is shorter than the clip: cut short, or cut while it was rendered)",
                                        std::min(reached, segment.end_sec), segment.end_sec)));
}

Status Render::run_range(const TickRange& range, std::int64_t output_offset, double output_offset_sec,
                         const Segment* segment) {
  AVFormatContext* in = source_.input.get();
  AVCodecContext* decoder = source_.video_decoder.get();
  // The whole file (a range from the lowest time) starts at the file's start.
  seek_key_before(source_, range.start);
  avcodec_flush_buffers(decoder);
  pending_.reset();
  segment_frames_ = 0;
  if (deinterlacer_) deinterlacer_->reset();
  if (audio_) {
    audio_->reset_decoder();
    const Segment whole{-1e18, 1e18};
    // The audio counts on the file's clock too.
    const Segment shifted =
        segment ? Segment{segment->start_sec + source_.start_sec, segment->end_sec + source_.start_sec} : whole;
    audio_->begin_segment(shifted, output_offset_sec, segment != nullptr);
  }
  auto write_audio = [this](AVPacket* p) { return write_packet(p, audio_stream_, audio_->encoder()->time_base); };

  bool video_done = false, eof = false;
  std::string decode_error;
  auto receive_all = [&]() -> Status {
    for (;;) {
      Frame frame = make_frame();
      if (!frame) return fail("The render ran out of memory.");
      const int r = avcodec_receive_frame(decoder, frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return fail(cannot_render("its pictures cannot be decoded (" + ff::error_text(r) + ")"));
      if (video_done) continue;
      HX_TRY_STATUS(decoded_frame(std::move(frame), range, output_offset, video_done));
    }
  };
  while (!(video_done && (!audio_ || audio_->segment_done()))) {
    if (cancel_.is_cancelled()) return fail(ErrorKind::cancelled, "The render was cancelled.");
    const int r = av_read_frame(in, packet_.get());
    if (r == AVERROR(EAGAIN)) continue;
    if (r < 0) {
      eof = true;
      break;
    }
    if (packet_->stream_index == source_.video_index && !video_done) {
      const int sent = avcodec_send_packet(decoder, packet_.get());
      av_packet_unref(packet_.get());
      if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
        return fail(cannot_render("its pictures cannot be decoded (" + ff::error_text(sent) + ")"));
      HX_TRY_STATUS(receive_all());
    } else if (audio_ && packet_->stream_index == source_.audio_index && !audio_->segment_done()) {
      Status fed = audio_->feed(packet_.get(), write_audio);
      av_packet_unref(packet_.get());
      HX_TRY_STATUS(fed);
    } else {
      av_packet_unref(packet_.get());
    }
  }
  if (eof) {
    if (!video_done) {
      (void)avcodec_send_packet(decoder, nullptr);
      HX_TRY_STATUS(receive_all());
      if (deinterlacer_ && !video_done) {
        auto rest = HX_TRY(deinterlacer_->drain());
        for (Frame& f : rest) {
          if (video_done) break;
          HX_TRY_STATUS(video_frame(std::move(f), range, output_offset, video_done));
        }
      }
    }
    if (audio_ && !audio_->segment_done()) HX_TRY_STATUS(audio_->feed(nullptr, write_audio));
  }
  if (pending_) {
    // The last picture of the file: its packet's duration, else one frame.
    const std::int64_t duration = fallback_duration(pending_->pkt_duration, source_.frame_rate, source_.time_base);
    Frame last = std::move(pending_);
    HX_TRY_STATUS(take_frame(*last, pending_pts_, duration, range, output_offset));
  }
  if (audio_) HX_TRY_STATUS(audio_->end_segment());
  if (segment) HX_TRY_STATUS(check_reached(range, output_offset, *segment));
  return ok();
}

Result<ClipRenderSummary> Render::run() {
  const auto started = Clock::now();
  HX_TRY_STATUS(check_render_request(request_));
  (void)HX_TRY(h264_level(request_.width, request_.height, request_.bitrate));
  source_ = HX_TRY(open_render_source(request_.source_path));
  const DisplayShape& shape = source_.shape;
  composer_ = std::make_unique<FrameComposer>(shape, request_.width, request_.height,
                                              output_matrix(*source_.input->streams[source_.video_index]->codecpar));
  plain_cue_.panels = {centred_panel(shape, request_.width, request_.height)};
  const AVStream& video = *source_.input->streams[source_.video_index];
  origin_ticks_ = ff::seconds_to_ticks(source_.start_sec, source_.time_base);
  if (stream_is_interlaced(*video.codecpar)) deinterlacer_ = std::make_unique<Deinterlacer>();
  std::vector<Segment> segments;
  if (request_.segments) segments = HX_TRY(segments_inside(*request_.segments, source_.duration_sec));
  // The clip's length plans the encoder's threads as well as the progress.
  if (request_.segments) {
    double total = 0;
    for (const Segment& s : segments) total += s.end_sec - s.start_sec;
    denominator_ = std::max(0.001, total);
  } else {
    denominator_ = std::max(0.001, source_.duration_sec);
  }
  // The output file only once the source is known to be usable.
  sink_.fd = HX_TRY(open_file_());
  HX_TRY_STATUS(open_output());

  const AVRational tb = source_.time_base;
  if (request_.segments) {
    double offset_sec = 0;
    for (const Segment& s : segments) {
      HX_TRY_STATUS(
          run_range(segment_ticks(s, tb, source_.start_sec), ff::seconds_to_ticks(offset_sec, tb), offset_sec, &s));
      offset_sec += s.end_sec - s.start_sec;
    }
  } else {
    const TickRange all{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    HX_TRY_STATUS(run_range(all, 0, 0, nullptr));
  }
  if (frames_ == 0) return fail(ErrorKind::invalid_input, cannot_render("no picture of it lies inside the clip"));
  if (cancel_.is_cancelled()) return fail(ErrorKind::cancelled, "The render was cancelled.");
  HX_TRY_STATUS(encode(nullptr));
  if (audio_) {
    auto write_audio = [this](AVPacket* p) { return write_packet(p, audio_stream_, audio_->encoder()->time_base); };
    HX_TRY_STATUS(audio_->finish(write_audio));
  }
  HX_TRY_STATUS(io_status(av_write_trailer(output_.get()), "finish the MP4 file"));
  avio_flush(io_.get());
  if (sink_.error) return fail(ErrorKind::io, write_error_text(sink_.error));

  ClipRenderSummary s;
  s.frames = frames_;
  s.duration_sec = request_.segments ? denominator_ : static_cast<double>(last_output_end_) * av_q2d(tb);
  s.file_size = static_cast<std::uint64_t>(sink_.size);
  s.width = request_.width;
  s.height = request_.height;
  s.bitrate = request_.bitrate;
  s.encode_sec = std::chrono::duration<double>(Clock::now() - started).count();
  s.fps = s.encode_sec > 0 ? static_cast<double>(frames_) / s.encode_sec : 0;
  report(0, s.duration_sec, true);
  return s;
}

Status truncate_output(int fd) {
  if (::ftruncate(fd, 0) != 0) return fail(ErrorKind::io, write_error_text(errno));
  return ok();
}

}  // namespace

Result<int> h264_level(int width, int height, std::int64_t bitrate, double frame_rate) {
  const std::int64_t macroblocks = std::int64_t((width + 15) / 16) * ((height + 15) / 16);
  const double rate = std::isfinite(frame_rate) && frame_rate > 0 ? static_cast<double>(macroblocks) * frame_rate : 0;
  for (const LevelRow& row : kLevels)
    if (row.macroblocks >= macroblocks && row.bitrate >= bitrate && static_cast<double>(row.macroblock_rate) >= rate)
      return row.level;
  return fail(ErrorKind::invalid_input,
              fmt::format("H.264 output parameters exceed supported levels ({}×{}).", width, height));
}

EncoderThreads encoder_threads(int cores, double seconds, double frame_rate, int height) {
  cores = std::max(1, cores);
  // x264 plans each picture's size from those of the pictures before it;
  // a picture still in flight on another thread counts with its estimate,
  // which runs high, so the stream undershoots by about a third of a percent
  // a thread at 30 frames a second with a one-second buffer. A sixth of the
  // buffer's pictures keeps that within 2 %.
  auto whole = [](double v) { return std::isfinite(v) && v > 0 ? static_cast<int>(std::min(v, 1e6)) : 0; };
  const int by_rate = whole(frame_rate / 6);
  // On a short clip the pictures in flight are a larger part of what the
  // rate control has to even out: a 2 s clip on 3 threads fell 2.5 % under
  // one on slices.
  const int by_length = whole(seconds * frame_rate / 40);
  // A frame thread works a few rows behind the one on the picture it refers to.
  const int by_rows = std::max(1, (std::max(height, 16) + 15) / 16 / 8);
  const int frames = std::min({cores, by_rate, by_length, by_rows});
  if (frames >= 2 || cores == 1) return {std::max(1, frames), false};
  return {std::min(cores, 16), true};
}

RateBuffer rate_buffer(double seconds, double frame_rate) {
  // x264 lets a rate-capped stream's buffer run down to half full and holds
  // it there, and spends more once it is four fifths full; its estimate of
  // what the pictures need follows them over about four buffers' length. So
  // a clip that opens on grain spends the start's excess over a half at once
  // and ends over the figure by that much over its length, and one that cuts
  // from heavy grain to a plainer picture ends under it while the buffer
  // fills and the estimate comes down. On 5 s clips a one-second buffer
  // starting at 0.65 left such a cut at 0.945 of the figure (FFmpeg with the
  // same fields: 0.941), footage with a cut every 2 s at 0.94 and a grainy
  // start at 1.03. Half a second, starting full, follows the pictures twice
  // as fast: 0.96-0.99 and 0.98-1.01. A longer clip evens out on its own,
  // while frame threads (planned from 10 s of 30 fps footage up) fall under
  // the figure by a share that doubles as the buffer halves: from 10 s the
  // buffer is a second, starting at 0.71. A 2 s clip has less time to even
  // out an early excess and starts at 0.65 (0.93 on grain with a cut every
  // second). The buffer holds five pictures at least (one second at most),
  // so a slow source's key frame still fits.
  auto between = [](double x, double x0, double x1, double y0, double y1) {
    if (!std::isfinite(x) || x <= x0) return y0;
    if (x >= x1) return y1;
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
  };
  RateBuffer r;
  r.seconds = between(seconds, 5, 10, 0.5, 1.0);
  if (std::isfinite(frame_rate) && frame_rate > 0) r.seconds = std::max(r.seconds, std::min(1.0, 5 / frame_rate));
  r.fill = seconds <= 5 ? between(seconds, 2, 5, 0.65, 1.0) : between(seconds, 5, 10, 1.0, 0.71);
  return r;
}

int process_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

Status check_render_request(const ClipRenderRequest& r) {
  if (r.width < 2 || r.height < 2 || r.width % 2 || r.height % 2 || r.width > 8192 || r.height > 8192)
    return fail(ErrorKind::invalid_input,
                fmt::format("The output size {}×{} is not an even size the render can make.", r.width, r.height));
  if (r.bitrate < 10'000 || r.bitrate > 800'000'000)
    return fail(ErrorKind::invalid_input, fmt::format("The output bitrate {} bit/s is out of range.", r.bitrate));
  if (!(r.keyframe_interval_sec > 0) || r.keyframe_interval_sec > 60)
    return fail(ErrorKind::invalid_input, "The key-frame interval must be between 0 and 60 seconds.");
  if (r.cores < 0 || r.cores > 1024)
    return fail(ErrorKind::invalid_input, fmt::format("The render cannot plan for {} cores.", r.cores));
  return ok();
}

namespace {

// Runs one render to its end, then gives back what it took: the frame
// plans left (the page takes no more), and the free memory of every malloc
// arena. Pictures, overlays and pushes of several MiB each come and go from
// many threads during a render; without the trim their arenas keep hundreds
// of MiB resident after it, render after render, and without fixed malloc
// thresholds how much depends on the order the threads freed them in.
Result<ClipRenderSummary> run_render(const ClipRenderRequest& request, std::function<Result<int>()> open_file,
                                     const CancelFlag& cancel, const ProgressSink& progress) {
  keep_large_blocks_mapped();
  Result<ClipRenderSummary> result = [&] {
    Render render(request, std::move(open_file), cancel, progress);
    return render.run();
  }();
  if (request.cues) request.cues->close();
  give_back_free_memory();
  return result;
}

}  // namespace

Result<ClipRenderSummary> render_clip(const ClipRenderRequest& request, int fd, const CancelFlag& cancel,
                                      const ProgressSink& progress) {
  return run_render(
      request, [fd]() -> Result<int> { return fd; }, cancel, progress);
}

namespace {

// Renders into the file `open` opens once the source is known to be usable;
// on failure `remove` is given the descriptor, to take away the file while
// its name is still this render's, so an export name never keeps half a
// video and nothing another render made is touched. The file itself is
// never cut short: another name may lead to it by then.
template <class Open, class Remove>
Result<ClipRenderSummary> render_into(const ClipRenderRequest& request, Open&& open, Remove&& remove,
                                      const CancelFlag& cancel, const ProgressSink& progress) {
  UniqueFd fd;
  auto open_file = [&]() -> Result<int> {
    fd = HX_TRY(open());
    return fd.get();
  };
  Result<ClipRenderSummary> result = run_render(request, open_file, cancel, progress);
  if (!result && fd.valid()) (void)remove(fd.get());  // a file left behind is removed at the next start
  return result;
}

// The same file as `fd` (device and inode)?
bool same_file(const struct stat& a, int fd) {
  struct stat b {};
  return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<ClipRenderSummary> render_clip_to_export(const ClipRenderRequest& request, const trovel::ExportNameClaim& claim,
                                                const CancelFlag& cancel, const ProgressSink& progress) {
  const std::string_view project_id = claim.project_id(), partial_name = claim.name();
  HX_TRY_STATUS(trovel::check_project_id(project_id));
  HX_TRY_STATUS(trovel::check_file_name(partial_name));
  if (!partial_name.ends_with(trovel::kPartialExportSuffix))
    return fail(ErrorKind::invalid_input, "Invalid partial export file name: " + std::string(partial_name));
  if (!claim.held()) return fail("The render does not hold its export file's name.");
  HX_TRY_STATUS(check_render_request(request));
  (void)HX_TRY(h264_level(request.width, request.height, request.bitrate));
  return render_into(
      request,
      [&]() -> Result<UniqueFd> {
        (void)HX_TRY(trovel::ensure_project_exports_dir(project_id));
        return trovel::create_export_file(project_id, partial_name);
      },
      [&](int fd) { return trovel::remove_export_file_if_same(project_id, partial_name, fd); }, cancel, progress);
}

Result<ClipRenderSummary> render_clip_to_export(const ClipRenderRequest& request, std::string_view project_id,
                                                std::string_view partial_name, const CancelFlag& cancel,
                                                const ProgressSink& progress) {
  const auto claim = HX_TRY(trovel::ExportNameClaim::take(project_id, partial_name));
  return render_clip_to_export(request, claim, cancel, progress);
}

Result<ClipRenderSummary> render_clip_to_file(const ClipRenderRequest& request, const std::string& path,
                                              const CancelFlag& cancel, const ProgressSink& progress) {
  return render_into(
      request,
      [&]() -> Result<UniqueFd> {
        UniqueFd fd = HX_TRY(open_regular_file(path, O_RDWR | O_CREAT));
        HX_TRY_STATUS(truncate_output(fd.get()));
        return fd;
      },
      [&](int fd) -> Status {
        struct stat there {};
        if (::lstat(path.c_str(), &there) != 0 || !same_file(there, fd)) return ok();
        return trovel::remove_file_if_present(path);
      },
      cancel, progress);
}

}  // namespace hx::render
