#pragma once
// What a clip render is told to draw: the source segments it takes, and the
// frame plans ("cues") the page sends while it runs. A cue holds from its
// source time on: the panels (source rectangles as fractions of the display
// frame, each drawn into an output rectangle) and the overlay (captions and
// branding as straight-alpha RGBA rows of the output, and for captions whose
// fill inverts the picture under it a second layer of those fills).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/json.h"
#include "core/pending_body.h"
#include "core/result.h"

namespace hx::render {

// A range of the source, in seconds of source time, [start, end).
struct Segment {
  double start_sec = 0;
  double end_sec = 0;
};

// The most segments one clip render takes: each costs a seek and a decode
// from the key frame before it.
inline constexpr std::size_t kMaxSegments = 1000;

// Reads `[{startSec, endSec}]`; null gives none (the whole file). Each segment
// must have finite times with start >= 0 and end > start; at most
// kMaxSegments ("A clip can be rendered from at most 1000 segments.").
Result<std::optional<std::vector<Segment>>> segments_from_json(const json::Json& value);

// The segments held against the source's length (seconds; 0 when the file
// does not tell it): a segment that starts at or after the end, or ends
// more than half a second after it, is refused ("The clip's segment <a>–<b> s
// lies outside the video, which is <d> s long."); an end a little past it
// is taken as the end.
Result<std::vector<Segment>> segments_inside(const std::vector<Segment>& segments, double duration_sec);

struct Panel {
  // Source rectangle as fractions 0..1 of the display frame.
  double sx = 0, sy = 0, sw = 1, sh = 1;
  // Destination in output pixels.
  int dx = 0, dy = 0, dw = 0, dh = 0;
};

// Straight-alpha RGBA rows [top, top + rows) of the output, `width` pixels
// wide. The render converts it once, on first use, to the output's planes.
struct Overlay {
  int top = 0;
  int rows = 0;
  int width = 0;
  // What the queue counts for it: both layers' bytes as they came.
  std::size_t bytes = 0;
  // Emptied once `converted` holds the planes.
  std::vector<std::uint8_t> rgba;
  // The same rows drawn by difference over the picture once `rgba` is
  // blended: each colour channel becomes |picture - fill| where the layer
  // covers it. Empty when the overlay has no such layer.
  std::vector<std::uint8_t> difference;
  // Filled by the render on first use; only the render's thread touches it.
  std::shared_ptr<void> converted;
};

struct Cue {
  double t = 0;
  std::vector<Panel> panels;
  std::shared_ptr<Overlay> overlay;  // null: no overlay
};

// One push of cues as the page sends it: a little-endian u32 JSON length, the
// JSON `{cues: [...], end}` and the overlay bytes the cues point into. An
// overlay is `{top, rows, offset, length}` with an optional
// `difference: {offset, length}` of the same rows; "same" names the previous
// overlay with both its layers. `previous_overlay` resolves an overlay of
// "same" in the first cue. At most kMaxPanels panels a cue (the page draws
// up to three) and kMaxPlanJsonBytes of JSON.
inline constexpr std::size_t kMaxPanels = 8;
inline constexpr std::size_t kMaxPlanJsonBytes = std::size_t{4} << 20;
struct CueBatch {
  std::vector<Cue> cues;
  bool end = false;
};
Result<CueBatch> parse_cue_batch(std::span<const std::uint8_t> body, int output_width, int output_height,
                                 const std::shared_ptr<Overlay>& previous_overlay);

// The cues of one running render, filled by the page's pushes and read by the
// render's own thread, which waits (cancellably, with a time limit) for the
// cue that covers each frame.
//
// What the queue holds is bounded whatever the page sends: a push waits,
// before its body is read, while the cues queued (their overlays' bytes and
// their own) come to kQueuedPlanBytes and the render is not waiting for a
// cue; pushes are taken one at a time, so the queue never holds more than
// that and one push.
class CueQueue {
 public:
  static constexpr std::size_t kQueuedPlanBytes = std::size_t{64} << 20;

  CueQueue(int output_width, int output_height) : width_(output_width), height_(output_height) {}

  // The longest body a push may have: the JSON, 8 MiB of overlays (the
  // page's bound for a push) and one more overlay of the whole output with
  // its second layer (a push holds at least one cue).
  std::size_t max_push_bytes() const;

  // Parses and appends one push once the queue has room; answers how many
  // cues it took. Fails on a body longer than `max_push_bytes`, a malformed
  // one, or once the queue was closed.
  Result<std::size_t> push(std::span<const std::uint8_t> body);
  // The same for a body still unread, read only once the queue has room: a
  // body longer than `max_push_bytes` is refused ("A frame plan push can
  // carry at most <n> MiB.") when its reading passes that, the rest unread.
  Result<std::size_t> push(PendingBody& body);

  // The cue for a frame at source time `t`: waits until a cue with time >= t
  // has come, or the last push; then the cue with the largest time <= t
  // (+1e-4), the first cue when t is before all. Cues before it are dropped.
  // Fails after `timeout` without a new push ("The render stopped: the page
  // sent no frame plan for 30 seconds." for the usual 30 s), when cancelled,
  // or when the page ended without sending any cue.
  Result<Cue> cue_for(double t, const CancelFlag& cancel, std::chrono::milliseconds timeout);

  // Whether `cue_for(t)` would answer without waiting.
  bool ready_for(double t) const;

  // Seconds of source time queued beyond the frame last asked for.
  double queued_sec() const;

  // What the queued cues hold, as the bound counts it.
  std::size_t queued_bytes() const;

  // No more pushes are taken (the render ended).
  void close();

 private:
  // Waits (holding `lock`) until a push may be taken: false once the queue
  // takes no more.
  bool wait_for_room(std::unique_lock<std::mutex>& lock);
  std::string too_long_text() const;
  Result<std::size_t> append(std::span<const std::uint8_t> body);
  // Drops the cues that a later one replaces for a frame at `t` and every
  // later frame.
  void drop_passed(double t);

  // One push at a time: held from the wait for room to the append.
  std::mutex push_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int width_, height_;
  std::deque<Cue> cues_;
  std::shared_ptr<Overlay> last_overlay_;
  std::size_t queued_bytes_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  bool render_waiting_ = false;
  double current_t_ = 0;
};

// The error a render ends with when the page stops sending cues.
inline constexpr const char* kCueTimeoutText = "The render stopped: the page sent no frame plan for 30 seconds.";
inline constexpr std::chrono::milliseconds kCueTimeout{30000};

}  // namespace hx::render

namespace hx::render {

// The cue queues of the running renders, by session and job identifier.
class CueBoard {
 public:
  static CueBoard& shared();
  void add(const std::string& session_id, const std::string& job_id, std::shared_ptr<CueQueue> queue);
  // Null unless a render of that job of that session is running.
  std::shared_ptr<CueQueue> find(std::string_view session_id, std::string_view job_id) const;
  void remove(std::string_view session_id, std::string_view job_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::shared_ptr<CueQueue>>, std::less<>> queues_;
};

}  // namespace hx::render
