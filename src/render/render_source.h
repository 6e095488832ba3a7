#pragma once
// The source of a clip render: opened through the program's media open,
// its video stream and decoder checked before any work, and the shape of
// its picture as shown (after the sample aspect and the rotation metadata).

#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/cancel.h"
#include "core/result.h"
#include "render/clip_plan.h"
#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/media_input.h"

namespace hx::render {

using video::ffmpeg::CodecContext;
using video::ffmpeg::Frame;
using video::ffmpeg::make_frame;

// The picture's geometry.
struct DisplayShape {
  int coded_width = 0, coded_height = 0;
  int rotation = 0;  // clockwise quarter turns in degrees: 0, 90, 180, 270
  int sar_num = 1, sar_den = 1;
  int display_width = 0, display_height = 0;
};

// An opened source with its video decoder ready.
struct RenderSource {
  video::ffmpeg::Input input;
  int video_index = -1;
  int audio_index = -1;  // -1 without an audio track
  AVRational time_base{1, 1};
  double frame_rate = 30;  // average frames per second
  double duration_sec = 0;
  // Where source time 0 lies on the file's own clock, in seconds: the
  // container's start time (an MPEG-TS often starts at 1.4 s or later).
  // Segments and the times the page hears count from there, as a player's do.
  double start_sec = 0;
  DisplayShape shape;
  CodecContext video_decoder;
  // The file's first video packet and its first key packet, as read from its
  // start when it was opened (AV_NOPTS_VALUE where none was found). A file
  // cut from a stream without re-encoding may start with packets that are no
  // key frame: a search back to its start lands on either of these.
  std::int64_t head_pts = AV_NOPTS_VALUE, head_dts = AV_NOPTS_VALUE;
  std::int64_t first_key_pts = AV_NOPTS_VALUE;
};

// Opens `path`: a regular file only (links followed to one; no FIFO, device
// or folder), no playlists or concatenation lists, a video track FFmpeg can
// decode. Every failure is a sentence of ours: "This video cannot be
// rendered: <reason>." The source is left at its start.
Result<RenderSource> open_render_source(const std::string& path);

// The sentence every failure to take the source starts with.
std::string cannot_render(std::string_view reason);

struct SourceProbe {
  DisplayShape shape;
  double frame_rate = 0;
  double duration_sec = 0;
  bool has_audio = false;
  // Presentation times (source seconds) of the frames the render takes for
  // the segments (every frame without segments), sorted: those the decoder
  // shows (none before the first picture it shows from the file's start).
  std::vector<double> frame_times;
};

// `list_frames` false leaves `frame_times` empty and reads no further than
// the first picture (the source's shape and duration only).
Result<SourceProbe> probe_render_source(const std::string& path, const std::optional<std::vector<Segment>>& segments,
                                        const CancelFlag& cancel, bool list_frames = true);

// A segment in ticks of the video stream's time base, [start, end), on the
// file's clock (`start_sec` of the source added).
struct TickRange {
  std::int64_t start = 0, end = 0;
};
TickRange segment_ticks(const Segment& s, AVRational time_base, double start_sec = 0);

// Whether a frame [pts, pts + duration) is taken for the range: its middle
// lies inside. Each output frame time of a segment gets one frame, so a
// segment that starts or ends between two frames takes one of the two, never
// a sliver of each.
inline bool frame_in_range(std::int64_t pts, std::int64_t duration, const TickRange& r) {
  const std::int64_t middle = pts + duration / 2;
  return middle >= r.start && middle < r.end;
}

// Seeks the source to a key frame at or before `ticks` of the video stream
// (the file's start for INT64_MIN, a time at or before its first frame, or
// one before its first key frame).
void seek_key_before(RenderSource& source, std::int64_t ticks);

// A frame's duration in ticks when nothing follows it: its packet's, else
// one average frame interval (at least one tick).
std::int64_t fallback_duration(std::int64_t packet_duration, double frame_rate, AVRational time_base);

}  // namespace hx::render
