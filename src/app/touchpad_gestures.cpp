/*
 * Turns touchpad reports into pinch and pan events for the page. TouchpadFrames keeps a virtual
 * pair of fingers and moves it with each input; GestureClassifier compares successive frames of
 * that pair and names the gesture. Both carry state between inputs, so frames must reach the
 * classifier in order.
 */
#include "app/touchpad_gestures.h"

#include <cmath>
#include <memory>

#include "core/log.h"

namespace hx::app {

std::vector<json::Json> GestureClassifier::frame(const std::vector<TouchContact>& contacts) {
  std::vector<json::Json> events;
  const std::size_t n = contacts.size();
  if (n != last_count_) {
    last_count_ = n;
    events.push_back(json::Json{{"kind", "contacts"}, {"count", n}});
  }
  if (n != 2) {
    mode_ = Mode::Idle;
    return events;
  }
  // Ordering by id makes the result independent of the order in which the contacts are listed.
  const TouchContact& a = contacts[0].id <= contacts[1].id ? contacts[0] : contacts[1];
  const TouchContact& b = &a == &contacts[0] ? contacts[1] : contacts[0];
  const double distance = std::hypot(b.x - a.x, b.y - a.y);
  const double mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
  if (distance < 1e-6) return events;
  if (mode_ == Mode::Idle || a.id != low_ || b.id != high_) {
    low_ = a.id;
    high_ = b.id;
    start_distance_ = ref_distance_ = distance;
    start_x_ = ref_x_ = mx;
    start_y_ = ref_y_ = my;
    mode_ = Mode::Undecided;
    return events;
  }
  if (mode_ == Mode::Undecided) {
    const double spread = std::abs(distance - start_distance_);
    const double travel = std::hypot(mx - start_x_, my - start_y_);
    // Waits until the movement reaches 12% of the starting distance, 3.6 mm for 30 mm. Then a
    // spread of 6 with a travel of 3 is a pinch (6 >= 4.5), a spread of 4 a pan. The choice holds
    // until the pair or the contact count changes.
    if (start_distance_ * 0.12 > std::max(spread, travel)) return events;
    mode_ = spread >= 1.5 * travel ? Mode::Pinch : Mode::Pan;
    // The first event of the gesture covers all movement since it began.
    ref_distance_ = start_distance_;
    ref_x_ = start_x_;
    ref_y_ = start_y_;
  }
  if (mode_ == Mode::Pinch) {
    // Each ratio is relative to the previous frame: 30 to 36 to 45 mm gives 1.2, then 1.25.
    const double ratio = distance / ref_distance_;
    ref_distance_ = distance;
    if (std::abs(ratio - 1) >= 0.0001) events.push_back(json::Json{{"kind", "pinch"}, {"ratio", ratio}});
  } else {
    const double dx = mx - ref_x_, dy = my - ref_y_;
    ref_x_ = mx;
    ref_y_ = my;
    if (std::abs(dx) >= 0.001 || std::abs(dy) >= 0.001)
      events.push_back(json::Json{{"kind", "pan"}, {"dx", dx}, {"dy", dy}});
  }
  return events;
}

std::vector<TouchContact> TouchpadFrames::contacts() const {
  return {{x_ - distance_ / 2, y_, next_id_ - 2}, {x_ + distance_ / 2, y_, next_id_ - 1}};
}

std::vector<TouchContact> TouchpadFrames::begin() {
  // A new gesture is a new pair of fingers.
  active_ = true;
  next_id_ += 2;
  x_ = y_ = 0;
  distance_ = kStartDistanceMm;
  return contacts();
}

std::vector<std::vector<TouchContact>> TouchpadFrames::feed(const shell::TouchpadInput& input) {
  using Kind = shell::TouchpadInput::Kind;
  std::vector<std::vector<TouchContact>> frames;
  switch (input.kind) {
    case Kind::PinchBegin: frames.push_back(begin()); break;
    case Kind::PinchUpdate:
      // The classifier takes a pair's first frame as its reference, so a starting frame must come
      // before the moved one.
      if (!active_) frames.push_back(begin());
      x_ += input.dx * kPixelMm;
      y_ += input.dy * kPixelMm;
      // The scale counts from the gesture's start, so it replaces the distance rather than adding
      // to it: 1.5 gives 45 mm. The lower bound keeps the fingers apart.
      distance_ = kStartDistanceMm * std::max(input.scale, 1e-3);
      frames.push_back(contacts());
      break;
    case Kind::Scroll:
      if (!active_) frames.push_back(begin());
      // Scrolling moves the content against the fingers.
      x_ -= input.dx * kScrollUnitMm;
      y_ -= input.dy * kScrollUnitMm;
      frames.push_back(contacts());
      break;
    case Kind::PinchEnd:
    case Kind::ScrollEnd:
      // The empty frame lifts both fingers, which returns the classifier to idle; a repeated end
      // adds no frame.
      if (active_) frames.emplace_back();
      active_ = false;
      break;
  }
  return frames;
}

void install_touchpad_gestures(shell::App& app, shell::PlatformWebview& webview) {
  struct State {
    TouchpadFrames frames;
    GestureClassifier classifier;
  };
  auto state = std::make_shared<State>();
  // The handler shares ownership of the state, which therefore outlives this function; app is held
  // by reference and must outlive the handler.
  auto status = webview.set_touchpad_handler([&app, state](const shell::TouchpadInput& input) {
    for (const auto& frame : state->frames.feed(input)) {
      for (const auto& event : state->classifier.frame(frame)) {
        // Input keeps arriving while another program is in front; it moves nothing then.
        if (input.foreground) (void)app.emit("touchpad-gesture", event);
      }
    }
  });
  if (status)
    log::info(kTouchpadLogTarget, "touchpad pinch: gesture listener registered");
  else
    log::warn(kTouchpadLogTarget, "touchpad pinch: no gesture input: {}", status.error().text);
}

}  // namespace hx::app
