/*
 * Runs a page against a freshly made video and checks that both addresses handed out for a
 * registered file work: playback over HTTP on the loopback address and range reads over the media
 * scheme. The test makes the fixture with ffmpeg, puts its path at the head of the page's script
 * and hands page, script and Mediabunny bundle to the bridge as assets. The script's steps run in
 * order, because the later ones use the addresses the first one got. It then sends one report and
 * closes the window, and the C++ side judges that report.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bridge_page.h"
#include "display.h"
#include "infra/media/media_source.h"
#include "support/test_support.h"

namespace hx::shell {
namespace {
namespace fs = std::filesystem;

// The script is a module, which the top-level await and the import in the script below need.
const char* kPage =
    R"(<!doctype html><html><body><p>media test</p><script type="module" src="/test.js"></script></body></html>)";

// The page registers the fixture, plays it from the media server, seeks past
// 20 s and draws frames into a canvas, then reads it by ranges over the
// media scheme and decodes a frame with WebCodecs. Each step reports its
// answer or error text.
const char* kScript = R"JS(
import * as M from '/mediabunny.mjs';
const shell = window.__HALVEX_SHELL__;
const results = {};
const step = async (name, fn) => {
  try { results[name] = await fn(); } catch (e) { results[name] = { error: String((e && e.message) || e) }; }
};
const once = (el, ok, bad) => new Promise((resolve, reject) => {
  el.addEventListener(ok, resolve, { once: true });
  if (bad) el.addEventListener(bad, () => reject(new Error(bad + ' ' + (el.error ? el.error.code + ' ' + el.error.message : ''))), { once: true });
});
let urls;
await step('register', async () => {
  urls = await shell.invoke('register_media_source', { path: FIXTURE });
  return { url: urls.url.slice(0, 25), playback: urls.playbackUrl.slice(0, 17) };
});
await step('missing', () => shell.invoke('register_media_source', { path: FIXTURE + '.gone' }));
await step('fetch', async () => {
  const part = await fetch(urls.url, { headers: { Range: 'bytes=100-199' } });
  const whole = await fetch(urls.url);
  return { status: part.status, range: part.headers.get('content-range'), length: (await part.arrayBuffer()).byteLength,
           whole: whole.status };
});
await step('video', async () => {
  const v = document.createElement('video');
  v.muted = true;
  v.crossOrigin = 'anonymous';
  v.width = 320; v.height = 180;
  document.body.appendChild(v);
  const meta = once(v, 'loadedmetadata', 'error');
  v.src = urls.playbackUrl;
  await meta;
  await v.play();
  while (v.currentTime < 0.5) await once(v, 'timeupdate', 'error');
  const canvas = document.createElement('canvas');
  canvas.width = 64; canvas.height = 36;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const draw = () => {
    ctx.drawImage(v, 0, 0, 64, 36);
    const px = ctx.getImageData(0, 0, 64, 36).data;
    let sum = 0, distinct = new Set();
    for (let i = 0; i < px.length; i += 4) { sum += px[i] + 3 * px[i + 1] + 7 * px[i + 2]; distinct.add(px[i] << 16 | px[i + 1] << 8 | px[i + 2]); }
    return { sum, colours: distinct.size };
  };
  const early = draw();
  const seeked = once(v, 'seeked', 'error');
  v.currentTime = 25;
  await seeked;
  const late = draw();
  const at = v.currentTime;
  while (v.currentTime < at + 0.5) await once(v, 'timeupdate', 'error');
  const later = draw();
  v.pause();
  return { duration: Math.round(v.duration), seekedTo: Math.floor(at), early, late, later };
});
await step('webcodecs', async () => {
  const input = new M.Input({ source: new M.UrlSource(urls.url, { maxCacheSize: 8 * 1024 * 1024, parallelism: 1 }), formats: M.ALL_FORMATS });
  const track = await input.getPrimaryVideoTrack();
  const sink = new M.VideoSampleSink(track);
  const sample = await sink.getSample(21);
  const out = { codec: await track.getCodecParameterString(), width: sample.displayWidth, time: Math.floor(sample.timestamp) };
  sample.close();
  input.dispose();
  return out;
});
await shell.invoke('report', results);
await shell.invoke('plugin:window|close');
)JS";

TEST(MediaWindow, PlaysSeeksReadsAndDecodesARegisteredSource) {
  test::TempDir dir;
  const fs::path fixture = dir / "fixture.mp4";
  // 40 s of 720p H.264 with AAC sound, about 30 MB, its index at the front.
  auto made = test::run_command({"ffmpeg",
                                 "-v",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=1280x720:rate=30:duration=40",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:duration=40",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-b:v",
                                 "6M",
                                 "-maxrate",
                                 "6M",
                                 "-bufsize",
                                 "12M",
                                 "-g",
                                 "60",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-movflags",
                                 "+faststart",
                                 fixture.string()});
  // Without the fixture every later step would fail for an unrelated reason, so ffmpeg's own
  // output is shown and the test ends here.
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // At 6 Mbit/s, 40 s come to about 240 Mbit or 30 MB. The size matters below, where a request for
  // the whole file has to be turned down as too large.
  ASSERT_GT(fs::file_size(fixture), 25'000'000u);

  // The display has to be up before DISPLAY can name it, and both come before the page is run.
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::FakeHome home;
  test::ScopedEnv d("DISPLAY", display.name());
  // Keeps the toolkit from loading the accessibility bridge, which this test has no use for.
  test::ScopedEnv a11y("NO_AT_BRIDGE", "1");

  const std::string library =
      test::read_file(fs::path(HALVEX_SOURCE_DIR) / "web/node_modules/mediabunny/dist/bundles/mediabunny.min.mjs");
  // An empty bundle would otherwise show up only as a failed import in the page, with no report
  // and no hint of the cause.
  ASSERT_FALSE(library.empty()) << "the web packages are not installed";
  // Dumping the path as JSON gives a quoted and escaped JavaScript string literal. The line may
  // stand before the script's import, since module imports are resolved before any statement runs.
  const std::string script = fmt::format("const FIXTURE = {};\n{}", json::dump(json::Json(fixture.string())), kScript);
  const auto run = test::run_bridge_page(
      {.assets = {{"/index.html", kPage}, {"/mediabunny.mjs", library}, {"/test.js", script}},
       .router = std::make_shared<commands::Router>(commands::command_table()),
       .extend =
           [](Builder& b) {
             // Serves the address that the fetch and webcodecs steps read. The video element does
             // not pass through here; it uses the HTTP playback address.
             b.schemes.emplace_back(std::string(infra::kMediaScheme), infra::handle_media_scheme_request);
           },
       .seconds = 90});
  EXPECT_EQ(run.exit_status, 0);

  json::Json report = run.report;
  EXPECT_FALSE(run.web_process_ended);
  // Stops before the lookups below, which need an object with one key for each step.
  ASSERT_TRUE(report.is_object()) << "the page did not report";
  // The page cuts both addresses to their fixed part, 25 and 17 characters, so the port and
  // whatever else follows do not have to be known here.
  EXPECT_EQ(report["register"], (json::Json{{"url", "kelvra-media://localhost/"}, {"playback", "http://127.0.0.1:"}}))
      << report.dump();
  // The step wrapper in the script turns a rejected call into an object with an error text, so a
  // refusal can be checked like any other answer.
  EXPECT_TRUE(report["missing"]["error"].get<std::string>().starts_with("Cannot resolve media path")) << report.dump();
  // Both ends of a byte range count, so 100-199 is 100 bytes, and the total after the slash is the
  // size on disk. The request without a Range header must get 413 rather than the 30 MB body.
  EXPECT_EQ(report["fetch"], (json::Json{{"status", 206},
                                         {"range", fmt::format("bytes 100-199/{}", fs::file_size(fixture))},
                                         {"length", 100},
                                         {"whole", 413}}))
      << report.dump();
  const auto& video = report["video"];
  // Reading pixels throws if the canvas was tainted by a video from another origin, so this also
  // shows that the page may read the frames.
  ASSERT_FALSE(video.contains("error")) << report.dump();
  // The page rounds the duration, so a sound track that ends slightly off the picture does not
  // matter.
  EXPECT_EQ(video["duration"], 40);
  EXPECT_EQ(video["seekedTo"], 25);
  // Each draw counts the distinct colours among 64 x 36 pixels. A blank or black frame has just
  // one, so more than 8 means a real picture was drawn.
  for (const char* at : {"early", "late", "later"}) EXPECT_GT(video[at]["colours"].get<int>(), 8) << at << video;
  // The sums weigh red, green and blue by 1, 3 and 7, so a colour moving to another channel
  // changes them too. The test pattern moves, so the frame from the start and the one at 25 s must
  // differ.
  EXPECT_NE(video["early"]["sum"], video["late"]["sum"]) << video;
  // The last frame is drawn at least 0.5 s of playback after the seek, so equal sums would mean
  // the picture stood still after it.
  EXPECT_NE(video["late"]["sum"], video["later"]["sum"]) << video;
  // The codec is compared with itself here, so this line settles the width and time only; the next
  // check looks at the codec. A failed step has no width and fails here.
  EXPECT_EQ(report["webcodecs"],
            (json::Json{{"codec", report["webcodecs"].value("codec", "")}, {"width", 1280}, {"time", 21}}))
      << report.dump();
  // Only the family is fixed; the digits after the dot depend on the profile and level the encoder
  // chose.
  EXPECT_TRUE(report["webcodecs"].value("codec", "").starts_with("avc1.")) << report.dump();
}

}  // namespace
}  // namespace hx::shell
