#pragma once
// Touchpad gestures for the page: two-finger movement on the touchpad is
// classified as a pinch or a pan and sent to every web view as the event
// "touchpad-gesture" ({"kind":"contacts","count":n}, {"kind":"pan","dx","dy"}
// in millimetres, {"kind":"pinch","ratio"}), while the program's window is
// the active one.
//
// The window system reports pinches and smooth scrolls rather than raw
// contacts; `TouchpadFrames` turns them into frames of two virtual contacts
// that `GestureClassifier` reads like frames of a touchpad's own contacts.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.h"
#include "platform/shell/app.h"

namespace hx::app {

inline constexpr std::string_view kTouchpadLogTarget = "app_lib::app::touchpad_gestures::native";

struct TouchContact {
  double x = 0;  // millimetres, growing to the right
  double y = 0;  // millimetres, growing downwards
  std::uint32_t id = 0;
};

// The frame step: one complete frame of touching contacts in, the gesture
// events it gives out.
class GestureClassifier {
 public:
  std::vector<json::Json> frame(const std::vector<TouchContact>& contacts);

 private:
  enum class Mode { Idle, Undecided, Pinch, Pan };
  std::size_t last_count_ = 0;
  Mode mode_ = Mode::Idle;
  std::uint32_t low_ = 0, high_ = 0;
  double start_distance_ = 0, ref_distance_ = 0;
  double start_x_ = 0, start_y_ = 0, ref_x_ = 0, ref_y_ = 0;
};

class TouchpadFrames {
 public:
  // The nominal distance of the two virtual fingers at a gesture's start,
  // and the travel of one pixel of pinch motion and one scroll unit.
  static constexpr double kStartDistanceMm = 30.0;
  static constexpr double kPixelMm = 0.1;
  static constexpr double kScrollUnitMm = 2.5;

  // The frames one input gives (none, one, or two when a scroll begins).
  std::vector<std::vector<TouchContact>> feed(const shell::TouchpadInput& input);

 private:
  std::vector<TouchContact> contacts() const;
  std::vector<TouchContact> begin();

  bool active_ = false;
  std::uint32_t next_id_ = 0;
  double x_ = 0, y_ = 0, distance_ = kStartDistanceMm;
};

// Feeds the web view's touchpad input through both and emits the events.
void install_touchpad_gestures(shell::App& app, shell::PlatformWebview& webview);

}  // namespace hx::app
