/*
 * Turns a project's video into a set of 120-pixel-high JPEG thumbnails, one for each whole second,
 * and stores them as a cover image, an NDJSON pack and a JSON index. The calling thread opens the
 * video once, looks for a pack that can be reused, and otherwise decodes and scales frames and
 * deals copies of them round-robin to the encoder workers. ThumbnailDecodeState carries the run:
 * its sample counters decide which frame serves which second and feed the progress events. The
 * queues must be closed before the workers are joined; their results are then sorted back into
 * time order. The marker file, named by the video's fingerprint and holding the pack key, is
 * written last, so a later run finds the pack through it.
 */
#include "video/ffmpeg/studio_thumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/whole_file.h"
#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/media_input.h"
#include "video/ffmpeg/studio_clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace hx::video::ffmpeg {
namespace fs = std::filesystem;
namespace {

// Shortest gap between two unforced progress events; forced ones ignore it.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// Consecutive unreadable packets after which the input counts as ended.
constexpr int kMaxInvalidReads = 100000;

// The scaler with the source geometry it was made for.
struct ThumbnailScaler {
  // Geometry and format are kept beside the context because it converts just this one kind of
  // source; drain_decoded_frames compares each due frame with them before scaling.
  Scaler context;
  int src_width = 0;
  int src_height = 0;
  int src_format = AV_PIX_FMT_NONE;
  // Output width in pixels; the RGB frames are allocated with it, so it has to match the width the
  // context was created for.
  std::uint32_t width = 0;
};

// Sample i is taken at whole second i.
double sample_time(std::uint64_t i) { return std::round(10.0 * static_cast<double>(i)) / 10.0; }

// Samples 0 … floor(duration) for a known positive duration, else one at 0.
std::uint64_t sample_count(std::int64_t duration) {
  // FFmpeg marks an unknown duration with a negative value, so that case also lands here and still
  // gets the sample at 0.
  if (duration <= 0) return 1;
  // The duration is in microseconds: 2,500,000 gives last = 2 and so three samples, at 0, 1 and 2
  // s.
  const std::uint64_t last = static_cast<std::uint64_t>(duration) / 1000000;
  return last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
}

// Keeps the aspect ratio at height 120: 1920×1080 gives 213.33, rounded to 213. The height is
// raised to at least 1 against a division by zero, and the result to at least 1 so that a very
// narrow picture still has a column.
std::uint32_t thumbnail_width(int width, int height) {
  const float w = static_cast<float>(width) / static_cast<float>(std::max(height, 1)) * 120.0f;
  const float r = std::max(1.0f, std::round(w));
  // Converting a float outside the target's range is undefined behaviour, so the limit is tested
  // before the cast.
  if (!(r < 4294967296.0f)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Builds the scaler for the geometry the opened decoder reports. An unusable source and a context
// that swscale declines to create end in the same error, because both leave the context empty.
Result<ThumbnailScaler> create_thumbnail_scaler(const AVCodecContext& decoder, std::uint32_t width) {
  ThumbnailScaler scaler;
  scaler.src_width = decoder.width;
  scaler.src_height = decoder.height;
  scaler.src_format = decoder.pix_fmt;
  scaler.width = width;
  // swscale takes an int, so a wider value is clamped here instead of turning negative in the
  // cast.
  const int out_width = width > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                            ? std::numeric_limits<int>::max()
                            : static_cast<int>(width);
  // The scaler library stops the process on a source format it does not
  // know (a stream whose format is still unknown after probing), so such a
  // source is refused here as the scaler would refuse it.
  const bool usable = decoder.width > 0 && decoder.height > 0 && decoder.pix_fmt != AV_PIX_FMT_NONE &&
                      sws_isSupportedInput(decoder.pix_fmt) > 0;
  if (usable) {
    scaler.context.reset(sws_getContext(decoder.width, decoder.height, decoder.pix_fmt, out_width,
                                        static_cast<int>(kThumbnailHeight), AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR,
                                        nullptr, nullptr, nullptr));
  }
  if (!scaler.context) return fail("Failed to create scaler: " + error_text(AVERROR_INVALIDDATA));
  return scaler;
}

// The generator's state of one run.
struct ThumbnailDecodeState {
  // Sample i goes to worker i modulo the worker count; the vector must be filled before the first
  // job is sent, since its size is the divisor.
  std::vector<ThumbnailWorker> workers;
  // The last scaled frame; absent until the first frame is scaled.
  Frame last_frame;
  // Totals and the time of the last event, as emit_studio_thumbnails_progress needs them to hold
  // events back.
  ThumbnailProgress progress;
  // Number of samples wanted, taken from the claimed duration; at least 1 once set.
  std::uint64_t samples = 0;
  // Next sample to hand out. Samples leave in rising order without gaps, so those below it have
  // been sent.
  std::uint64_t next_index = 0;
  // Jobs accepted by the queues, reported as progress; it counts frames handed over, not JPEGs
  // finished.
  std::uint64_t done = 0;
  // Video frames the decoder gave back. A file may claim any duration, so no
  // more samples are handed out than one past the frames actually decoded.
  std::uint64_t decoded_frames = 0;

  bool pending() const { return next_index < samples; }
  // With one frame decoded, samples 0 and 1 may go out and sample 2 has to wait for a second
  // frame. A file of ten frames that claims a million seconds thus yields at most eleven
  // thumbnails.
  bool under_cap() const { return next_index <= decoded_frames; }

  // A closed queue still delivers the jobs it holds; it is the end signal that a worker's receive
  // loop waits for.
  void close_queues() {
    for (auto& w : workers) w.queue().close();
  }
  // Error paths: every queue is closed first, then each worker is waited
  // for (it finishes the few jobs still queued). An exception that leaves
  // the run does the same through the workers' destructors.
  void abandon_workers() {
    // Closing the whole set before the first wait lets the workers wind down side by side rather
    // than one after another.
    close_queues();
    for (auto& w : workers) w.stop();
  }
};

// Copies the scaled picture into a job and queues it. The caller passes state.next_index as the
// index, because both counters advance by one on success; a failed send leaves them as they were.
Status send_thumbnail_job(ThumbnailDecodeState& state, std::uint64_t index, double t, const AVFrame& frame) {
  const auto stride = static_cast<std::size_t>(frame.linesize[0]);
  ThumbnailJob job;
  job.frame_index = index;
  job.t = t;
  job.row_stride = stride;
  // Whole rows are copied, alignment padding included, so the stride travels with the job. The
  // copy gives the worker its own pixels: one scaled frame may serve several samples and be kept
  // as the last frame as well.
  job.pixels.assign(frame.data[0], frame.data[0] + stride * kThumbnailHeight);
  // With four workers, samples 0, 4 and 8 go to worker 0 and sample 5 to worker 1. A send fails
  // once the worker has ended and closed its queue, and that stops the run.
  if (!state.workers[index % state.workers.size()].queue().send(std::move(job))) {
    return fail("Thumbnail encoder worker disconnected");
  }
  ++state.next_index;
  ++state.done;
  emit_studio_thumbnails_progress(state.progress, state.done, false);
  return ok();
}

// Takes the frames the decoder has ready and hands out the samples that have come due. Frames that
// come too early are counted and dropped without the cost of scaling. Returns a failure just when
// a job cannot be sent; the decoder running dry is the normal end.
Status drain_decoded_frames(ThumbnailDecodeState& state, AVCodecContext& decoder, const ThumbnailScaler& scaler,
                            double time_base, AVFrame& frame) {
  while (avcodec_receive_frame(&decoder, &frame) >= 0) {
    // Counted ahead of the checks below, so frames that are passed over raise the cap too.
    ++state.decoded_frames;
    // Releases the picture on each way out of the loop body, the continues and the early return
    // included.
    struct Unref {
      AVFrame& f;
      ~Unref() { av_frame_unref(&f); }
    } unref{frame};
    if (!state.pending()) continue;
    const std::int64_t pts = frame.pts == AV_NOPTS_VALUE ? 0 : frame.pts;
    // The extra millisecond absorbs timestamp rounding: a frame at 0.9995 s becomes 1.0005 and
    // serves the sample at 1 s instead of leaving it to the next frame.
    const double ft = static_cast<double>(pts) * time_base + 0.001;
    if (sample_time(state.next_index) > ft) continue;

    // A stream may change its size or format midway. Such a frame does not fit the scaler, so the
    // sample stays pending and a later matching frame, or the last scaled one, takes it.
    if (frame.width != scaler.src_width || frame.height != scaler.src_height || frame.format != scaler.src_format) {
      continue;
    }
    Frame rgb(av_frame_alloc());
    if (!rgb) continue;
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = static_cast<int>(scaler.width);
    rgb->height = static_cast<int>(kThumbnailHeight);
    // The 32-byte alignment can make a row longer than width × 3. As with the other failures
    // around it, an allocation that fails skips this frame and leaves the sample pending.
    if (av_frame_get_buffer(rgb.get(), 32) < 0) continue;
    const int scaled =
        sws_scale(scaler.context.get(), frame.data, frame.linesize, 0, frame.height, rgb->data, rgb->linesize);
    if (scaled <= 0) continue;

    // One frame can serve several seconds. If samples 1 to 3 are pending and the next frame is
    // shown at 3.2 s, it is sent for all three, as far as the cap allows; what the cap holds back
    // waits for further frames.
    while (state.pending() && state.under_cap() && sample_time(state.next_index) <= ft) {
      HX_TRY_STATUS(send_thumbnail_job(state, state.next_index, sample_time(state.next_index), *rgb));
    }
    // Moved after the loop, which still reads the picture. It is kept even when the cap stopped
    // the loop early, so that the final fill can use it.
    state.last_frame = std::move(rgb);
  }
  return ok();
}

// Covers the seconds after the last picture. A 10 s clip at 25 fps has its last frame at 9.96 s,
// so sample 10 finds no frame of its own and repeats the one scaled for sample 9. When nothing was
// ever scaled it sends nothing, and the caller reports the empty result.
Status fill_with_last_frame(ThumbnailDecodeState& state) {
  if (!state.last_frame) return ok();
  while (state.pending() && state.under_cap()) {
    HX_TRY_STATUS(send_thumbnail_job(state, state.next_index, sample_time(state.next_index), *state.last_frame));
  }
  return ok();
}

// Whether the decoder may leave out this packet's picture when no other
// picture refers to it. Such a picture, shown before the next sample is due,
// would be decoded only to be passed over (samples only move forward), and
// leaving it out changes no other picture. Not before more pictures were
// decoded than there are samples: until then their count still caps the
// samples handed out.
bool skippable(const ThumbnailDecodeState& state, const AVPacket& packet, double time_base) {
  if (packet.pts == AV_NOPTS_VALUE || state.decoded_frames <= state.samples || !state.pending()) return false;
  const double shown = static_cast<double>(packet.pts) * time_base + 0.001;
  // Must use the same offset and comparison as drain_decoded_frames; otherwise a picture that is
  // due there could be left out here.
  return shown < sample_time(state.next_index);
}

// Feeds the chosen stream's packets to the decoder until the samples are served or the input ends,
// then flushes and fills up the rest. A read error other than invalid data ends the input like its
// regular end, so what was decoded up to there still becomes thumbnails.
Status decode_loop(ThumbnailDecodeState& state, AVFormatContext& input, int stream_index, AVCodecContext& decoder,
                   const ThumbnailScaler& scaler, double time_base) {
  Packet packet = make_packet();
  Frame frame(av_frame_alloc());
  if (!packet || !frame) return fail(error_text(AVERROR(ENOMEM)));

  bool served = false;
  int invalid_reads = 0;
  for (;;) {
    const int read = av_read_frame(&input, packet.get());
    if (read == AVERROR_INVALIDDATA) {
      if (++invalid_reads >= kMaxInvalidReads) break;
      continue;
    }
    // A different answer from the reader breaks the run of invalid reads, so scattered damage does
    // not add up to the limit.
    invalid_reads = 0;
    if (read < 0) break;
    const bool ours = packet->stream_index == stream_index;
    // Set anew before each packet is sent, as the choice holds for this packet alone.
    if (ours) decoder.skip_frame = skippable(state, *packet, time_base) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    const int sent = ours ? avcodec_send_packet(&decoder, packet.get()) : -1;
    // The decoder holds its own reference to what it accepted, so the packet is released here for
    // both outcomes and for packets of other streams.
    av_packet_unref(packet.get());
    // A packet the decoder rejects is passed over, and decoding goes on with the next one.
    if (!ours || sent < 0) continue;
    HX_TRY_STATUS(drain_decoded_frames(state, decoder, scaler, time_base, *frame));
    if (!state.pending()) {
      served = true;
      break;
    }
  }
  if (!served && state.pending()) {
    // The null packet puts the decoder into draining mode. Frames held back for reordering or by
    // the frame threads come out only then, and without this the end of the clip would be lost.
    avcodec_send_packet(&decoder, nullptr);
    HX_TRY_STATUS(drain_decoded_frames(state, decoder, scaler, time_base, *frame));
  }
  return fill_with_last_frame(state);
}

// A file of the pack; anything but a regular file (a FIFO put in its place)
// counts as absent, without waiting on it.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read that fails midway answers none rather than the part read so far, which could pass for
    // a complete marker or index.
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string double_text(double value) { return json::dump(json::Json(value)); }

// Declared ahead because find_reusable_pack needs both names; the definitions follow further down.
std::string studio_thumbnail_index_name(std::string_view pack_key);

std::string studio_thumbnail_pack_name(std::string_view pack_key);

// The pack of an earlier build, when every reuse condition holds.
std::optional<StudioThumbnailResult> find_reusable_pack(const fs::path& data_dir, const UniqueFd& video,
                                                        const std::string& video_file_name, const fs::path& marker) {
  // The marker's text leads to the other files: its key gives the index and pack names. A check
  // that fails answers none, which makes the caller build a new pack instead of reporting an
  // error.
  const auto marker_text = read_whole_file(marker);
  if (!marker_text || !utf8::valid(*marker_text)) return std::nullopt;
  const auto key = parse_pack_key(*marker_text);
  if (!key) return std::nullopt;

  StudioThumbnailResult result;
  result.index_file_name = studio_thumbnail_index_name(*key);
  result.pack_file_name = studio_thumbnail_pack_name(*key);
  result.video_file_name = video_file_name;
  const fs::path index_path = data_dir / result.index_file_name;

  std::error_code ec;
  if (!fs::is_regular_file(data_dir / result.pack_file_name, ec)) return std::nullopt;
  struct stat index_info {
  }, video_info{};
  // The video's time comes from the open descriptor, so it belongs to the very file that would be
  // decoded, even if the path has been replaced since.
  if (::stat(index_path.c_str(), &index_info) != 0 || ::fstat(video.get(), &video_info) != 0) return std::nullopt;
  const auto& index_time = index_info.st_mtim;
  const auto& video_time = video_info.st_mtim;
  // Refuses an index written before the video's last change; equal times, compared to the
  // nanosecond, are accepted.
  if (index_time.tv_sec < video_time.tv_sec ||
      (index_time.tv_sec == video_time.tv_sec && index_time.tv_nsec < video_time.tv_nsec))
    return std::nullopt;

  const auto index_text = read_whole_file(index_path);
  if (!index_text || !utf8::valid(*index_text)) return std::nullopt;
  const auto index = json::parse(*index_text);
  if (!index || !index->is_object()) return std::nullopt;

  // Answers null for an absent member, which lets the lookups below fall back to the snake_case
  // spelling.
  auto member = [&](const char* name) -> const json::Json* {
    auto it = index->find(name);
    return it == index->end() ? nullptr : &*it;
  };
  const json::Json* video_member = member("videoFile");
  if (!video_member) video_member = member("video_file");
  if (!video_member || !video_member->is_string() || video_member->get_ref<const std::string&>() != video_file_name) {
    return std::nullopt;
  }
  const json::Json* height = member("height");
  if (!height || !(height->is_number_unsigned() || height->is_number_integer()) ||
      height->get<std::int64_t>() != static_cast<std::int64_t>(kThumbnailHeight)) {
    return std::nullopt;
  }
  const auto interval = read_interval_option(*index);
  // Written as a negated comparison so that a NaN interval is refused too. An interval of 1.0005
  // passes, 1.01 does not.
  if (!interval || !(std::fabs(*interval - 1.0) <= 0.001)) return std::nullopt;
  const json::Json* frames = member("frames");
  if (!frames || !frames->is_array() || frames->empty()) return std::nullopt;

  // Stands in when the index names no cover. The second spelling is consulted just when the first
  // is absent; a member that is not a string keeps this default.
  std::string cover = "thumb-0000.jpg";
  if (const json::Json* c = member("coverFile")) {
    if (c->is_string()) cover = c->get<std::string>();
  } else if (const json::Json* c2 = member("cover_file")) {
    if (c2->is_string()) cover = c2->get<std::string>();
  }
  if (!fs::is_regular_file(data_dir / cover, ec)) return std::nullopt;

  result.interval_sec = *interval;
  result.count = frames->size();
  return result;
}

}  // namespace

// Sends one progress event, or holds it back. An unforced event needs both a changed whole
// percentage and 50 ms since the last one; the forced calls at the start and end of a run get past
// both tests.
void emit_studio_thumbnails_progress(ThumbnailProgress& progress, std::uint64_t done, bool forced) {
  if (!progress.sink) return;
  // Clamped so that the reported ratio cannot pass 1.
  const std::uint64_t d = std::min(done, progress.total);
  const double ratio = progress.total == 0 ? 1.0 : static_cast<double>(d) / static_cast<double>(progress.total);
  // With 400 samples, the first gives 0.25 and rounds to 0, the percentage already sent at the
  // start, so it stays silent; the third gives 0.75, rounds to 1 and may go out.
  const double raw_percent = std::round(100.0 * ratio);
  const auto percent = static_cast<std::uint32_t>(std::clamp(raw_percent, 0.0, 4294967295.0));
  const auto now = progress.clock ? progress.clock() : SteadyClock::now();

  if (!forced) {
    // A clock reading before the last event also counts as too soon, so a supplied clock that
    // steps back causes no burst.
    const bool too_soon = progress.last_time &&
                          (now < *progress.last_time || now - *progress.last_time < kProgressInterval);
    if (progress.emitted && percent == progress.last_percent) return;
    if (too_soon) return;
  }
  // Recorded before the emission, so a sink that throws is held to the same pace as one that
  // works.
  progress.emitted = true;
  progress.last_percent = percent;
  progress.last_time = now;

  json::Json payload = json::Json::object();
  payload["projectId"] = progress.project_id;
  payload["done"] = d;
  payload["total"] = progress.total;
  payload["ratio"] = ratio;
  try {
    progress.sink->emit(kStudioThumbnailsProgressEvent, payload);
  } catch (...) {
    // A failed emission changes nothing of the run.
  }
}

namespace {

std::string studio_thumbnail_index_name(std::string_view pack_key) {
  return fmt::format("clip-thumbnails-{}.json", pack_key);
}

namespace {

// File names of one pack.
}  // namespace
std::string studio_thumbnail_pack_name(std::string_view pack_key) {
  return fmt::format("clip-thumbnails-{}.ndjson", pack_key);
}

}  // namespace
// The position is padded to at least four digits: 7 gives 0007, while 12345 keeps its five.
std::string studio_thumbnail_frame_name(std::string_view pack_key, std::uint64_t position) {
  return fmt::format("thumb-{}-{:04}.jpg", pack_key, position);
}
// Because the fingerprint is part of the name, a video with another size or write time looks for
// another marker and does not find the old one.
std::string studio_thumbnail_marker_name(std::string_view fingerprint) {
  return fmt::format(".studio-thumbnails-v5-{}.cache", fingerprint);
}

// Reads a UUID in its urn (9 + 36 characters), braced (1 + 36 + 1), hyphenated (36) or plain (32)
// form and answers 32 lowercase hex digits, so the forms lead to the same file names. Nothing is
// trimmed: a plain key with a newline after it has 33 characters and is refused.
std::optional<std::string> parse_pack_key(std::string_view text) {
  std::string_view body = text;
  bool hyphenated = false;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
    hyphenated = true;
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    hyphenated = true;
  } else if (body.size() == 36) {
    hyphenated = true;
  } else if (body.size() != 32) {
    return std::nullopt;
  }
  std::string key;
  key.reserve(32);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Hyphens are required at exactly these places; the 36 characters less these four leave the 32
    // digits.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!is_ascii_hex_digit(c)) return std::nullopt;
    key.push_back(ascii_lower(c));
  }
  if (key.size() != 32) return std::nullopt;
  return key;
}

namespace {

// Writes the cover, the pack file and the index for the frames (sorted, not
// empty), each in one piece under its final name, in that order.
Status write_studio_thumbnail_index(const fs::path& data_dir, std::string_view pack_key, std::string_view index_name,
                                    std::string_view pack_name, std::string_view video_file_name,
                                    std::span<const EncodedThumbnail> frames) {
  std::string pack;
  pack.reserve(frames.size() * 1024);
  std::vector<StudioThumbnailFrame> entries;
  entries.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const EncodedThumbnail& f = frames[i];
    // The line is put together by hand, one JSON object per frame; Base64 text holds no character
    // that JSON would need escaped.
    pack += "{\"t\":";
    pack += double_text(f.t);
    pack += ",\"jpeg\":\"";
    pack += f.base64;
    pack += "\"}\n";
    std::string name = studio_thumbnail_frame_name(pack_key, i);
    // The first frame alone becomes a JPEG file of its own, the cover. The others are stored in
    // the pack, though the index lists a name for each.
    if (i == 0) {
      HX_TRY_STATUS(write_whole_file(data_dir / name,
                                     std::string_view(reinterpret_cast<const char*>(f.jpeg.data()), f.jpeg.size())));
    }
    entries.push_back({f.t, std::move(name)});
  }
  HX_TRY_STATUS(write_whole_file(data_dir / std::string(pack_name), pack));

  json::Ordered list = json::Ordered::array();
  for (const StudioThumbnailFrame& e : entries) {
    json::Ordered item = json::Ordered::object();
    item["t"] = e.t;
    item["file"] = e.file;
    list.push_back(std::move(item));
  }
  json::Ordered index = json::Ordered::object();
  index["version"] = kStudioThumbnailIndexVersion;
  index["intervalSec"] = 1.0;
  index["videoFile"] = std::string(video_file_name);
  index["height"] = kThumbnailHeight;
  index["format"] = "jpeg";
  index["packFile"] = std::string(pack_name);
  index["coverFile"] = entries.empty() ? std::string() : entries.front().file;
  index["frames"] = std::move(list);
  std::string text;
  try {
    // Serializing can throw, and the exception is turned into a failure here so that callers deal
    // with one kind of error.
    text = json::pretty(index);
  } catch (const std::exception& e) { return fail(std::string("Failed to serialize index: ") + e.what()); }
  return write_whole_file(data_dir / std::string(index_name), text);
}

}  // namespace

Result<StudioThumbnailResult> generate_studio_thumbnails(const fs::path& data_dir, const std::string& video_file_name,
                                                         bool force, std::shared_ptr<platform::EventSink> sink,
                                                         const std::string& project_id) {
  // The empty clock makes the progress code read the steady clock.
  return generate_studio_thumbnails(data_dir, video_file_name, force, std::move(sink), project_id, {});
}

Result<StudioThumbnailResult> generate_studio_thumbnails(const fs::path& data_dir, const std::string& video_file_name,
                                                         bool force, std::shared_ptr<platform::EventSink> sink,
                                                         const std::string& project_id,
                                                         std::function<SteadyClock::time_point()> clock) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(os_error_text(ec));

  const fs::path video_path = data_dir / video_file_name;
  // Opened once (no link, no FIFO or device): the fingerprint, the reuse
  // check and the decoding read this descriptor only.
  auto video = open_media_file(video_path, LinkPolicy::refuse);
  if (!video) {
    // A directory in the video's place gets the same text as an absent file.
    if (video.error().is(ErrorKind::not_found) || fs::is_directory(video_path, ec))
      return fail(fmt::format("Missing {} in project data. Finish clip processing first.", video_file_name));
    return fail(std::move(video.error()));
  }
  const std::string fingerprint = HX_TRY(source_fingerprint(*video, video_path));
  const fs::path marker = data_dir / studio_thumbnail_marker_name(fingerprint);

  ThumbnailDecodeState state;
  state.progress.project_id = project_id;
  state.progress.sink = std::move(sink);
  state.progress.clock = std::move(clock);

  if (!force) {
    // On reuse the caller gets one forced event at ratio 1 and no worker is started. With force
    // set, the check is skipped and the new pack gets a fresh key, so it does not overwrite the
    // earlier one.
    if (auto reused = find_reusable_pack(data_dir, *video, video_file_name, marker)) {
      state.progress.total = reused->count;
      emit_studio_thumbnails_progress(state.progress, reused->count, true);
      return *reused;
    }
  }

  std::string pack_key = uuid_v4();
  // Leaves the 32-digit form that parse_pack_key accepts when the marker is read back.
  std::erase(pack_key, '-');
  StudioThumbnailResult result;
  result.index_file_name = studio_thumbnail_index_name(pack_key);
  result.pack_file_name = studio_thumbnail_pack_name(pack_key);
  result.video_file_name = video_file_name;

  auto opened = open_media_input(*video, video_path.string());
  if (!opened) return fail(opened.error().context("Input error: "));
  Input input = std::move(*opened);

  // The container's duration, which may be wrong or unknown; the cap on decoded frames and the
  // final correction of the total make up for a claim that is too long.
  state.samples = sample_count(input->duration);
  state.progress.total = state.samples;
  emit_studio_thumbnails_progress(state.progress, 0, true);

  const int stream_index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream_index < 0) return fail("No video stream found");
  const AVStream* stream = input->streams[stream_index];
  const double time_base = av_q2d(stream->time_base);

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  // The context can be allocated without a codec, so a missing decoder gets its own message
  // further down.
  CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder) return fail("Failed to create codec context: " + error_text(AVERROR(ENOMEM)));
  if (const int r = avcodec_parameters_to_context(decoder.get(), stream->codecpar); r < 0) {
    return fail("Failed to create codec context: " + error_text(r));
  }
  if (!codec || !av_codec_is_decoder(codec) || codec->type != AVMEDIA_TYPE_VIDEO) {
    return fail("Failed to create video decoder: " + error_text(AVERROR_DECODER_NOT_FOUND));
  }
  // FFmpeg's own frame (and slice) threads, as many as it judges the CPU
  // count allows; the generator stays the decoder's only caller.
  decoder->thread_count = 0;
  decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (const int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) {
    return fail("Failed to create video decoder: " + error_text(r));
  }

  const std::uint32_t width = thumbnail_width(decoder->width, decoder->height);
  const ThumbnailScaler scaler = HX_TRY(create_thumbnail_scaler(*decoder, width));

  try {
    for (std::size_t k = 0; k < kThumbnailWorkerCount; ++k) {
      // Each worker gets a queue of its own with room for 40 jobs, which bounds the scaled
      // pictures waiting in memory.
      state.workers.emplace_back(std::make_shared<ThumbnailQueue>(kThumbnailQueueCapacity), width, kThumbnailHeight);
    }
  } catch (const std::system_error& e) {
    // Starting a thread can fail after some are already running; those are closed and joined
    // before the error is returned.
    state.abandon_workers();
    return fail(std::string("Task join error: ") + e.what());
  }

  if (auto decoded = decode_loop(state, *input, stream_index, *decoder, scaler, time_base); !decoded) {
    state.abandon_workers();
    return fail(std::move(decoded.error()));
  }
  // The last picture and the demuxer are no longer needed, so their memory is released before the
  // wait for the encoders.
  state.last_frame.reset();
  input.reset();

  // Has to come before the joins: a worker ends when its queue is closed and empty, so joining an
  // open one would wait forever.
  state.close_queues();
  std::vector<EncodedThumbnail> collected;
  for (auto& worker : state.workers) {
    auto part = worker.join();
    if (!part) {
      // The first failing worker, in worker order, supplies the error; the rest are waited for and
      // their results dropped.
      state.abandon_workers();
      return fail(std::move(part.error()));
    }
    std::move(part->begin(), part->end(), std::back_inserter(collected));
  }
  // The parts arrive grouped by worker, as 0, 4, 8 and then 1, 5, 9. The index and the choice of
  // the cover rely on time order.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const EncodedThumbnail& a, const EncodedThumbnail& b) { return a.frame_index < b.frame_index; });
  if (collected.empty()) return fail("Could not extract any thumbnail frames.");

  // The pack and the index must be complete before the marker names their key; if a write fails,
  // the function returns and no marker points to a partial pack.
  HX_TRY_STATUS(write_studio_thumbnail_index(data_dir, pack_key, result.index_file_name, result.pack_file_name,
                                             video_file_name, collected));
  // A marker that cannot be written only costs a rebuild next time.
  (void)write_whole_file(marker, pack_key);

  // Samples a damaged duration claimed beyond what was decoded are not owed.
  if (collected.size() < state.progress.total) state.progress.total = collected.size();
  // Forced, so the listener sees the end at ratio 1 even within 50 ms of the previous event.
  emit_studio_thumbnails_progress(state.progress, collected.size(), true);

  result.interval_sec = 1.0;
  result.count = collected.size();
  result.height = kThumbnailHeight;
  return result;
}

}  // namespace hx::video::ffmpeg
