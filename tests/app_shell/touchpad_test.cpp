/*
 * Checks how finger positions and touchpad input become the contacts, pinch and pan events sent to
 * the page. The first test feeds frames of contacts straight into the classifier and compares the
 * output frame by frame. The second installs the gestures on a fake web view, takes the handler
 * registered there and plays platform input through it, reading the emitted events from the fake
 * app. Both depend on order, because a gesture is decided from its start and then reported as
 * changes between frames.
 */
#include <gtest/gtest.h>

#include "app/touchpad_gestures.h"
#include "support/fake_app.h"

namespace hx::app {
namespace {

using Frame = std::vector<TouchContact>;

// Two fingers `distance` mm apart around the midpoint (mx, my).
Frame pair(double mx, double my, double distance, std::uint32_t low = 1, std::uint32_t high = 2) {
  // Given in the higher-first order: the classifier orders them itself.
  return {{mx + distance / 2, my, high}, {mx - distance / 2, my, low}};
}

// Joins a frame's events into one string with ";" after each, so a frame without events gives "".
// The JSON keys come out in alphabetical order, and the expected texts rely on that.
std::string texts(const std::vector<json::Json>& events) {
  std::string out;
  for (const auto& e : events) out += json::dump(e) + ";";
  return out;
}

TEST(GestureClassifier, FramesGiveContactsPinchAndPanEvents) {
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    std::vector<std::string> events;  // per frame
  };
  // Contacts are reported when the number of fingers changes, so swapping to another pair of two
  // reports nothing. The first pinch or pan is measured from the start: 36 / 30 = 1.2, and a pan
  // of 5.0 includes the 2 mm moved while undecided. Later ones are measured from the frame before:
  // 39.6 / 36 = 1.1. A distance of 0 is passed over, so the next ratio is 40 / 30 and not a
  // division by zero.
  const Case cases[] = {
      {"spread by 20% with the midpoint still, then frame to frame",
       {pair(0, 0, 30), pair(0, 0, 36), pair(0, 0, 39.6), pair(0, 0, 39.60001)},
       {R"({"count":2,"kind":"contacts"};)", R"({"kind":"pinch","ratio":1.2};)", R"({"kind":"pinch","ratio":1.1};)",
        ""}},
      {"slide 5 mm with under 1 mm of spread: pan from the start midpoint, then per frame",
       {pair(0, 0, 30), pair(2, 0, 30.2), pair(5, 0, 30.5), pair(6, 1, 30.5), pair(6.0005, 1, 30.5)},
       {R"({"count":2,"kind":"contacts"};)", "", R"({"dx":5.0,"dy":0.0,"kind":"pan"};)",
        R"({"dx":1.0,"dy":1.0,"kind":"pan"};)", ""}},
      {"lifting a finger ends the gesture; putting it back starts a new one",
       {pair(0, 0, 30), pair(0, 0, 40), Frame{{0, 0, 1}}, pair(0, 0, 30), pair(0, 0, 31)},
       {R"({"count":2,"kind":"contacts"};)", R"({"kind":"pinch","ratio":1.3333333333333333};)",
        R"({"count":1,"kind":"contacts"};)", R"({"count":2,"kind":"contacts"};)", ""}},
      {"another pair of fingers is undecided again",
       {pair(0, 0, 30), pair(0, 0, 40), pair(0, 0, 50, 3, 4), pair(0, 0, 51, 3, 4)},
       {R"({"count":2,"kind":"contacts"};)", R"({"kind":"pinch","ratio":1.3333333333333333};)", "", ""}},
      {"fingers on one spot change nothing",
       {pair(0, 0, 30), pair(0, 0, 0), pair(0, 0, 40)},
       {R"({"count":2,"kind":"contacts"};)", "", R"({"kind":"pinch","ratio":1.3333333333333333};)"}},
      {"movement below the thresholds is dropped, not gathered",
       {pair(0, 0, 30), pair(10, 0, 30), pair(10.0006, 0, 30), pair(10.0012, 0, 30)},
       {R"({"count":2,"kind":"contacts"};)", R"({"dx":10.0,"dy":0.0,"kind":"pan"};)", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The classifier remembers earlier frames, so each case needs a new one.
    GestureClassifier classifier;
    // The loop uses one index for both lists, so unequal lengths must stop the test first.
    ASSERT_EQ(c.frames.size(), c.events.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(texts(classifier.frame(c.frames[i])), c.events[i]) << i;
  }
}

// A web view that hands its touchpad handler to the test.
class TouchpadView final : public shell::PlatformWebview {
 public:
  // Empty until the code under test registers its handler; the test then calls it in place of the
  // platform.
  std::function<void(const shell::TouchpadInput&)> handler;
  Status set_default_background_color(shell::Rgba) override { return ok(); }
  Status set_zoom_control_enabled(bool) override { return ok(); }
  Status set_swipe_navigation_enabled(bool) override { return ok(); }
  Status set_non_client_region_support(bool) override { return ok(); }
  Status add_process_failed_handler(std::function<void(shell::ProcessFailedKind)>) override { return ok(); }
  Status set_touchpad_handler(std::function<void(const shell::TouchpadInput&)> h) override {
    handler = std::move(h);
    return ok();
  }
};

TEST(TouchpadGestures, PinchesAndTouchpadScrollsReachThePageWhileInFront) {
  using K = shell::TouchpadInput::Kind;
  // Here `events` is the output of the whole run, not one entry per input.
  struct Case {
    const char* what;
    std::vector<shell::TouchpadInput> inputs;
    std::vector<std::string> events;
  };
  const std::string g = "touchpad-gesture ";
  // Pinch scales count from the start of the pinch, so 1.05 is still undecided, 1.2 is reported
  // whole and 1.32 gives 1.32 / 1.2 = 1.1. One scroll unit moves the page 2.5 the opposite way:
  // the first gives no pan yet, and the second brings the total to -5.0. The last field of an
  // input says whether the program is in front; when false, even the contacts events are withheld.
  const Case cases[] = {
      {"a pinch",
       {{K::PinchBegin},
        {K::PinchUpdate, 0, 0, 1.05},
        {K::PinchUpdate, 0, 0, 1.2},
        {K::PinchUpdate, 0, 0, 1.32},
        {K::PinchEnd}},
       {g + R"({"count":2,"kind":"contacts"})", g + R"({"kind":"pinch","ratio":1.2})",
        g + R"({"kind":"pinch","ratio":1.1})", g + R"({"count":0,"kind":"contacts"})"}},
      {"a two-finger scroll pans against the scroll direction",
       {{K::Scroll, 0, 1}, {K::Scroll, 0, 1}, {K::Scroll, 1, 0}, {K::ScrollEnd}},
       {g + R"({"count":2,"kind":"contacts"})", g + R"({"dx":0.0,"dy":-5.0,"kind":"pan"})",
        g + R"({"dx":-2.5,"dy":0.0,"kind":"pan"})", g + R"({"count":0,"kind":"contacts"})"}},
      {"while another program is in front",
       {{K::PinchBegin, 0, 0, 1, false}, {K::PinchUpdate, 0, 0, 1.5, false}, {K::PinchEnd, 0, 0, 1, false}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeApp app;
    app.emit_result = fail("no web view");  // a failed emission is dropped
    TouchpadView view;
    install_touchpad_gestures(app, view);
    // Calling an empty std::function would throw, so a missing handler ends the test here.
    ASSERT_TRUE(view.handler);
    for (const auto& input : c.inputs) view.handler(input);
    EXPECT_EQ(app.events, c.events);
  }
}

}  // namespace
}  // namespace hx::app
