// Studio thumbnail packs built from small generated videos: the files and
// their formats, reuse of an existing pack, progress events and failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "core/json.h"
#include "thumb_fixtures.h"
#include "video/ffmpeg/studio_clip.h"
#include "video/ffmpeg/studio_thumbnails.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;

// One recorded emit call, holding its own copies of the name and payload so that tests can inspect
// them after the run has finished.
struct Event {
  std::string name;
  json::Json payload;
};

// Keeps events in the order they were emitted. Both methods take the same lock, and events()
// returns a copy, so a test can walk its list while the sink is still in use; a list fetched
// earlier does not grow with later events.
class RecordingSink : public platform::EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Reads four bytes, most significant first: 00 00 01 00 gives 256. The cast to an unsigned byte
// comes before widening because a plain char may be signed, and 0xff would then spread ones over
// the higher bytes. The caller must make sure that at + 3 lies inside the string.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

// The MP4 with every byte of its media data box set to zero.
std::string zero_media_data(std::string bytes) {
  // An MP4 box starts with a four-byte size that counts the whole box, followed by its four-byte
  // type. With the type found at 44 and a size of 1000, the box runs from 40 to 1040 and bytes 48
  // to 1039 are cleared. Size and type stay intact, so the boxes after it can still be found. The
  // first "mdat" in the file must be the box type itself.
  const auto mdat = bytes.find("mdat");
  const std::size_t end = mdat - 4 + be32(bytes, mdat - 4);
  for (std::size_t i = mdat + 4; i < end && i < bytes.size(); ++i) bytes[i] = '\0';
  return bytes;
}

// Videos made once for the whole binary.
class Media {
 public:
  // The local static builds the videos on the first call and hands the same set to each later one.
  // Tests must treat these files as read-only; PackDir copies a video before using it.
  static Media& get() {
    static Media m;
    return m;
  }
  fs::path ten_seconds;  // 320 × 180, 10 fps, exactly 10.0 s
  fs::path short_clip;   // 64 × 36, 2 s
  fs::path portrait;     // 108 × 192, 1 s
  fs::path sliver;       // 1 × 1000 raw RGB, 2 frames
  fs::path raw_stream;   // H.264 elementary stream without a container duration
  fs::path audio_only;
  fs::path undecodable;    // raw video whose frames are all shorter than the picture
  fs::path zeroed_h264;    // the same with H.264: the picture format stays unknown
  fs::path huge_duration;  // an MP4 claiming far more time than it holds

 private:
  Media() {
    // The level is global to the process, so it also silences the decoder messages that the
    // damaged files would cause in later tests.
    av_log_set_level(AV_LOG_QUIET);
    // The paths are assigned in the body because dir_ is declared after them: members are
    // constructed in declaration order, so an initialiser that used dir_ would read it before it
    // exists.
    ten_seconds = dir_ / "ten.mp4";
    short_clip = dir_ / "short.mp4";
    portrait = dir_ / "portrait.mp4";
    sliver = dir_ / "sliver.nut";
    raw_stream = dir_ / "raw.h264";
    audio_only = dir_ / "audio.m4a";
    undecodable = dir_ / "undecodable.avi";
    zeroed_h264 = dir_ / "zeroed_h264.mp4";
    huge_duration = dir_ / "huge.mp4";
    test::make_test_video(ten_seconds, 320, 180, 10.0);
    test::make_test_video(short_clip, 64, 36, 2.0);
    test::make_test_video(portrait, 108, 192, 1.0);
    // Two seconds at one frame per second give the two frames. Raw RGB has no subsampled chroma
    // planes, so a picture one pixel wide can be stored as it is.
    test::make_media(sliver, {"-f", "lavfi", "-i", "testsrc=size=2x1000:rate=1", "-vf", "crop=1:1000:0:0", "-t", "2",
                              "-c:v", "rawvideo", "-pix_fmt", "rgb24"});
    test::make_media(raw_stream, {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10", "-t", "3", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "h264"});
    test::make_media(audio_only, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac"});

    // Zero the media data: the container stays readable, the picture format
    // is never learnt.
    test::write_file(zeroed_h264, zero_media_data(test::read_file(short_clip)));

    // Raw frames of 64 × 36 declared as 64 × 72: the decoder refuses every packet.
    const fs::path raw_avi = dir_ / "raw.avi";
    test::make_media(raw_avi, {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10", "-t", "1", "-c:v", "rawvideo",
                               "-pix_fmt", "bgr24"});
    std::string avi = test::read_file(raw_avi);
    // After the four-byte tag "strf" and its four-byte chunk size comes the bitmap header, whose
    // height follows two four-byte fields, hence 8 + 8. Rewriting the low byte is enough for a
    // change from 36 to 72. Each packet still holds 64 × 36 × 3 = 6912 bytes, while the declared
    // picture needs 13824.
    const auto strf = avi.find("strf");
    avi[strf + 8 + 8] = 72;  // biHeight, little-endian
    test::write_file(undecodable, avi);

    // Claim a movie duration of 2^32 - 1 ticks in the movie header.
    std::string huge = test::read_file(short_clip);
    // Counting from the box type, the duration sits 20 bytes on: the type, version and flags,
    // creation time, modification time and time scale take four bytes each. This is the layout of
    // header version 0; version 1 has eight-byte times, which would move the field.
    const auto mvhd = huge.find("mvhd");
    const std::size_t duration_at = mvhd + 4 + 4 + 4 + 4 + 4;  // version/flags, times, time scale
    for (int k = 0; k < 4; ++k) huge[duration_at + k] = '\xff';
    test::write_file(huge_duration, huge);
  }
  test::TempDir dir_;
};

// A private data folder with its own copy of a video, so a test may delete or rewrite anything in
// it without affecting other tests. The order of the members matters: data is built from dir, so
// dir has to be declared first.
struct PackDir {
  test::TempDir dir;
  fs::path data;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::string video_name;

  explicit PackDir(const fs::path& video, std::string name = "clip.mp4")
      : data(dir / "data"), video_name(std::move(name)) {
    fs::create_directories(data);
    fs::copy_file(video, data / video_name);
  }
  // The sink is read anew at each call, so a test can swap it between runs to separate their
  // events, or set it to null to run without events.
  Result<StudioThumbnailResult> generate(bool force = false) {
    return generate_studio_thumbnails(data, video_name, force, sink, "project-1");
  }
  std::string key_of(const StudioThumbnailResult& r) const {
    return r.index_file_name.substr(16, 32);  // "clip-thumbnails-" + key + ".json"
  }
  // The name is derived from the video's fingerprint each time this is called, so the video must
  // still be in place: the fingerprint result is dereferenced unchecked.
  fs::path marker() const { return data / studio_thumbnail_marker_name(*source_fingerprint(data / video_name)); }
  json::Json index(const StudioThumbnailResult& r) const {
    return *json::parse(test::read_file(data / r.index_file_name));
  }
};

// Every line has to end in a line feed, the last one too. "a\n" gives one line, while "a\nb" gives
// "a" and "b<no line feed>"; the added text makes pack_line_fields reject that line, because it no
// longer ends in the closing quote and brace.
std::vector<std::string> pack_lines(const std::string& pack) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < pack.size()) {
    const auto end = pack.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(pack.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(pack.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The time and base64 JPEG of a pack line, which must read exactly
// {"t":<digits and dots>,"jpeg":"<base64>"}. Checked by hand: a regular
// expression over a line this long recurses once per character in the
// standard library and can overflow the stack.
std::optional<std::pair<std::string, std::string>> pack_line_fields(const std::string& line) {
  constexpr std::string_view head = R"({"t":)", middle = R"(,"jpeg":")", tail = R"("})";
  // For {"t":1.0,"jpeg":"/9j="} the head takes 5 characters, the time starts at 5 and the middle
  // part at 8. The base64 then starts at 17 and ends 2 characters before the line's length of 23,
  // which leaves the four characters /9j=.
  if (!line.starts_with(head) || !line.ends_with(tail)) return std::nullopt;
  const auto at = line.find(middle, head.size());
  if (at == std::string::npos) return std::nullopt;
  std::string t = line.substr(head.size(), at - head.size());
  const auto start = at + middle.size();
  // The quote that ends the middle part can also be the one that begins the tail, as in
  // {"t":1,"jpeg":"} with start 15 and length 16. Without this check the unsigned length below
  // would wrap round and the brace would be taken as image data.
  if (start > line.size() - tail.size()) return std::nullopt;
  std::string jpeg = line.substr(start, line.size() - tail.size() - start);
  const auto digit_or_dot = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  if (t.empty() || !std::all_of(t.begin(), t.end(), digit_or_dot)) return std::nullopt;
  // Trailing padding is set aside first, so an equals sign further in fails the alphabet check. An
  // image that is empty or consists of padding alone has no body and is refused.
  const auto body_end = jpeg.find_last_not_of('=');
  if (body_end == std::string::npos) return std::nullopt;
  const auto base64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; };
  if (!std::all_of(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(body_end) + 1, base64)) return std::nullopt;
  return std::pair{std::move(t), std::move(jpeg)};
}

// The space and the name "My clip.mp4" show that the pack's file names come from the key alone,
// while the video's name is carried unchanged into the result and the index.
TEST(StudioThumbnails, BuildsThePackIndexCoverAndMarker) {
  PackDir run(Media::get().ten_seconds, "My clip.mp4");
  auto result = run.generate();
  ASSERT_TRUE(result) << result.error().text;
  const std::string key = run.key_of(*result);
  ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(result->index_file_name, "clip-thumbnails-" + key + ".json");
  EXPECT_EQ(result->pack_file_name, "clip-thumbnails-" + key + ".ndjson");
  EXPECT_EQ(result->video_file_name, "My clip.mp4");
  EXPECT_EQ(result->interval_sec, 1.0);
  EXPECT_EQ(result->height, 120u);
  // 10.0 s: samples 0 … 10, the last past the final frame.
  ASSERT_EQ(result->count, 11u);

  // The pack: one compact line per frame, each a JPEG of 213 × 120 at 4:4:4.
  const auto lines = pack_lines(test::read_file(run.data / result->pack_file_name));
  ASSERT_EQ(lines.size(), 11u);
  std::vector<std::vector<std::uint8_t>> jpegs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto fields = pack_line_fields(lines[i]);
    ASSERT_TRUE(fields.has_value()) << lines[i].substr(0, 80);
    EXPECT_EQ(fields->first, std::to_string(i) + ".0");
    jpegs.push_back(test::base64_decode(fields->second));
    const auto info = test::decode_jpeg(jpegs.back());
    ASSERT_TRUE(info.ok);
    // The height is fixed at 120 and the width follows the video: 320 × 120 / 180 = 213.3, so 213.
    EXPECT_EQ(info.width, 213);
    EXPECT_EQ(info.height, 120);
    EXPECT_EQ(info.subsampling, TJSAMP_444);
  }
  // The test picture moves, so consecutive seconds differ.
  EXPECT_NE(jpegs[0], jpegs[1]);

  // Only the cover exists of the frame files, and it is the first JPEG.
  EXPECT_EQ(test::bytes_of(test::read_file(run.data / ("thumb-" + key + "-0000.jpg"))), jpegs[0]);
  // The index checked below still lists a file name for each of the eleven frames. From frame 1 on
  // there is no such file, and the image is found in the pack line of the same position.
  for (int i = 1; i < 11; ++i) EXPECT_FALSE(fs::exists(run.data / studio_thumbnail_frame_name(key, i)));

  // The index, byte for byte.
  std::string want =
      "{\n  \"version\": 5,\n  \"intervalSec\": 1.0,\n  \"videoFile\": \"My clip.mp4\",\n"
      "  \"height\": 120,\n  \"format\": \"jpeg\",\n  \"packFile\": \"clip-thumbnails-" +
      key + ".ndjson\",\n  \"coverFile\": \"thumb-" + key + "-0000.jpg\",\n  \"frames\": [\n";
  // The frames are written in time order with a comma after each but the last, and the text ends
  // at the closing brace without a line feed. Because the comparison is exact, a change in member
  // order, indentation or number format fails here.
  for (int i = 0; i < 11; ++i) {
    want += "    {\n      \"t\": " + std::to_string(i) + ".0,\n      \"file\": \"" +
            studio_thumbnail_frame_name(key, i) + "\"\n    }" + (i < 10 ? ",\n" : "\n");
  }
  want += "  ]\n}";
  EXPECT_EQ(test::read_file(run.data / result->index_file_name), want);

  // The marker holds the key alone.
  EXPECT_EQ(test::read_file(run.marker()), key);

  // Events: done 0 first, done = total last, never more than one per whole
  // percentage in between.
  const auto events = run.sink->events();
  // Events between the first and the last are throttled by elapsed time, so their number depends
  // on the speed of the machine. That is why just the two ends are compared exactly.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "studio-thumbnails-progress");
  EXPECT_EQ(json::dump(events.front().payload), R"({"done":0,"projectId":"project-1","ratio":0.0,"total":11})");
  EXPECT_EQ(json::dump(events.back().payload), R"({"done":11,"projectId":"project-1","ratio":1.0,"total":11})");
}

// Four digits are a minimum width: 42 is padded to 0042, while 10000 keeps its five digits.
// Cutting it to four would give two frames the same name.
TEST(StudioThumbnails, FrameNamesKeepEveryDigit) {
  EXPECT_EQ(studio_thumbnail_frame_name("k", 0), "thumb-k-0000.jpg");
  EXPECT_EQ(studio_thumbnail_frame_name("k", 42), "thumb-k-0042.jpg");
  EXPECT_EQ(studio_thumbnail_frame_name("k", 10000), "thumb-k-10000.jpg");
  EXPECT_EQ(studio_thumbnail_frame_name("k", 12345), "thumb-k-12345.jpg");
}

TEST(StudioThumbnails, ThumbnailWidthFollowsTheAspect) {
  struct Case {
    fs::path video;
    const char* name;
    int width;
    std::uint64_t count;
  };
  // Widths are rounded to the nearest pixel: 108 × 120 / 192 = 67.5 becomes 68. The sliver would
  // come to 0.12 and is held at 1, since a picture of width 0 could not be encoded. The one-second
  // portrait clip is sampled at 0 and 1, hence two thumbnails.
  const Case cases[] = {
      {Media::get().portrait, "portrait.mp4", 68, 2},  // 108 × 192 like 1080 × 1920
      {Media::get().sliver, "sliver.nut", 1, 2},       // 1 × 1000, two frames of 1 s
      {Media::get().raw_stream, "raw.h264", 213, 1},   // no container duration: one sample
  };
  for (const Case& c : cases) {
    PackDir run(c.video, c.name);
    auto result = run.generate();
    ASSERT_TRUE(result) << c.name << ": " << result.error().text;
    EXPECT_EQ(result->count, c.count) << c.name;
    const auto cover = test::bytes_of(test::read_file(run.data / ("thumb-" + run.key_of(*result) + "-0000.jpg")));
    const auto info = test::decode_jpeg(cover);
    EXPECT_EQ(info.width, c.width) << c.name;
    EXPECT_EQ(info.height, 120) << c.name;
  }
}

TEST(StudioThumbnails, AnUnchangedVideoAnswersItsPackAgain) {
  PackDir run(Media::get().short_clip);
  auto first = run.generate();
  ASSERT_TRUE(first) << first.error().text;
  // Kept to show that the second run leaves the index file untouched; equal names alone would not
  // rule out that it was written again.
  const auto index_time = fs::last_write_time(run.data / first->index_file_name);

  auto sink = std::make_shared<RecordingSink>();
  run.sink = sink;
  auto again = run.generate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index_file_name, first->index_file_name);
  EXPECT_EQ(again->pack_file_name, first->pack_file_name);
  EXPECT_EQ(again->count, first->count);
  EXPECT_EQ(fs::last_write_time(run.data / first->index_file_name), index_time);
  const auto events = sink->events();
  // A reused pack reports itself in a single finished event, with no opening event at 0. The total
  // of 3 is the two-second clip sampled at 0, 1 and 2.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::dump(events[0].payload), R"({"done":3,"projectId":"project-1","ratio":1.0,"total":3})");

  // Force builds a new pack; the old files stay and the marker moves on.
  auto forced = run.generate(true);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->index_file_name, first->index_file_name);
  EXPECT_NE(forced->pack_file_name, first->pack_file_name);
  EXPECT_TRUE(fs::exists(run.data / first->index_file_name));
  EXPECT_TRUE(fs::exists(run.data / first->pack_file_name));
  EXPECT_TRUE(fs::exists(run.data / ("thumb-" + run.key_of(*first) + "-0000.jpg")));
  EXPECT_EQ(test::read_file(run.marker()), run.key_of(*forced));

  // Without a sink: the same kind of answer and no event anywhere.
  run.sink = nullptr;
  auto quiet = run.generate();
  ASSERT_TRUE(quiet);
  // Both packs are on disk by now, so getting the forced one shows that the marker decides which
  // pack is answered.
  EXPECT_EQ(quiet->index_file_name, forced->index_file_name);
}

// Each case builds a pack in a fresh folder, changes one thing and runs again without force. An
// unchanged index name means that the pack was reused; a rebuild shows itself by a new key and so
// a new name.
TEST(StudioThumbnails, ReuseRules) {
  using Mutation = std::function<void(PackDir&, const StudioThumbnailResult&)>;
  // Turns a change to the parsed index into a case. The file's old modification time is read
  // before the write and put back afterwards, so the outcome depends on the content and not on the
  // rule about the index's age.
  auto rewrite_index = [](std::function<void(json::Json&)> change) -> Mutation {
    return [change](PackDir& run, const StudioThumbnailResult& r) {
      json::Json index = run.index(r);
      change(index);
      const auto path = run.data / r.index_file_name;
      const auto time = fs::last_write_time(path);
      test::write_file(path, json::pretty(index));
      fs::last_write_time(path, time);
    };
  };
  // The callback receives the pack's key and returns the complete marker text, so a case can
  // respell the key or replace it altogether.
  auto set_marker = [](std::function<std::string(const std::string&)> text) -> Mutation {
    return
        [text](PackDir& run, const StudioThumbnailResult& r) { test::write_file(run.marker(), text(run.key_of(r))); };
  };
  // Groups the 32 digits as 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef.
  auto hyphenate = [](const std::string& k) {
    return k.substr(0, 8) + "-" + k.substr(8, 4) + "-" + k.substr(12, 4) + "-" + k.substr(16, 4) + "-" + k.substr(20);
  };
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    Mutation change;
    bool reused;
    // The interval expected when the pack is reused. Rebuilt packs are checked against 1.0
    // instead.
    double interval = 1.0;
  };
  const std::vector<Case> cases = {
      {"untouched", [](PackDir&, const StudioThumbnailResult&) {}, true},
      {"marker with a line break", set_marker([](const std::string& k) { return k + "\n"; }), false},
      {"marker not a UUID", set_marker([](const std::string&) { return std::string("not a key"); }), false},
      {"marker hyphenated", set_marker(hyphenate), true},
      {"marker braced upper case", set_marker([&](const std::string& k) { return "{" + upper(hyphenate(k)) + "}"; }),
       true},
      {"marker as URN", set_marker([&](const std::string& k) { return "urn:uuid:" + hyphenate(k); }), true},
      {"marker missing", [](PackDir& run, const StudioThumbnailResult&) { fs::remove(run.marker()); }, false},
      {"pack file gone", [](PackDir& run, const StudioThumbnailResult& r) { fs::remove(run.data / r.pack_file_name); },
       false},
      {"cover gone",
       [&](PackDir& run, const StudioThumbnailResult& r) {
         fs::remove(run.data / ("thumb-" + run.key_of(r) + "-0000.jpg"));
       },
       false},
      {"index older than the video",
       [](PackDir& run, const StudioThumbnailResult& r) {
         const auto video_time = fs::last_write_time(run.data / run.video_name);
         // Moved back by whole seconds so that the index is clearly older even where the file
         // system stores times coarsely.
         fs::last_write_time(run.data / r.index_file_name, video_time - std::chrono::seconds(5));
       },
       false},
      {"index not JSON",
       [](PackDir& run, const StudioThumbnailResult& r) {
         const auto path = run.data / r.index_file_name;
         const auto time = fs::last_write_time(path);
         test::write_file(path, "{");
         fs::last_write_time(path, time);
       },
       false},
      {"height 120.0", rewrite_index([](json::Json& i) { i["height"] = 120.0; }), false},
      {"height 240", rewrite_index([](json::Json& i) { i["height"] = 240; }), false},
      {"videoFile names another file", rewrite_index([](json::Json& i) {
         // The camel-case member is present but wrong and the snake-case one is right; the pack is
         // still refused. The next case erases the first and is accepted, so the second spelling
         // counts just when the first is absent.
         i["videoFile"] = "other.mp4";
         i["video_file"] = "clip.mp4";
       }),
       false},
      {"only video_file", rewrite_index([](json::Json& i) {
         i.erase("videoFile");
         i["video_file"] = "clip.mp4";
       }),
       true},
      {"intervalSec 1.0005", rewrite_index([](json::Json& i) { i["intervalSec"] = 1.0005; }), true, 1.0005},
      {"intervalSec 1.002", rewrite_index([](json::Json& i) { i["intervalSec"] = 1.002; }), false},
      {"intervalSec as a string", rewrite_index([](json::Json& i) {
         // Presence decides here too: a camel-case member of the wrong type is not replaced by the
         // valid snake-case number beside it.
         i["intervalSec"] = "1";
         i["interval_sec"] = 1;
       }),
       false},
      {"only interval_sec", rewrite_index([](json::Json& i) {
         i.erase("intervalSec");
         i["interval_sec"] = 1;
       }),
       true},
      {"frames empty", rewrite_index([](json::Json& i) { i["frames"] = json::Json::array(); }), false},
      {"no cover member and no thumb-0000.jpg", rewrite_index([](json::Json& i) { i.erase("coverFile"); }), false},
      {"cover_file names the cover", rewrite_index([](json::Json& i) {
         i["cover_file"] = i["coverFile"];
         i.erase("coverFile");
       }),
       true},
  };
  for (const Case& c : cases) {
    PackDir run(Media::get().short_clip);
    auto first = run.generate();
    ASSERT_TRUE(first) << c.name << ": " << first.error().text;
    c.change(run, *first);
    auto again = run.generate();
    ASSERT_TRUE(again) << c.name << ": " << again.error().text;
    EXPECT_EQ(again->index_file_name == first->index_file_name, c.reused) << c.name;
    if (c.reused) {
      // Reuse answers the interval stored in the index, not the nominal one: 1.0005 lies within
      // the tolerance and comes back as 1.0005, whereas 1.002 forces a rebuild.
      EXPECT_EQ(again->interval_sec, c.interval) << c.name;
      EXPECT_EQ(again->count, 3u) << c.name;
    } else {
      EXPECT_EQ(again->interval_sec, 1.0) << c.name;
      EXPECT_EQ(test::read_file(run.marker()), run.key_of(*again)) << c.name;
    }
  }

  // Without any cover member, a legacy "thumb-0000.jpg" lets the pack be reused.
  PackDir run(Media::get().short_clip);
  auto first = run.generate();
  ASSERT_TRUE(first);
  rewrite_index([](json::Json& i) { i.erase("coverFile"); })(run, *first);
  // The content is no JPEG, yet the pack is reused: it is enough that the file exists. The table
  // case without a cover member lacks this file and is rebuilt.
  test::write_file(run.data / "thumb-0000.jpg", "x");
  auto again = run.generate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index_file_name, first->index_file_name);
}

TEST(StudioThumbnails, Failures) {
  // The video field has two special values: an empty path leaves the data folder without a video,
  // and "text" writes a small text file in place of a copy. The event count tells how far a run
  // got: 0 when the input could not be found or opened, 1 when the opening event had already gone
  // out.
  struct Case {
    const char* name;
    fs::path video;  // empty: no file of that name
    bool as_folder;
    std::string want;
    std::size_t events;  // progress events before the failure
  };
  const Case cases[] = {
      {"missing", {}, false, "Missing clip.mp4 in project data. Finish clip processing first.", 0},
      {"a folder", {}, true, "Missing clip.mp4 in project data. Finish clip processing first.", 0},
      {"not media", "text", false, "Input error: Invalid data found when processing input", 0},
      {"audio only", Media::get().audio_only, false, "No video stream found", 1},
      {"nothing decodes", Media::get().undecodable, false, "Could not extract any thumbnail frames.", 1},
      {"picture format unknown", Media::get().zeroed_h264, false,
       "Failed to create scaler: Invalid data found when processing input", 1},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path data = dir / "nested" / "data";
    fs::create_directories(data);
    if (c.as_folder) fs::create_directories(data / "clip.mp4");
    if (c.video == "text") {
      test::write_file(data / "clip.mp4", "this is not a video at all\n");
    } else if (!c.video.empty()) {
      fs::copy_file(c.video, data / "clip.mp4");
    }
    auto sink = std::make_shared<RecordingSink>();
    auto result = generate_studio_thumbnails(data, "clip.mp4", false, sink, "p");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.want) << c.name;
    const auto events = sink->events();
    ASSERT_EQ(events.size(), c.events) << c.name;
    if (c.events == 1) { EXPECT_EQ(events[0].payload["done"], 0) << c.name; }
    // Nothing of a pack was written.
    for (const auto& entry : fs::directory_iterator(data)) { EXPECT_EQ(entry.path().filename(), "clip.mp4") << c.name; }
  }

  // The data folder is created when missing.
  test::TempDir dir;
  auto result = generate_studio_thumbnails(dir / "a" / "b", "clip.mp4", false, nullptr, "p");
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));

  // A data folder that cannot be created: the system's text.
  test::write_file(dir / "file", "x");
  // The parent is a regular file, so creating a folder below it fails whatever the user's rights
  // are; a folder without write permission would not stop root.
  result = generate_studio_thumbnails(dir / "file" / "data", "clip.mp4", false, nullptr, "p");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Not a directory (os error 20)");
}

TEST(StudioThumbnails, AClaimedDurationBeyondTheFramesIsNotFilled) {
  // The header claims about 2^32 / time scale seconds; two seconds of frames
  // give at most one thumbnail more than the frames decoded.
  PackDir run(Media::get().huge_duration);
  auto result = run.generate();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_GE(result->count, 3u);
  // Two seconds at ten frames per second are 20 decoded frames, plus the one extra thumbnail
  // allowed. Filling the claimed time would give a count in the thousands or more.
  EXPECT_LE(result->count, 21u);
  const auto events = run.sink->events();
  ASSERT_FALSE(events.empty());
  // The first total is computed from the claimed duration. Once the frames run out, the last event
  // carries the real count as both done and total, so the ratio still ends at 1.0.
  EXPECT_GT(events.front().payload["total"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(events.back().payload["done"], result->count);
  EXPECT_EQ(events.back().payload["total"], result->count);
  EXPECT_EQ(events.back().payload["ratio"], 1.0);
}

// Linux lists one entry per live thread of the process in this folder, which counts threads
// started by libraries as well.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An exception in the middle of a run (here from the progress clock, as an
// allocation failure while queueing would throw) ends every encoder thread.
TEST(StudioThumbnails, AnExceptionMidRunLeavesNoEncoderThread) {
  PackDir run(Media::get().ten_seconds);
  // Taken after the media and the folder are set up and just before the run, so any surplus later
  // on comes from the run itself.
  const std::size_t before = thread_count();
  int calls = 0;
  auto clock = [&calls] {
    if (++calls == 4) throw std::bad_alloc();
    return SteadyClock::now();
  };
  EXPECT_THROW(generate_studio_thumbnails(run.data, run.video_name, true, run.sink, "project-1", clock),
               std::bad_alloc);
  // The count staying at 4 shows that the clock is not consulted again while the exception unwinds
  // the run.
  EXPECT_EQ(calls, 4);
  // Joined threads leave the task list as their exit completes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (thread_count() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(thread_count(), before);
}

// Time is simulated: the clock returns the variable now, which moves just when a step advances it,
// so the limits can be hit to the millisecond without sleeping. With a total of 200, one percent
// is two thumbnails.
TEST(StudioThumbnailsProgress, ThrottledByTimeAndPercentage) {
  using namespace std::chrono_literals;
  auto sink = std::make_shared<RecordingSink>();
  SteadyClock::time_point now{};
  ThumbnailProgress p;
  p.project_id = "p";
  p.sink = sink;
  p.total = 200;
  p.clock = [&] { return now; };

  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t done;
    bool forced;
    bool emitted;
  };
  // Each advance counts from the previous step, not from the last event. Events go out at 0, 50,
  // 110, 130 and 220 ms. The step at 120 ms lies before the last event at 130, so its jump to 20 %
  // is held back; at 220 ms, 90 ms have passed and 500 of 200 is reported as 200.
  const Step steps[] = {
      {0ms, 0, true, true},        // the opening event
      {10ms, 2, false, false},     // 1 %, but only 10 ms later
      {40ms, 2, false, true},      // 50 ms since the last: emitted
      {60ms, 2, false, false},     // still 1 %
      {0ms, 5, false, true},       // 3 % (2.5 rounds up), 60 ms since the last
      {20ms, 7, false, false},     // 4 %, too soon
      {0ms, 7, true, true},        // forced ignores both rules
      {-10ms, 40, false, false},   // the clock went back
      {100ms, 500, false, true},   // done beyond total is capped
      {100ms, 500, false, false},  // 100 % again
  };
  std::size_t expected = 0;
  for (const Step& s : steps) {
    now += s.advance;
    emit_studio_thumbnails_progress(p, s.done, s.forced);
    if (s.emitted) ++expected;
    // Stops at the first mismatch, because each step builds on the time and percentage remembered
    // from the steps before it.
    ASSERT_EQ(sink->events().size(), expected) << "done " << s.done;
  }
  const auto events = sink->events();
  EXPECT_EQ(json::dump(events[1].payload), R"({"done":2,"projectId":"p","ratio":0.01,"total":200})");
  EXPECT_EQ(json::dump(events.back().payload), R"({"done":200,"projectId":"p","ratio":1.0,"total":200})");

  // Before any event, only the 50 ms since a remembered time hold one back.
  ThumbnailProgress fresh;
  fresh.sink = sink;
  fresh.total = 10;
  fresh.clock = [&] { return now; };
  // A remembered time without an earlier event leaves the percentage rule out of play. The first
  // call comes 0 ms later and is held back; the same call at exactly 50 ms goes through, so the
  // limit is inclusive.
  fresh.last_time = now;
  emit_studio_thumbnails_progress(fresh, 1, false);
  EXPECT_EQ(sink->events().size(), expected);
  now += 50ms;
  emit_studio_thumbnails_progress(fresh, 1, false);
  EXPECT_EQ(sink->events().size(), expected + 1);

  // No sink: nothing happens.
  ThumbnailProgress silent;
  silent.total = 1;
  emit_studio_thumbnails_progress(silent, 1, true);
  // Even a forced call leaves the state untouched when there is nobody to receive the event.
  EXPECT_FALSE(silent.emitted);
}

TEST(StudioThumbnails, PackKeyForms) {
  const std::string k = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // All accepted spellings come back as 32 lower-case digits without hyphens, the form used in
  // file names. Nothing is trimmed, so a line feed or leading space is refused. The last but one
  // text has the right length of 36 but a digit where the first hyphen belongs, so positions are
  // checked as well as length.
  const Case cases[] = {
      {k, k},
      {"0123456789ABCDEF0123456789ABCDEF", k},
      {"01234567-89ab-cdef-0123-456789abcdef", k},
      {"{01234567-89ab-cdef-0123-456789abcdef}", k},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", k},
      {k + "\n", std::nullopt},
      {" " + k, std::nullopt},
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {"01234567089ab-cdef-0123-456789abcdef", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pack_key(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace hx::video::ffmpeg
