/*
 * Opens a video file for analysis and decodes one time range of it, passing frames to the decode
 * stage in the order the decoder returns them. Opening finds the video stream and sets up the
 * decoder; the frame sizes and the stage's state are then derived from that decoder, so they can't
 * be computed earlier. After the seek, a loop reads packets, sends them to the decoder and drains
 * its finished frames into the stage. The stage, an error, cancellation or the end of input ends
 * the loop, and only the last leads to a flush of delayed frames.
 */
#include "video/smart_crop/decode/analysis_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "video/ffmpeg/stream_rotation.h"

namespace hx::video {
namespace {

using Clock = std::chrono::steady_clock;

// Read errors of invalid data in a row after which a file counts as ended.
constexpr int kMaxInvalidReads = 1000;

VisionError cannot_open(const std::string& text) { return decode_failed("Cannot open video: " + text); }

// Turns a computed side into an even one of at least 2. The clamp comes first because converting a
// double outside the integer's range is undefined. Then 0 to 2 give 2, and larger values lose
// their lowest bit: 1081 becomes 1080.
std::uint32_t even_side(double x) {
  const double clamped = std::clamp(x, 0.0, 4294967295.0);
  const auto v = static_cast<std::uint32_t>(clamped);
  return v < 3 ? 2 : v & ~1u;
}

// Rounds down to whole microseconds on each call, so a sum over many short calls comes out
// slightly low.
std::uint64_t micros(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

std::optional<VisionError> check_analysis_range(double start, double end) {
  // Written as a negated comparison so that a NaN on either side is refused too, along with equal
  // or reversed bounds.
  if (!(start < end)) return decode_failed("Invalid analysis range");
  return std::nullopt;
}

// Only the display size is swapped for a quarter turn; the sample and histogram sizes keep the
// decoder's orientation. For 3840x2160 with rotation 1, the display is 2160x3840, the sample scale
// 1920/3840 = 0.5 gives 1920x1080, and the histogram scale 192/3840 = 0.05 gives 192x108.
FrameSizes analysis_frame_sizes(std::uint32_t width, std::uint32_t height, std::uint8_t rotation) {
  FrameSizes s;
  const bool swap = rotation == 1 || rotation == 3;
  s.display_width = swap ? height : width;
  s.display_height = swap ? width : height;
  // The lower bound of 1 avoids a division by zero for a decoder without a known size; its sides
  // of 0 then become 2.
  const double longest = std::max<double>(std::max(width, height), 1.0);
  const double sample = std::min(kSampleMaxSide / longest, 1.0);
  const double histogram = std::min(kHistogramMaxSide / longest, 1.0);
  s.sample_width = even_side(std::round(sample * width));
  s.sample_height = even_side(std::round(sample * height));
  s.histogram_width = even_side(std::round(histogram * width));
  s.histogram_height = even_side(std::round(histogram * height));
  return s;
}

namespace {

// Fails with "Cannot open video: …", "No video stream", "Decoder context: …"
// or "Video decoder: …" (code "decode_failed", fatal).
std::expected<AnalysisSource, VisionError> open_analysis_source(std::string_view path) {
  // A C string ends at its first NUL, so such a path would name a different file from the one
  // given.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(cannot_open(ffmpeg::error_text(AVERROR(EINVAL))));
  // Opened once, without waiting: the format probe and the decoding read
  // this descriptor, never the name again.
  const std::string name(path);
  auto file = open_media_file(name);
  if (!file) {
    struct stat st {};
    // The name is looked up again only to choose the error text; nothing is opened through it.
    if (file.error().is(ErrorKind::invalid_input) || (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      return std::unexpected(cannot_open("not a regular file"));
    return std::unexpected(cannot_open(file.error().text));
  }
  auto opened = ffmpeg::open_media_input(*file, path);
  if (!opened) return std::unexpected(cannot_open(opened.error().text));
  AnalysisSource source;
  source.input = std::move(*opened);

  const int index = av_find_best_stream(source.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return std::unexpected(decode_failed("No video stream"));
  const AVStream& stream = *source.input->streams[index];
  source.stream_index = index;
  // Seconds per timestamp tick: with a time base of 1/90000, 180000 ticks are 2 seconds.
  source.time_base = static_cast<double>(stream.time_base.num) / static_cast<double>(stream.time_base.den);
  source.frame_rate = stream.avg_frame_rate.den != 0
                          ? static_cast<double>(stream.avg_frame_rate.num) / stream.avg_frame_rate.den
                          : 30.0;
  source.rotation = ffmpeg::stream_rotation(stream);

  source.decoder.reset(avcodec_alloc_context3(nullptr));
  if (!source.decoder) return std::unexpected(decode_failed("Decoder context: " + ffmpeg::error_text(AVERROR(ENOMEM))));
  if (const int r = avcodec_parameters_to_context(source.decoder.get(), stream.codecpar); r < 0) {
    return std::unexpected(decode_failed("Decoder context: " + ffmpeg::error_text(r)));
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  // An unknown processor count (0) gives 4 threads, a single processor 2, and 8 processors 8.
  const int threads = cpus == 0 ? 4 : static_cast<int>(std::max(cpus, 2u));
  source.decoder->thread_count = threads;
  // Frame threading holds back frames while later packets are decoded, which is why the decoding
  // loop has to be followed by a flush. Thread settings and flags take effect only if set before
  // avcodec_open2.
  source.decoder->thread_type = FF_THREAD_FRAME;
  source.decoder_threads = static_cast<std::uint64_t>(threads);
  // The codec id was filled in by the parameter copy above. The flag permits shortcuts that do not
  // follow the H.264 standard exactly, so decoded pixels may differ slightly; fast_decode records
  // that it was requested.
  if (source.decoder->codec_id == AV_CODEC_ID_H264) {
    source.decoder->flags2 |= AV_CODEC_FLAG2_FAST;
    source.fast_decode = true;
  }
  const AVCodec* codec = avcodec_find_decoder(source.decoder->codec_id);
  if (!codec) return std::unexpected(decode_failed("Video decoder: " + ffmpeg::error_text(AVERROR_DECODER_NOT_FOUND)));
  if (codec->type != AVMEDIA_TYPE_VIDEO) {
    return std::unexpected(decode_failed("Video decoder: " + ffmpeg::error_text(AVERROR_INVALIDDATA)));
  }
  if (const int r = avcodec_open2(source.decoder.get(), codec, nullptr); r < 0) {
    return std::unexpected(decode_failed("Video decoder: " + ffmpeg::error_text(r)));
  }
  return source;
}

}  // namespace

// Cancellation is not an error here: the call returns successfully with whatever was decoded so
// far, so a caller that must tell the cases apart has to look at the flag itself.
std::expected<DecodedRange, VisionError> decode_analysis_range(std::string_view path, double start, double end,
                                                               DecodeEndpoints& endpoints,
                                                               const NativeJobCancelFlag& cancel,
                                                               const NativeJobContext& context) {
  // Comes first so that a bad range fails without touching the file.
  if (auto bad = check_analysis_range(start, end)) return std::unexpected(std::move(*bad));
  AnalysisSource source = HX_TRY(open_analysis_source(path));
  AVCodecContext* decoder = source.decoder.get();

  // Negative sizes become 0 before the cast, which would otherwise turn them into huge unsigned
  // values.
  const auto width = static_cast<std::uint32_t>(std::max(decoder->width, 0));
  const auto height = static_cast<std::uint32_t>(std::max(decoder->height, 0));
  const FrameSizes sizes = analysis_frame_sizes(width, height, source.rotation);
  DecodedRange out;
  // Values are matched to the members by position, so this list has to change together with the
  // order of DecodeRange's fields.
  out.range = {source.time_base,
               start,
               end,
               end - start,
               sizes.display_width,
               sizes.display_height,
               sizes.sample_width,
               sizes.sample_height,
               sizes.histogram_width,
               sizes.histogram_height,
               source.rotation};
  out.frame_rate = source.frame_rate;
  out.decoder_threads = source.decoder_threads;
  out.fast_decode = source.fast_decode;
  out.state =
      HX_TRY(new_decode_stage_state(out.range, source.frame_rate, decoder->width, decoder->height, decoder->pix_fmt));

  // To a key frame at or before the start, or the file's start when none
  // lies before it (a file cut from a stream may begin with packets that are
  // no key frame).
  if (const Status sought = ffmpeg::seek_to_or_before(source.input.get(), start); !sought)
    return std::unexpected(decode_failed("Seek: " + sought.error().text));
  avcodec_flush_buffers(decoder);
  const auto decode_started = Clock::now();

  ffmpeg::Frame frame = ffmpeg::make_frame();
  ffmpeg::Packet packet = ffmpeg::make_packet();
  bool key_seen = false;
  bool stopped = false;  // the stage said stop, or the job was cancelled
  int invalid_reads = 0;
  // Set by drain, whose false result covers both a requested stop and an error; this tells the two
  // apart after the loop.
  std::optional<VisionError> failure;

  // Receives every frame the decoder has ready; false once the stage stops
  // or fails.
  auto drain = [&]() -> bool {
    for (;;) {
      const auto before = Clock::now();
      const int got = avcodec_receive_frame(decoder, frame.get());
      out.stats.codec_api_us += micros(before, Clock::now());
      // Every negative code ends the drain as a success: the decoder wanting more input, its end
      // of stream, and a decoding error alike. The loop then goes on with the next packet.
      if (got < 0) return true;
      FrameResult result = process_decoded_frame(out.range, out.state, *frame, endpoints, cancel, context);
      // Released before the result is examined, so all paths out of the loop leave the frame empty
      // for reuse.
      av_frame_unref(frame.get());
      if (!result) {
        failure = std::move(result.error());
        return false;
      }
      if (*result == FrameOutcome::Stop) return false;
    }
  };

  for (;;) {
    const int read = av_read_frame(source.input.get(), packet.get());
    // Polled after the read and before its result is used, so the packet may already hold data and
    // is released here.
    if (cancel.is_cancelled()) {
      av_packet_unref(packet.get());
      stopped = true;
      break;
    }
    // The counter rises only for invalid data and is reset by a successful read. The first 999
    // such errors in a row are retried; the 1000th falls through to the next line and ends
    // reading.
    if (read == AVERROR_INVALIDDATA && ++invalid_reads < kMaxInvalidReads) continue;
    // Other read errors are treated like the end of the file: the frames decoded so far are kept
    // and the decoder is still flushed.
    if (read < 0) break;
    invalid_reads = 0;
    // Drops packets of other streams, and video packets ahead of the first key frame, since those
    // may refer to frames that were never decoded.
    if (packet->stream_index != source.stream_index || (!key_seen && (packet->flags & AV_PKT_FLAG_KEY) == 0)) {
      av_packet_unref(packet.get());
      continue;
    }
    key_seen = true;
    const auto before = Clock::now();
    const int sent = avcodec_send_packet(decoder, packet.get());
    out.stats.codec_api_us += micros(before, Clock::now());
    // The decoder keeps its own reference or copy of the data, so the packet can be released
    // whether or not it was accepted.
    av_packet_unref(packet.get());
    // A packet the decoder rejects is skipped, so one damaged packet does not end the analysis.
    if (sent < 0) continue;
    if (!drain()) {
      stopped = true;
      break;
    }
  }
  // A null packet tells the decoder that no input follows, which makes it release its delayed
  // frames. This is skipped after a stop or cancellation, when no more frames are wanted.
  if (!stopped && !cancel.is_cancelled()) {
    const auto before = Clock::now();
    (void)avcodec_send_packet(decoder, nullptr);
    out.stats.codec_api_us += micros(before, Clock::now());
    // The return value is not needed because nothing is left to read; a stage error is still kept
    // in `failure`, checked next.
    drain();
  }
  if (failure) return std::unexpected(std::move(*failure));
  // Wall time that also includes reading packets and the stage's work, unlike codec_api_us, which
  // adds up only the decoder calls.
  out.stats.decode_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - decode_started).count());
  return out;
}

}  // namespace hx::video
