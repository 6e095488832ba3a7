#include "render/clip_plan.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace hx::render {
namespace {

using json::Json;

Result<double> finite_number(const Json& object, const char* key, std::string_view what) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number())
    return fail(ErrorKind::invalid_input, fmt::format("{} needs a number `{}`", what, key));
  const double v = it->get<double>();
  if (!std::isfinite(v)) return fail(ErrorKind::invalid_input, fmt::format("{} has a non-finite `{}`", what, key));
  return v;
}

Result<int> whole_number(const Json& object, const char* key, std::string_view what) {
  const double v = HX_TRY(finite_number(object, key, what));
  if (v != std::floor(v) || std::fabs(v) > 1e7)
    return fail(ErrorKind::invalid_input, fmt::format("{} needs a whole number `{}`", what, key));
  return static_cast<int>(v);
}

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
  if (p.sx < -eps || p.sy < -eps || p.sw <= 0 || p.sh <= 0 || p.sx + p.sw > 1 + eps || p.sy + p.sh > 1 + eps)
    return fail(ErrorKind::invalid_input, "A cue panel's source rectangle lies outside the frame");
  if (p.dw < 2 || p.dh < 2 || p.dx < 0 || p.dy < 0 || p.dx + p.dw > width || p.dy + p.dh > height)
    return fail(ErrorKind::invalid_input, "A cue panel's destination lies outside the output");
  return p;
}

}  // namespace

Result<std::optional<std::vector<Segment>>> segments_from_json(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<Segment>>{};
  if (!value.is_array()) return fail(ErrorKind::invalid_input, "Segments must be a list or null");
  std::vector<Segment> out;
  for (const Json& item : value) {
    if (!item.is_object()) return fail(ErrorKind::invalid_input, "A segment must be an object");
    Segment s;
    s.start_sec = HX_TRY(finite_number(item, "startSec", "A segment"));
    s.end_sec = HX_TRY(finite_number(item, "endSec", "A segment"));
    if (s.start_sec < 0 || !(s.end_sec > s.start_sec))
      return fail(ErrorKind::invalid_input, fmt::format("Invalid segment {}-{}", s.start_sec, s.end_sec));
    out.push_back(s);
  }
  if (out.empty()) return fail(ErrorKind::invalid_input, "Segments must not be an empty list");
  return std::optional<std::vector<Segment>>(std::move(out));
}

Result<CueBatch> parse_cue_batch(std::span<const std::uint8_t> body, int width, int height,
                                 const std::shared_ptr<Overlay>& previous_overlay) {
  if (body.size() < 4) return fail(ErrorKind::invalid_input, "The frame plan is too short");
  const std::uint32_t length = std::uint32_t(body[0]) | std::uint32_t(body[1]) << 8 | std::uint32_t(body[2]) << 16 |
                               std::uint32_t(body[3]) << 24;
  if (length > body.size() - 4) return fail(ErrorKind::invalid_input, "The frame plan's JSON length is past its end");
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
    for (const Json& p : *panels) cue.panels.push_back(HX_TRY(panel_from_json(p, width, height)));
    const auto overlay = item.find("overlay");
    if (overlay == item.end() || overlay->is_null()) {
      cue.overlay = nullptr;
    } else if (overlay->is_string() && overlay->get<std::string>() == "same") {
      cue.overlay = previous;
    } else if (overlay->is_object()) {
      auto o = std::make_shared<Overlay>();
      o->top = HX_TRY(whole_number(*overlay, "top", "A cue overlay"));
      o->rows = HX_TRY(whole_number(*overlay, "rows", "A cue overlay"));
      const int offset = HX_TRY(whole_number(*overlay, "offset", "A cue overlay"));
      const int bytes = HX_TRY(whole_number(*overlay, "length", "A cue overlay"));
      o->width = width;
      if (o->top < 0 || o->rows < 1 || o->top + o->rows > height)
        return fail(ErrorKind::invalid_input, "A cue overlay's rows lie outside the output");
      if (static_cast<std::int64_t>(bytes) != std::int64_t(o->rows) * width * 4)
        return fail(ErrorKind::invalid_input, "A cue overlay's length is not rows x width x 4 bytes");
      if (offset < 0 || static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(bytes) > payload.size())
        return fail(ErrorKind::invalid_input, "A cue overlay's bytes lie outside the body");
      o->rgba.assign(payload.begin() + offset, payload.begin() + offset + bytes);
      if (const auto layer = overlay->find("difference"); layer != overlay->end() && !layer->is_null()) {
        if (!layer->is_object())
          return fail(ErrorKind::invalid_input, "A cue overlay's `difference` must be null or an object");
        const int at = HX_TRY(whole_number(*layer, "offset", "A cue overlay's difference layer"));
        const int size = HX_TRY(whole_number(*layer, "length", "A cue overlay's difference layer"));
        if (size != bytes)
          return fail(ErrorKind::invalid_input, "A cue overlay's difference layer is not rows x width x 4 bytes");
        if (at < 0 || static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(size) > payload.size())
          return fail(ErrorKind::invalid_input, "A cue overlay's difference layer lies outside the body");
        o->difference.assign(payload.begin() + at, payload.begin() + at + size);
      }
      cue.overlay = std::move(o);
    } else {
      return fail(ErrorKind::invalid_input, "A cue's overlay must be null, \"same\" or an object");
    }
    previous = cue.overlay;
    batch.cues.push_back(std::move(cue));
  }
  return batch;
}

Result<std::size_t> CueQueue::push(std::span<const std::uint8_t> body) {
  std::shared_ptr<Overlay> previous;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || ended_) return fail(ErrorKind::invalid_input, "The render takes no more frame plans");
    previous = last_overlay_;
  }
  // Parsed outside the lock: pushes come one after another from the page.
  CueBatch batch = HX_TRY(parse_cue_batch(body, width_, height_, previous));
  std::lock_guard lock(mutex_);
  if (closed_ || ended_) return fail(ErrorKind::invalid_input, "The render takes no more frame plans");
  if (!batch.cues.empty() && !cues_.empty() && batch.cues.front().t < cues_.back().t)
    return fail(ErrorKind::invalid_input, "Cues must come in time order");
  const std::size_t n = batch.cues.size();
  for (Cue& c : batch.cues) {
    last_overlay_ = c.overlay;
    cues_.push_back(std::move(c));
  }
  ended_ = batch.end;
  changed_.notify_all();
  return n;
}

Result<Cue> CueQueue::cue_for(double t, const CancelFlag& cancel, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  current_t_ = t;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = cues_.size();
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
    // Short slices, so a cancel is seen soon without a second condition.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (cues_.empty()) return fail("The render stopped: the page ended without a frame plan.");
  // Drop every cue that a later one replaces for this and every later frame.
  while (cues_.size() > 1 && cues_[1].t <= t + 1e-4) cues_.pop_front();
  return cues_.front();
}

bool CueQueue::ready_for(double t) const {
  std::lock_guard lock(mutex_);
  return ended_ || closed_ || (!cues_.empty() && cues_.back().t >= t);
}

double CueQueue::queued_sec() const {
  std::lock_guard lock(mutex_);
  if (cues_.empty()) return 0;
  return std::max(0.0, cues_.back().t - current_t_);
}

void CueQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cues_.clear();
  last_overlay_.reset();
  changed_.notify_all();
}

}  // namespace hx::render

namespace hx::render {

CueBoard& CueBoard::shared() {
  static CueBoard board;
  return board;
}

void CueBoard::add(const std::string& session_id, const std::string& job_id, std::shared_ptr<CueQueue> queue) {
  std::lock_guard lock(mutex_);
  queues_[job_id] = {session_id, std::move(queue)};
}

std::shared_ptr<CueQueue> CueBoard::find(std::string_view session_id, std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  const auto it = queues_.find(job_id);
  if (it == queues_.end() || it->second.first != session_id) return nullptr;
  return it->second.second;
}

void CueBoard::remove(std::string_view session_id, std::string_view job_id) {
  std::lock_guard lock(mutex_);
  const auto it = queues_.find(job_id);
  if (it != queues_.end() && it->second.first == session_id) queues_.erase(it);
}

}  // namespace hx::render
