#pragma once
// One clip render in one output format: the source's frames inside the
// segments, each composed by its cue (or one centred crop), encoded to H.264
// by libx264 at the render's bitrate with a rate buffer planned by the
// clip's length (`rate_buffer`) and a key frame every
// `keyframe_interval_sec`, the audio to AAC with fades at the segment edges,
// muxed into MP4 (no fast start).
//
// The encoder's threads are planned per clip (`encoder_threads`). Frame
// threads are the cheaper kind, but x264's rate control learns a picture's
// size only when its thread is done: the more pictures in flight against
// the rate buffer (a second's worth on clips long enough for several), the
// further the stream falls under the figure. So frame threads are kept to a
// sixth of the pictures a second (and a small part of the clip); where that
// leaves fewer than two, each picture is worked in slices, one a thread:
// the rate control then knows every earlier picture's size, whatever the
// core count.
//
// Every frame the encoder gets is a picture of its own, never written again.
// The render checks its flag between frames; on any failure the caller's
// output is left to the caller (`render_clip_to_export` removes its file).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "render/clip_plan.h"
#include "trovel/data/files.h"

namespace hx::render {

struct ClipRenderRequest {
  std::string source_path;
  std::optional<std::vector<Segment>> segments;  // none: the whole file, every frame at its own time
  int width = 0, height = 0;                     // even
  std::int64_t bitrate = 0;                      // bit/s
  double keyframe_interval_sec = 2;
  bool mute_audio = false;
  // The page's frame plans; null: one centred crop of the output's aspect.
  CueQueue* cues = nullptr;
  std::chrono::milliseconds cue_timeout = kCueTimeout;
  // The cores the encoder plans for; 0: those the process may run on.
  int cores = 0;
};

struct ClipRenderProgress {
  std::int64_t frames = 0;
  double output_sec = 0;
  double source_sec = 0;
  double ratio = 0;  // 0 .. 0.99
};

struct ClipRenderSummary {
  std::int64_t frames = 0;
  double duration_sec = 0;
  std::uint64_t file_size = 0;
  int width = 0, height = 0;
  std::int64_t bitrate = 0;
  double encode_sec = 0;
  double fps = 0;
};

using ProgressSink = std::function<void(const ClipRenderProgress&)>;

// The H.264 level (times ten: 40 for 4.0) for the output size, bitrate and
// frame rate: the first row of the level table whose frame size in
// macroblocks, bitrate and macroblock rate are at least the output's (a frame
// rate of 0 checks size and bitrate only). None: "H.264 output parameters
// exceed supported levels (<w>×<h>)."
Result<int> h264_level(int width, int height, std::int64_t bitrate, double frame_rate = 0);

// How the encoder spreads its work: `count` threads, each a slice of every
// picture (`sliced`) or a picture of its own.
struct EncoderThreads {
  int count = 1;
  bool sliced = true;
  bool operator==(const EncoderThreads&) const = default;
};

// The encoder's threads for a clip of `seconds` at `frame_rate` frames a
// second, `height` pixels high, on `cores` cores: frame threads, at
// most one for every 6 pictures a second, every 40 pictures of the clip and
// every 8 macroblock rows, and no more than the cores; where that is fewer
// than two (and there are two cores or more), one slice thread a core, at
// most 16.
EncoderThreads encoder_threads(int cores, double seconds, double frame_rate, int height);

// The encoder's rate buffer for a clip of `seconds` at `frame_rate` frames
// a second: its length in seconds of the bitrate (half a second up to 5 s,
// rising to one second at 10 s, and never under five pictures) and how full
// it starts, as a share of it (0.65 up to 2 s, rising to full at 5 s, then
// easing to 0.71 at 10 s).
struct RateBuffer {
  double seconds = 1;
  double fill = 0.71;
};
RateBuffer rate_buffer(double seconds, double frame_rate);

// The cores the process may run on (its CPU set).
int process_cores();

// Checks the request's numbers before any work.
Status check_render_request(const ClipRenderRequest& request);

// Renders into the open, empty, seekable file `fd` (not closed here).
Result<ClipRenderSummary> render_clip(const ClipRenderRequest& request, int fd, const CancelFlag& cancel,
                                      const ProgressSink& progress);

// Renders into exports/<partial name> of the project, the name the claim
// holds (it must end in ".partial"; the same checks as the positioned export
// writes). The file is made new: a file already of that name is refused. On
// failure or cancel the partial file is removed while the name still leads
// to the file this render made; the file is never cut short.
Result<ClipRenderSummary> render_clip_to_export(const ClipRenderRequest& request, const trovel::ExportNameClaim& claim,
                                                const CancelFlag& cancel, const ProgressSink& progress);
// The same, with a claim taken here ("Another render is already writing the
// file <name>." while one is).
Result<ClipRenderSummary> render_clip_to_export(const ClipRenderRequest& request, std::string_view project_id,
                                                std::string_view partial_name, const CancelFlag& cancel,
                                                const ProgressSink& progress);

// Renders into a file path of the caller's choice (created or emptied),
// removed again on failure while the path still leads to that file.
Result<ClipRenderSummary> render_clip_to_file(const ClipRenderRequest& request, const std::string& path,
                                              const CancelFlag& cancel, const ProgressSink& progress);

}  // namespace hx::render
