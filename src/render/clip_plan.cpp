/*
 * Checks clip segments and binary frame plans, and passes the resulting cues to the render through
 * a queue bounded by bytes. A push waits for room, is parsed without the queue's lock and is then
 * appended, while cue_for() drops cues that are passed and waits until the queue reaches the
 * wanted time. push_mutex_ admits one push at a time, and mutex_ guards the queue's state, which
 * both sides watch through one condition variable. Cue times never decrease, and that order is
 * what lets the render tell when it has enough. A shared board finds a job's queue for the session
 * that owns it.
 */
#include "render/clip_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace hx::render {
namespace {

using json::Json;

// A missing key, a value of another type and a non-finite number each fail; `what` opens the
// message so that the sender can tell which object is meant.
Result<double> finite_number(const Json& object, const char* key, std::string_view what) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number())
    return fail(ErrorKind::invalid_input, fmt::format("{} needs a number `{}`", what, key));
  const double v = it->get<double>();
  if (!std::isfinite(v)) return fail(ErrorKind::invalid_input, fmt::format("{} has a non-finite `{}`", what, key));
  return v;
}

// 3.0 is accepted and 3.5 is not. The limit of 1e7 in either direction makes the cast exact and
// keeps sums such as dx + dw well inside an int.
Result<int> whole_number(const Json& object, const char* key, std::string_view what) {
  const double v = HX_TRY(finite_number(object, key, what));
  if (v != std::floor(v) || std::fabs(v) > 1e7)
    return fail(ErrorKind::invalid_input, fmt::format("{} needs a whole number `{}`", what, key));
  return static_cast<int>(v);
}

// A byte offset or length inside a push's body: a whole number that a body
// can reach (the body's own bound says how far).
Result<std::int64_t> byte_count(const Json& object, const char* key, std::string_view what) {
  // The limit of 9e15 lies just under 2^53, up to which a double holds every whole number exactly.
  // Negative values pass here and are refused by the checks in parse_cue_batch().
  const double v = HX_TRY(finite_number(object, key, what));
  if (v != std::floor(v) || std::fabs(v) > 9e15)
    return fail(ErrorKind::invalid_input, fmt::format("{} needs a whole number `{}`", what, key));
  return static_cast<std::int64_t>(v);
}

// The source rectangle is in fractions of the frame, the destination in whole output pixels.
Result<Panel> panel_from_json(const Json& value, int width, int height) {
  if (!value.is_object()) return fail(ErrorKind::invalid_input, "A cue panel must be an object");
  Panel p;
  p.sx = HX_TRY(finite_number(value, "sx", "A cue panel"));
  p.sy = HX_TRY(finite_number(value, "sy", "A cue panel"));
  p.sw = HX_TRY(finite_number(value, "sw", "A cue panel"));
  p.sh = HX_TRY(finite_number(value, "sh", "A cue panel"));
  p.dx = HX_TRY(whole_number(value, "dx", "A cue panel"));
  p.dy = HX_TRY(whole_number(value, "dy", "A cue panel"));
  p.dw = HX_TRY(whole_number(value, "dw", "A cue panel"));
  p.dh = HX_TRY(whole_number(value, "dh", "A cue panel"));
  const double eps = 1e-6;
  // The tolerance lets through sums that rounding pushes slightly past 1. Accepted values are not
  // clamped, so a rectangle may still reach about a millionth outside the frame.
  if (p.sx < -eps || p.sy < -eps || p.sw <= 0 || p.sh <= 0 || p.sx + p.sw > 1 + eps || p.sy + p.sh > 1 + eps)
    return fail(ErrorKind::invalid_input, "A cue panel's source rectangle lies outside the frame");
  // In an output 1080 wide, dx = 540 with dw = 540 just fits, while dx = 541 fails.
  if (p.dw < 2 || p.dh < 2 || p.dx < 0 || p.dy < 0 || p.dx + p.dw > width || p.dy + p.dh > height)
    return fail(ErrorKind::invalid_input, "A cue panel's destination lies outside the output");
  return p;
}

}  // namespace

// Null is a valid answer and gives an empty optional, whereas an empty list is an error. The
// segments keep the order of the list, and neither order nor overlap is checked.
Result<std::optional<std::vector<Segment>>> segments_from_json(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<Segment>>{};
  if (!value.is_array()) return fail(ErrorKind::invalid_input, "Segments must be a list or null");
  if (value.size() > kMaxSegments)
    return fail(ErrorKind::invalid_input,
                fmt::format("A clip can be rendered from at most {} segments.", kMaxSegments));
  std::vector<Segment> out;
  for (const Json& item : value) {
    if (!item.is_object()) return fail(ErrorKind::invalid_input, "A segment must be an object");
    Segment s;
    s.start_sec = HX_TRY(finite_number(item, "startSec", "A segment"));
    s.end_sec = HX_TRY(finite_number(item, "endSec", "A segment"));
    // Equal start and end are refused too, so each segment has a length above zero.
    if (s.start_sec < 0 || !(s.end_sec > s.start_sec))
      return fail(ErrorKind::invalid_input, fmt::format("Invalid segment {}-{}", s.start_sec, s.end_sec));
    out.push_back(s);
  }
  if (out.empty()) return fail(ErrorKind::invalid_input, "Segments must not be an empty list");
  return std::optional<std::vector<Segment>>(std::move(out));
}

Result<std::vector<Segment>> segments_inside(const std::vector<Segment>& segments, double duration_sec) {
  // A length of zero or less counts as unknown, and the segments are returned unchecked.
  if (!(duration_sec > 0)) return segments;
  // How far past the end an end may lie: what a container's rounded length
  // and a word's padding leave.
  constexpr double kOverEnd = 0.5;
  std::vector<Segment> out = segments;
  for (Segment& s : out) {
    // For a 60 s video, an end at 60.3 is accepted and cut to 60, an end at 60.6 fails, and so
    // does a start at 60. Since the start must lie before the video's end, the cut always leaves
    // some length.
    if (s.start_sec >= duration_sec || s.end_sec > duration_sec + kOverEnd)
      return fail(ErrorKind::invalid_input,
                  fmt::format("The clip's segment {:g}–{:g} s lies outside the video, which is {:g} s long.",
                              s.start_sec, s.end_sec, duration_sec));
    s.end_sec = std::min(s.end_sec, duration_sec);
  }
  return out;
}

// The body is a four-byte JSON length, the JSON, and then raw pixels; overlay offsets count from
// the first byte after the JSON. `previous_overlay` is what "same" means in the first cue. Any bad
// cue fails the whole batch.
Result<CueBatch> parse_cue_batch(std::span<const std::uint8_t> body, int width, int height,
                                 const std::shared_ptr<Overlay>& previous_overlay) {
  if (body.size() < 4) return fail(ErrorKind::invalid_input, "The frame plan is too short");
  // The length is little-endian, so the bytes 44, 1, 0, 0 give 44 + 256 = 300. Each byte is
  // widened to unsigned first, because shifting a signed int by 24 could overflow.
  const std::uint32_t length = std::uint32_t(body[0]) | std::uint32_t(body[1]) << 8 | std::uint32_t(body[2]) << 16 |
                               std::uint32_t(body[3]) << 24;
  // The subtraction cannot wrap, because bodies shorter than four bytes have already been refused.
  if (length > body.size() - 4) return fail(ErrorKind::invalid_input, "The frame plan's JSON length is past its end");
  if (length > kMaxPlanJsonBytes)
    return fail(ErrorKind::invalid_input,
                fmt::format("A frame plan's JSON can be at most {} MiB.", kMaxPlanJsonBytes >> 20));
  const auto text = std::string_view(reinterpret_cast<const char*>(body.data() + 4), length);
  const auto payload = body.subspan(4 + length);
  auto parsed = json::parse(text);
  if (!parsed) return fail(ErrorKind::invalid_input, "The frame plan is not valid JSON: " + parsed.error().text);
  const Json& doc = *parsed;
  if (!doc.is_object()) return fail(ErrorKind::invalid_input, "The frame plan must be an object");
  CueBatch batch;
  if (const auto end = doc.find("end"); end != doc.end() && !end->is_null()) {
    if (!end->is_boolean()) return fail(ErrorKind::invalid_input, "The frame plan's `end` must be a boolean");
    batch.end = end->get<bool>();
  }
  const auto cues = doc.find("cues");
  if (cues == doc.end() || !cues->is_array())
    return fail(ErrorKind::invalid_input, "The frame plan needs a list `cues`");
  std::shared_ptr<Overlay> previous = previous_overlay;
  // The first cue may have any finite time. Later ones may repeat the time before them but not go
  // back.
  double last_t = -INFINITY;
  for (const Json& item : *cues) {
    if (!item.is_object()) return fail(ErrorKind::invalid_input, "A cue must be an object");
    Cue cue;
    cue.t = HX_TRY(finite_number(item, "t", "A cue"));
    if (cue.t < last_t) return fail(ErrorKind::invalid_input, "Cues must come in time order");
    last_t = cue.t;
    const auto panels = item.find("panels");
    if (panels == item.end() || !panels->is_array() || panels->empty())
      return fail(ErrorKind::invalid_input, "A cue needs at least one panel");
    if (panels->size() > kMaxPanels)
      return fail(ErrorKind::invalid_input, fmt::format("A cue can have at most {} panels.", kMaxPanels));
    for (const Json& p : *panels) cue.panels.push_back(HX_TRY(panel_from_json(p, width, height)));
    const auto overlay = item.find("overlay");
    if (overlay == item.end() || overlay->is_null()) {
      cue.overlay = nullptr;
    } else if (overlay->is_string() && overlay->get<std::string>() == "same") {
      // The pointer is shared rather than the pixels copied, and the queue relies on equal
      // pointers to count an overlay only once.
      cue.overlay = previous;
    } else if (overlay->is_object()) {
      auto o = std::make_shared<Overlay>();
      o->top = HX_TRY(whole_number(*overlay, "top", "A cue overlay"));
      // Only a band of full-width rows is sent: 100 rows at width 1080 need exactly 100 x 1080 x 4
      // = 432000 bytes.
      o->rows = HX_TRY(whole_number(*overlay, "rows", "A cue overlay"));
      const std::int64_t offset = HX_TRY(byte_count(*overlay, "offset", "A cue overlay"));
      const std::int64_t bytes = HX_TRY(byte_count(*overlay, "length", "A cue overlay"));
      o->width = width;
      if (o->top < 0 || o->rows < 1 || o->top + o->rows > height)
        return fail(ErrorKind::invalid_input, "A cue overlay's rows lie outside the output");
      if (static_cast<std::int64_t>(bytes) != std::int64_t(o->rows) * width * 4)
        return fail(ErrorKind::invalid_input, "A cue overlay's length is not rows x width x 4 bytes");
      // The sign is tested before the cast to unsigned, where a negative offset would turn into a
      // huge one. Both values are at most 9e15, so their sum cannot overflow.
      if (offset < 0 || static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(bytes) > payload.size())
        return fail(ErrorKind::invalid_input, "A cue overlay's bytes lie outside the body");
      // The pixels are copied, so the overlay does not depend on the body once parsing is over.
      o->rgba.assign(payload.begin() + offset, payload.begin() + offset + bytes);
      if (const auto layer = overlay->find("difference"); layer != overlay->end() && !layer->is_null()) {
        if (!layer->is_object())
          return fail(ErrorKind::invalid_input, "A cue overlay's `difference` must be null or an object");
        const std::int64_t at = HX_TRY(byte_count(*layer, "offset", "A cue overlay's difference layer"));
        const std::int64_t size = HX_TRY(byte_count(*layer, "length", "A cue overlay's difference layer"));
        // The second layer has to cover the same rows as the first. Without one, `difference`
        // stays empty.
        if (size != bytes)
          return fail(ErrorKind::invalid_input, "A cue overlay's difference layer is not rows x width x 4 bytes");
        if (at < 0 || static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(size) > payload.size())
          return fail(ErrorKind::invalid_input, "A cue overlay's difference layer lies outside the body");
        o->difference.assign(payload.begin() + at, payload.begin() + at + size);
      }
      // The queue adds and later subtracts this total, so it has to cover both layers and stay
      // unchanged afterwards.
      o->bytes = o->rgba.size() + o->difference.size();
      cue.overlay = std::move(o);
    } else {
      return fail(ErrorKind::invalid_input, "A cue's overlay must be null, \"same\" or an object");
    }
    // This is also set when the cue has no overlay, so "same" after such a cue again means none.
    previous = cue.overlay;
    batch.cues.push_back(std::move(cue));
  }
  return batch;
}

namespace {

// What one queued cue holds beside its overlay.
std::size_t cue_bytes(const Cue& c) { return sizeof(Cue) + c.panels.capacity() * sizeof(Panel); }

}  // namespace

// The limit is the length field, the largest JSON, 8 MiB of slack and two full RGBA frames. At
// 1080 x 1920 the two frames come to 16588800 bytes.
std::size_t CueQueue::max_push_bytes() const {
  return 4 + kMaxPlanJsonBytes + (std::size_t{8} << 20) + 2 * std::size_t(width_) * std::size_t(height_) * 4;
}

// The limit is tested before a push and not against its size, so one push can take the queue past
// it. A waiting render lets a push in even when the queue is full; otherwise each side could wait
// for the other. False means that the queue is closed or ended.
bool CueQueue::wait_for_room(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return closed_ || ended_ || render_waiting_ || queued_bytes_ < kQueuedPlanBytes; });
  return !closed_ && !ended_;
}

std::string CueQueue::too_long_text() const {
  // Rounds up to whole MiB, so the figure shown is never below the real limit.
  return fmt::format("A frame plan push can carry at most {} MiB.", (max_push_bytes() + (1 << 20) - 1) >> 20);
}

Result<std::size_t> CueQueue::push(std::span<const std::uint8_t> body) {
  if (body.size() > max_push_bytes()) return fail(ErrorKind::invalid_input, too_long_text());
  // Held until append() returns, so batches enter in the order in which they got this lock. mutex_
  // is released before append(), which locks it again itself.
  std::lock_guard one(push_mutex_);
  {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock)) return fail(ErrorKind::invalid_input, "The render takes no more frame plans");
  }
  return append(body);
}

// Room is awaited before the body is read, so a push that has to wait does not hold its bytes in
// memory meanwhile.
Result<std::size_t> CueQueue::push(PendingBody& body) {
  std::lock_guard one(push_mutex_);
  {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock)) return fail(ErrorKind::invalid_input, "The render takes no more frame plans");
  }
  const std::size_t most = max_push_bytes();
  // The buffer starts at 1 MiB at most and doubles as it fills. It may grow one byte past the
  // limit, and that byte tells a body of exactly the allowed size from a longer one.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(most + 1, std::size_t{1} << 20));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > most) return fail(ErrorKind::invalid_input, too_long_text());
      bytes.resize(std::min(most + 1, 2 * bytes.size()));
    }
    const auto n = body.read_some(std::span<std::uint8_t>(bytes).subspan(used));
    if (!n) return fail(n.error());
    // The buffer has free space at this point, so a read of zero bytes means the end of the body
    // and not a full buffer.
    if (*n == 0) break;
    used += *n;
  }
  if (used > most) return fail(ErrorKind::invalid_input, too_long_text());
  return append(std::span<const std::uint8_t>(bytes.data(), used));
}

// Runs with push_mutex_ held, so no other push can change last_overlay_ while this batch is
// parsed.
Result<std::size_t> CueQueue::append(std::span<const std::uint8_t> body) {
  std::shared_ptr<Overlay> previous;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || ended_) return fail(ErrorKind::invalid_input, "The render takes no more frame plans");
    previous = last_overlay_;
  }
  // Parsed outside the lock, while the render goes on.
  CueBatch batch = HX_TRY(parse_cue_batch(body, width_, height_, previous));
  std::lock_guard lock(mutex_);
  // The queue may have been closed during the parse, so its state is tested again before anything
  // is added.
  if (closed_ || ended_) return fail(ErrorKind::invalid_input, "The render takes no more frame plans");
  if (!batch.cues.empty() && !cues_.empty() && batch.cues.front().t < cues_.back().t)
    return fail(ErrorKind::invalid_input, "Cues must come in time order");
  const std::size_t n = batch.cues.size();
  for (Cue& c : batch.cues) {
    queued_bytes_ += cue_bytes(c);
    // An overlay counts once, on the first queued cue that draws it.
    if (c.overlay && (cues_.empty() || cues_.back().overlay != c.overlay)) queued_bytes_ += c.overlay->bytes;
    // Kept apart from cues_, so a later push can still say "same" after the cue that brought the
    // overlay has been dropped.
    last_overlay_ = c.overlay;
    cues_.push_back(std::move(c));
  }
  // A batch without cues can also end the plan. After that, further pushes are refused.
  ended_ = batch.end;
  changed_.notify_all();
  return n;
}

// The caller holds mutex_. With cues at 0, 1 and 2 and t = 1, the cue at 0 goes and the one at 1
// becomes the front. The last cue always stays, as it applies until another follows. The 1e-4 s
// tolerance counts a cue at 1 as reached at t = 0.99995.
void CueQueue::drop_passed(double t) {
  bool dropped = false;
  while (cues_.size() > 1 && cues_[1].t <= t + 1e-4) {
    const Cue& front = cues_.front();
    queued_bytes_ -= cue_bytes(front);
    // Neighbouring cues can share an overlay, so its bytes are given back only with the last of
    // them, matching how append() counted them once.
    if (front.overlay && cues_[1].overlay != front.overlay) queued_bytes_ -= front.overlay->bytes;
    cues_.pop_front();
    dropped = true;
  }
  if (dropped) changed_.notify_all();
}

// Waits until the last queued cue is at or after t, or the plan has ended; as times never go back,
// no earlier cue can still arrive then. Frames should be asked for in rising time, because dropped
// cues do not return.
Result<Cue> CueQueue::cue_for(double t, const CancelFlag& cancel, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  current_t_ = t;
  // Cues this frame has passed go before any wait, so a push waiting for
  // room sees it.
  drop_passed(t);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = cues_.size();
  // The destructor clears the flag on each way out, errors included. It is declared after the
  // lock, so it is destroyed first and the flag changes while mutex_ is still held.
  struct Waiting {
    CueQueue& q;
    ~Waiting() { q.render_waiting_ = false; }
  } waiting{*this};
  while (!ended_ && (cues_.empty() || cues_.back().t < t)) {
    if (cancel.is_cancelled()) return fail(ErrorKind::cancelled, "The render was cancelled.");
    // Each push that brings cues restarts the wait.
    if (cues_.size() != seen) {
      seen = cues_.size();
      deadline = std::chrono::steady_clock::now() + timeout;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (timeout == kCueTimeout) return fail(kCueTimeoutText);
      return fail(fmt::format("The render stopped: the page sent no frame plan for {} seconds.",
                              std::chrono::duration<double>(timeout).count()));
    }
    // The render needs a cue: a push waiting for room is let in.
    if (!render_waiting_) {
      // wait_for_room() tests this flag, so the waiting pushes are woken to look again. It stays
      // set until this call returns.
      render_waiting_ = true;
      changed_.notify_all();
    }
    // Short slices, so a cancel is seen soon without a second condition.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Once the plan has ended, its last cue serves all later frames, so only a queue without cues is
  // an error here.
  if (cues_.empty()) return fail("The render stopped: the page ended without a frame plan.");
  // Drop every cue that a later one replaces for this and every later frame.
  drop_passed(t);
  // Returns a copy, and the cue stays queued for the next frames. With cues at 0 and 2 and t =
  // 1.5, this is the cue at 0.
  return cues_.front();
}

// Tests the queue without waiting or dropping cues, and is also true once the queue is closed.
bool CueQueue::ready_for(double t) const {
  std::lock_guard lock(mutex_);
  return ended_ || closed_ || (!cues_.empty() && cues_.back().t >= t);
}

double CueQueue::queued_sec() const {
  std::lock_guard lock(mutex_);
  if (cues_.empty()) return 0;
  // Measured from the time last asked for in cue_for(): a last cue at 12.5 with a current time of
  // 10 gives 2.5 s. A last cue that is already behind gives 0.
  return std::max(0.0, cues_.back().t - current_t_);
}

std::size_t CueQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

// Waiting pushes wake up and fail, and a push still being parsed is refused by the second test in
// append().
void CueQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cues_.clear();
  last_overlay_.reset();
  queued_bytes_ = 0;
  changed_.notify_all();
}

}  // namespace hx::render

namespace hx::render {

// The static is created on the first call, and the language makes that safe when several threads
// call at once.
CueBoard& CueBoard::shared() {
  static CueBoard board;
  return board;
}

// An entry with the same job id is replaced, whichever session it belonged to, and the old queue
// is not closed.
void CueBoard::add(const std::string& session_id, const std::string& job_id, std::shared_ptr<CueQueue> queue) {
  std::lock_guard lock(mutex_);
  queues_[job_id] = {session_id, std::move(queue)};
}

// A job of another session gives the same null as an unknown id. The shared pointer keeps the
// queue alive for the caller even if it is removed meanwhile.
std::shared_ptr<CueQueue> CueBoard::find(std::string_view session_id, std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  const auto it = queues_.find(job_id);
  if (it == queues_.end() || it->second.first != session_id) return nullptr;
  return it->second.second;
}

// Does nothing unless the session matches. The queue is only taken off the board, not closed, so
// those who hold it can go on using it.
void CueBoard::remove(std::string_view session_id, std::string_view job_id) {
  std::lock_guard lock(mutex_);
  const auto it = queues_.find(job_id);
  if (it != queues_.end() && it->second.first == session_id) queues_.erase(it);
}

}  // namespace hx::render
