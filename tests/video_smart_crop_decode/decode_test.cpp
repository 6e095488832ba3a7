// Opening an analysis source and decoding its range, on small files made
// with the ffmpeg tool in the test.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_view.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "support/processor_tiers.h"
#include "support/test_support.h"
#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/stream_rotation.h"
#include "video/smart_crop/decode/analysis_source.h"
#include "video/smart_crop/decode/frame_buffers.h"

namespace hx::video {
namespace {
namespace fs = std::filesystem;

void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::CommandResult r = test::run_command(argv);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies `from` into an MP4 without its first `skip` video packets, so the
// file begins with packets that are not key packets.
void drop_leading_packets(const fs::path& from, const fs::path& to, int skip) {
  AVFormatContext* in = nullptr;
  ASSERT_EQ(avformat_open_input(&in, from.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  AVFormatContext* out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mp4", to.c_str()), 0);
  AVStream* st = avformat_new_stream(out, nullptr);
  ASSERT_GE(avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar), 0);
  st->codecpar->codec_tag = 0;
  st->time_base = in->streams[0]->time_base;
  ASSERT_GE(avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(out, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  for (int n = 0; av_read_frame(in, pkt) >= 0; av_packet_unref(pkt)) {
    if (pkt->stream_index != 0 || n++ < skip) continue;
    av_packet_rescale_ts(pkt, in->streams[0]->time_base, st->time_base);
    pkt->stream_index = 0;
    ASSERT_GE(av_interleaved_write_frame(out, pkt), 0);
  }
  av_packet_free(&pkt);
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
  avformat_close_input(&in);
}

// Every fixture, made once per test process.
struct Media {
  test::TempDir dir;
  fs::path at(const std::string& name) const { return dir / name; }

  Media() {
    const std::string bar = "drawbox=x=0:y=0:w=64:h=8:color=red:t=fill";
    for (int r : {90, 180, 270}) {
      const std::string n = std::to_string(r);
      // A rotate tag on a stream copy into MP4 becomes the track's display matrix.
      ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "color=c=blue:s=64x32:r=5:d=1", "-vf", bar} + kH264 +
             std::vector<std::string>{at("plain" + n + ".mp4").string()});
      ffmpeg({"-i", at("plain" + n + ".mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + n,
              at("matrix" + n + ".mp4").string()});
      test::write_file(at("meta" + n + ".txt"), ";FFMETADATA1\n[STREAM]\nrotate=" + n + "\n");
      ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "color=c=blue:s=64x32:r=5:d=1", "-i",
                                      at("meta" + n + ".txt").string(), "-map", "0:v", "-map_metadata:s:v:0", "1:s:0",
                                      "-vf", bar} +
             kH264 + std::vector<std::string>{at("tag" + n + ".nut").string()});
    }
    ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=s=64x36:r=25:d=4"} + kH264 +
           std::vector<std::string>{"-g", "25", at("fps25.mp4").string()});
    ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=s=64x36:r=2:d=4"} + kH264 +
           std::vector<std::string>{at("fps2.mp4").string()});
    // Red for a second, then blue; one key frame at 0 only.
    ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "color=c=red:s=64x36:r=25:d=1", "-f", "lavfi", "-i",
                                    "color=c=blue:s=64x36:r=25:d=1", "-filter_complex", "[0][1]concat=n=2:v=1"} +
           kH264 + std::vector<std::string>{"-g", "1000", "-sc_threshold", "0", at("cut.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", at("audio.m4a").string()});
    // Two sizes in one stream: MPEG-TS pieces joined end to end.
    ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=s=64x36:r=25:d=1"} + kH264 +
           std::vector<std::string>{at("a.ts").string()});
    ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=s=96x54:r=25:d=1", "-output_ts_offset", "1"} + kH264 +
           std::vector<std::string>{at("b.ts").string()});
    ffmpeg({"-i", "concat:" + at("a.ts").string() + "|" + at("b.ts").string(), "-c", "copy", at("sizes.ts").string()});
    // Key frames every second, no B-frames; the copy starts 0.4 s in, between two of them.
    ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=s=64x36:r=25:d=3"} + kH264 +
           std::vector<std::string>{"-g", "25", "-bf", "0", at("gop.mp4").string()});
    drop_leading_packets(at("gop.mp4"), at("late_key.mp4"), 10);
    // Grain that changes every frame, at a size kept and at one the samples scale down.
    for (const char* size : {"320x180", "2560x1440"}) {
      ffmpeg(std::vector<std::string>{"-f", "lavfi", "-i",
                                      "testsrc2=s=" + std::string(size) + ":r=30:d=0.5,noise=alls=24:allf=t+u"} +
             kH264 + std::vector<std::string>{"-g", "30", at(std::string("grain") + size + ".mp4").string()});
    }
    test::write_file(at("list.ffconcat"), "ffconcat version 1.0\nfile fps25.mp4\nfile fps2.mp4\n");
    test::write_file(at("list.m3u8"), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n");
  }
};

const Media& media() {
  static Media* m = new Media();
  return *m;
}

using test::RecordingView;

// Keeps every sample; gives the permits back at once unless told to hold them.
class KeepingSink : public SampleSink {
 public:
  bool deliver(FrameRef frame, ObjectFramePermit permit) override {
    frames.push_back(std::move(frame));
    if (hold_permits) held.push_back(std::move(permit));
    if (on_deliver) on_deliver(frames.size());
    return !refuse;
  }
  std::vector<FrameRef> frames;
  std::vector<ObjectFramePermit> held;
  bool hold_permits = false;
  bool refuse = false;
  std::function<void(std::size_t)> on_deliver;
};

struct Decoding {
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  NativeJobCancelFlag cancel;
  NativeJobContext context = new_native_job_context(view, "frontend-t", "analysis-t", cancel);
  FramePermitPool permits = make_frame_permit_pool();
  KeepingSink sink;

  std::expected<DecodedRange, VisionError> decode(const fs::path& file, double start, double end) {
    DecodeEndpoints endpoints{sink, permits};
    return decode_analysis_range(file.string(), start, end, endpoints, cancel, context);
  }
  std::vector<double> sample_times() const {
    std::vector<double> out;
    for (const auto& f : sink.frames) out.push_back(f->time);
    return out;
  }
};

TEST(AnalysisFrameSizes, Table) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t rotation;
    FrameSizes sizes;
  } cases[] = {
      {3840, 2160, 0, {3840, 2160, 1920, 1080, 192, 108}},
      {1080, 1920, 0, {1080, 1920, 1080, 1920, 108, 192}},
      {640, 360, 0, {640, 360, 640, 360, 192, 108}},
      {1921, 1081, 0, {1921, 1081, 1920, 1080, 192, 108}},
      {1, 1, 0, {1, 1, 2, 2, 2, 2}},
      {1920, 1080, 1, {1080, 1920, 1920, 1080, 192, 108}},
      {0, 0, 3, {0, 0, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    const FrameSizes s = analysis_frame_sizes(c.w, c.h, c.rotation);
    EXPECT_EQ(std::tuple(s.display_width, s.display_height, s.sample_width, s.sample_height, s.histogram_width,
                         s.histogram_height),
              std::tuple(c.sizes.display_width, c.sizes.display_height, c.sizes.sample_width, c.sizes.sample_height,
                         c.sizes.histogram_width, c.sizes.histogram_height))
        << c.w << "x" << c.h;
  }
}

TEST(DecodeStageParts, ScalerRefusesSourcesItCannotTake) {
  struct Case {
    int width, height, format;
    bool made;
  } cases[] = {
      {64, 36, AV_PIX_FMT_YUV420P, true}, {64, 36, AV_PIX_FMT_NONE, false},       {0, 36, AV_PIX_FMT_YUV420P, false},
      {64, 36, AV_PIX_FMT_NB + 5, false}, {64, 36, AV_PIX_FMT_BAYER_BGGR8, true},
  };
  for (const Case& c : cases) {
    auto scaler = make_rgb_scaler(c.width, c.height, c.format, 32, 18, SWS_BICUBIC);
    EXPECT_EQ(static_cast<bool>(scaler), c.made) << c.width << " " << c.format;
    if (!scaler) { EXPECT_EQ(scaler.error().text, "Invalid data found when processing input"); }
  }
  auto state = new_decode_stage_state(DecodeRange{}, 30, 64, 36, AV_PIX_FMT_NONE);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), decode_failed("Sample scaler: Invalid data found when processing input"));
}

// Packed samples scaled in place match the scaler's own frame copied row by
// row, for sizes the vector code takes in place and sizes it does not, both
// unscaled and scaled, and again after the frame changes size.
TEST(DecodeStageParts, PackedSampleMatchesTheScalersFrame) {
  struct Case {
    int width, height;
    std::uint32_t out_width, out_height;
  } cases[] = {{1920, 1080, 1920, 1080}, {2560, 1440, 1920, 1080}, {640, 360, 640, 360},
               {1000, 562, 1000, 562},   {1002, 564, 998, 562},    {64, 36, 32, 18}};
  auto yuv = [](int width, int height, int seed) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f, 32), 0);
    for (int p = 0; p < 3; ++p) {
      const int h = p == 0 ? height : (height + 1) / 2;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < f->linesize[p]; ++x)
          f->data[p][y * f->linesize[p] + x] =
              static_cast<std::uint8_t>((x * 7 + y * 13 + p * 50 + seed) * 2654435761u >> 24);
    }
    return f;
  };
  // One thread, and slice threads (used only where the size changes): the same bytes.
  for (int threads : {1, 3})
    for (const Case& c : cases) {
      auto direct =
          make_rgb_scaler(c.width, c.height, AV_PIX_FMT_YUV420P, c.out_width, c.out_height, SWS_BICUBIC, threads);
      ASSERT_TRUE(direct);
      const bool resized = std::cmp_not_equal(c.width, c.out_width) || std::cmp_not_equal(c.height, c.out_height);
      EXPECT_EQ(direct->sliced, threads > 1 && resized);
      std::vector<std::uint8_t> packed(5, 0), expected;
      for (int grown = 0; grown < 2; ++grown) {
        AVFrame* f = yuv(c.width + 2 * grown, c.height + 2 * grown, grown);
        auto framed = make_rgb_scaler(f->width, f->height, AV_PIX_FMT_YUV420P, c.out_width, c.out_height, SWS_BICUBIC);
        ASSERT_TRUE(framed);
        ASSERT_TRUE(scale_to_packed_rgb(*direct, *f, packed));
        ASSERT_GE(sws_scale(framed->context.get(), f->data, f->linesize, 0, f->height, framed->output->data,
                            framed->output->linesize),
                  0);
        frame_to_packed_rgb_into(*framed->output, c.out_width, c.out_height, expected);
        ASSERT_EQ(packed.size(), std::size_t{c.out_width} * c.out_height * 3);
        EXPECT_TRUE(packed == expected) << c.width << "x" << c.height << " -> " << c.out_width << "x" << c.out_height
                                        << (grown ? " after a size change" : "") << ", " << threads << " threads";
        av_frame_free(&f);
      }
    }
}

// A frame of `format` whose samples come from `sample` (plane, x, y), kept
// within the format's depth.
AVFrame* planar_frame(int format, int width, int height, const std::function<unsigned(int, int, int)>& sample) {
  AVFrame* f = av_frame_alloc();
  f->format = format;
  f->width = width;
  f->height = height;
  EXPECT_EQ(av_frame_get_buffer(f, 32), 0);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  const unsigned top = (1u << d->comp[0].depth) - 1;
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : AV_CEIL_RSHIFT(width, d->log2_chroma_w);
    const int h = p == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned v = sample(p, x, y) & top;
        if (d->comp[0].depth > 8)
          reinterpret_cast<std::uint16_t*>(f->data[p] + y * f->linesize[p])[x] = static_cast<std::uint16_t>(v);
        else
          f->data[p][y * f->linesize[p] + x] = static_cast<std::uint8_t>(v);
      }
  }
  return f;
}

// The histogram frame is the histogram scaler's point scaling of the whole
// frame, byte for byte: pictures of grain and of smooth ramps and frames the
// ffmpeg tool draws, in 8-bit 4:2:0, 4:2:2, 4:4:4, 4:4:0 and 4:1:1, full
// range, 10-bit and a packed format, at sizes scaled down, odd sizes, sizes
// close to the histogram's, sizes enlarged and the histogram's own size, and
// again after the frame changes size.
TEST(DecodeStageParts, HistogramFrameIsThePointScaledFrame) {
  auto grain = [](unsigned seed) {
    return [seed](int p, int x, int y) {
      return static_cast<unsigned>((x * 7919 + y * 104729 + p * 31 + static_cast<int>(seed)) * 2654435761u >> 20);
    };
  };
  auto ramp = [](int p, int x, int y) {
    return static_cast<unsigned>(p == 0 ? 16 + x / 9 + y / 7 : 128 + x / 13 - y / 11);
  };
  struct Case {
    int format, width, height;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 1920, 1080},    {AV_PIX_FMT_YUV420P, 1280, 720},      {AV_PIX_FMT_YUV420P, 3840, 2160},
      {AV_PIX_FMT_YUV420P, 1080, 1920},    {AV_PIX_FMT_YUV420P, 405, 229},       {AV_PIX_FMT_YUV420P, 1921, 1081},
      {AV_PIX_FMT_YUV420P, 193, 109},      {AV_PIX_FMT_YUV420P, 191, 107},       {AV_PIX_FMT_YUV420P, 1, 1},
      {AV_PIX_FMT_YUV420P, 64, 36},        {AV_PIX_FMT_YUV420P, 192, 108},       {AV_PIX_FMT_YUVJ420P, 1280, 720},
      {AV_PIX_FMT_YUVJ420P, 999, 561},     {AV_PIX_FMT_YUV422P, 3840, 2160},     {AV_PIX_FMT_YUVJ422P, 1920, 1080},
      {AV_PIX_FMT_YUV444P, 1080, 1920},    {AV_PIX_FMT_YUVJ444P, 1919, 1079},    {AV_PIX_FMT_YUV440P, 1280, 720},
      {AV_PIX_FMT_YUV411P, 1920, 1080},    {AV_PIX_FMT_YUV420P10LE, 1920, 1080}, {AV_PIX_FMT_YUV420P10LE, 1001, 563},
      {AV_PIX_FMT_YUV444P10LE, 1280, 720}, {AV_PIX_FMT_NV12, 1920, 1080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(av_get_pix_fmt_name(static_cast<AVPixelFormat>(c.format))) + " " +
                 std::to_string(c.width) + "x" + std::to_string(c.height));
    const FrameSizes sizes =
        analysis_frame_sizes(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), 0);
    HistogramPicker picker;
    auto histogram =
        make_rgb_scaler(c.width, c.height, c.format, sizes.histogram_width, sizes.histogram_height, SWS_POINT);
    ASSERT_TRUE(histogram);
    // Two frames of the size, then one of another size through the same picker and scaler.
    for (int n = 0; n < 3; ++n) {
      const int width = n < 2 ? c.width : c.width + 2, height = n < 2 ? c.height : c.height + 4;
      AVFrame* f =
          c.format == AV_PIX_FMT_NV12
              ? planar_frame(AV_PIX_FMT_YUV420P, width, height, grain(9))
              : planar_frame(c.format, width, height, n == 1 ? std::function<unsigned(int, int, int)>(ramp) : grain(n));
      if (c.format == AV_PIX_FMT_NV12) {
        AVFrame* nv12 = av_frame_alloc();
        nv12->format = AV_PIX_FMT_NV12;
        nv12->width = width;
        nv12->height = height;
        ASSERT_EQ(av_frame_get_buffer(nv12, 32), 0);
        SwsContext* to = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_NV12, SWS_POINT,
                                        nullptr, nullptr, nullptr);
        sws_scale(to, f->data, f->linesize, 0, height, nv12->data, nv12->linesize);
        sws_freeContext(to);
        av_frame_free(&f);
        f = nv12;
      }
      auto whole = make_rgb_scaler(width, height, c.format, sizes.histogram_width, sizes.histogram_height, SWS_POINT);
      ASSERT_TRUE(whole);
      ASSERT_GE(sws_scale(whole->context.get(), f->data, f->linesize, 0, f->height, whole->output->data,
                          whole->output->linesize),
                0);
      std::vector<std::uint8_t> expected, got;
      frame_to_packed_rgb_into(*whole->output, sizes.histogram_width, sizes.histogram_height, expected);
      ASSERT_TRUE(histogram_to_packed_rgb(picker, *histogram, *f, got));
      // Picked from the planes unless the scaler only converts or the format is not planar.
      EXPECT_EQ(picker.pickable, c.format != AV_PIX_FMT_NV12 && !(std::cmp_equal(width, sizes.histogram_width) &&
                                                                  std::cmp_equal(height, sizes.histogram_height)));
      ASSERT_EQ(got.size(), expected.size());
      std::size_t differ = 0;
      for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != expected[i];
      EXPECT_EQ(differ, 0u) << "frame " << n << ": " << differ << " of " << got.size() << " bytes differ";
      av_frame_free(&f);
    }
  }
}

// Frames the ffmpeg tool draws, as its raw planes: the same bytes too.
TEST(DecodeStageParts, HistogramFrameOfDrawnPicturesIsThePointScaledFrame) {
  test::TempDir dir;
  const std::tuple<const char*, const char*, int, int> drawn[] = {
      {"testsrc2=s=1920x1080", "yuv420p", 1920, 1080},
      {"testsrc2=s=1280x720,noise=alls=30:allf=t+u", "yuvj422p", 1280, 720},
      {"cellauto=rule=110:s=853x481", "yuv420p10le", 853, 481},
      {"life=s=1081x1921:mold=10:ratio=0.2", "yuv444p", 1081, 1921},
  };
  for (const auto& [source, format_name, width, height] : drawn) {
    SCOPED_TRACE(std::string(source) + " " + format_name);
    const fs::path raw = dir.path() / "frame.yuv";
    ffmpeg({"-f", "lavfi", "-i", std::string(source) + ",trim=start_frame=5", "-frames:v", "1", "-pix_fmt", format_name,
            "-f", "rawvideo", raw.string()});
    const std::string bytes = test::read_file(raw);
    const AVPixelFormat format = av_get_pix_fmt(format_name);
    AVFrame* f = av_frame_alloc();
    f->format = format;
    f->width = width;
    f->height = height;
    ASSERT_EQ(av_frame_get_buffer(f, 32), 0);
    ASSERT_EQ(av_image_get_buffer_size(format, width, height, 1), static_cast<int>(bytes.size()));
    const std::uint8_t* src_data[4];
    int src_lines[4];
    ASSERT_GE(av_image_fill_arrays(const_cast<std::uint8_t**>(src_data), src_lines,
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()), format, width, height, 1),
              0);
    av_image_copy(f->data, f->linesize, src_data, src_lines, format, width, height);
    const FrameSizes sizes =
        analysis_frame_sizes(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0);
    auto whole = make_rgb_scaler(width, height, format, sizes.histogram_width, sizes.histogram_height, SWS_POINT);
    ASSERT_TRUE(whole);
    ASSERT_GE(
        sws_scale(whole->context.get(), f->data, f->linesize, 0, height, whole->output->data, whole->output->linesize),
        0);
    std::vector<std::uint8_t> expected, got;
    frame_to_packed_rgb_into(*whole->output, sizes.histogram_width, sizes.histogram_height, expected);
    HistogramPicker picker;
    auto histogram = make_rgb_scaler(width, height, format, sizes.histogram_width, sizes.histogram_height, SWS_POINT);
    ASSERT_TRUE(histogram);
    ASSERT_TRUE(histogram_to_packed_rgb(picker, *histogram, *f, got));
    EXPECT_TRUE(picker.pickable);
    EXPECT_TRUE(got == expected);
    av_frame_free(&f);
  }
}

TEST(DecodeStageParts, HistogramDistance) {
  std::array<std::uint32_t, 64> a{}, b{}, flat{};
  for (std::size_t i = 0; i < 64; ++i) {
    a[i] = static_cast<std::uint32_t>(i);
    b[i] = static_cast<std::uint32_t>(63 - i);
    flat[i] = 7;
  }
  EXPECT_NEAR(histogram_distance(a, a), 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(histogram_distance(a, flat), 0.0);
  EXPECT_NEAR(histogram_distance(a, b), 2.0, 1e-12);
}

// The vector sum of differences and the histogram of packed pixels give what
// a plain byte loop gives, at lengths around the 16-byte steps and for the
// extremes 0 and 255 (a difference of 255 in every byte), at every tier the
// processor runs.
TEST(DecodeStageParts, DifferenceSumAndPackedHistogramMatchAPlainLoop) {
  std::vector<std::uint8_t> a(4099), b(4099);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < a.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    a[i] = static_cast<std::uint8_t>(seed >> 24);
    b[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 33, 4096, 4099}) {
    std::uint64_t plain = 0;
    for (std::size_t i = 0; i < n; ++i) plain += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    test::for_each_tier([&](cpu::Tier) { EXPECT_EQ(absolute_difference_sum(a.data(), b.data(), n), plain) << n; });
  }
  const std::vector<std::uint8_t> black(1 << 17, 0), white(1 << 17, 255);
  test::for_each_tier([&](cpu::Tier) {
    EXPECT_EQ(absolute_difference_sum(black.data(), white.data(), white.size()), 255ull * white.size());
  });

  // 41 × 7 RGB24 pixels in a frame whose rows are padded, and the same packed.
  constexpr std::uint32_t kW = 41, kH = 7;
  ffmpeg::Frame frame = ffmpeg::make_frame();
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = kW;
  frame->height = kH;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 64), 0);
  std::vector<std::uint8_t> packed;
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW * 3; ++x) {
      const auto v = static_cast<std::uint8_t>(a[y * kW * 3 + x]);
      frame->data[0][y * static_cast<std::uint32_t>(frame->linesize[0]) + x] = v;
      packed.push_back(v);
    }
  std::array<std::uint32_t, 64> plain{};
  for (std::size_t i = 0; i + 3 <= packed.size(); i += 3) ++plain[(packed[i] / 32) * 8 + packed[i + 1] / 32];
  EXPECT_EQ(rg_histogram(packed), plain);
  EXPECT_EQ(rg_histogram(*frame, kW, kH), plain);
  // One colour throughout: every pixel in one bin.
  const std::vector<std::uint8_t> grey(3 * 1001, 200);
  std::array<std::uint32_t, 64> one{};
  one[(200 / 32) * 8 + 200 / 32] = 1001;
  EXPECT_EQ(rg_histogram(grey), one);
}

TEST(StreamRotation, DisplayMatrixFirstThenTheTag) {
  struct Case {
    std::optional<double> matrix_angle;
    const char* tag;
    std::uint8_t code;
  } cases[] = {
      {-90, nullptr, 1}, {90, nullptr, 3}, {180, nullptr, 2}, {-180, nullptr, 2}, {0, "90", 0},
      {45, "90", 1},     {{}, "90", 1},    {{}, "-90", 3},    {{}, "450", 1},     {{}, "180", 2},
      {{}, "abc", 0},    {{}, "90x", 0},   {{}, "45", 0},     {{}, nullptr, 0},   {{}, "nan", 0},
  };
  for (const Case& c : cases) {
    AVFormatContext* ctx = avformat_alloc_context();
    AVStream* st = avformat_new_stream(ctx, nullptr);
    if (c.matrix_angle) {
      auto* m = reinterpret_cast<std::int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 36));
      av_display_rotation_set(m,
                              -*c.matrix_angle);  // takes clockwise degrees; the angle read back is counter-clockwise
    }
    if (c.tag) av_dict_set(&st->metadata, "rotate", c.tag, 0);
    EXPECT_EQ(ffmpeg::stream_rotation(*st), c.code) << c.matrix_angle.value_or(-1) << " / " << (c.tag ? c.tag : "-");
    avformat_free_context(ctx);
  }
}

// The red bar along the top of the source ends where the rotation takes it.
TEST(DecodeAnalysisRange, RotationByMatrixAndByTag) {
  for (const std::string kind : {"matrix", "tag"}) {
    for (int degrees : {90, 180, 270}) {
      Decoding run;
      const fs::path file = media().at(kind + std::to_string(degrees) + (kind == "matrix" ? ".mp4" : ".nut"));
      auto decoded = run.decode(file, 0, 10);
      ASSERT_TRUE(decoded) << decoded.error().text;
      const std::uint8_t code = decoded->range.rotation;
      ASSERT_NE(code, 0) << file;
      // A tag counts clockwise; the matrix the MP4 muxer made of the same tag
      // turns the other way, as the ffmpeg tool itself shows such a file.
      EXPECT_EQ(code, kind == "tag" ? degrees / 90 : (4 - degrees / 90) % 4) << file;
      ASSERT_FALSE(run.sink.frames.empty());
      const FrameJob& f = *run.sink.frames.front();
      const bool swapped = code != 2;
      EXPECT_EQ(std::pair(f.width, f.height), swapped ? std::pair(32u, 64u) : std::pair(64u, 32u)) << file;
      EXPECT_EQ(std::pair(f.display_width, f.display_height), std::pair(f.width, f.height));
      // Where the top row of the source went: right column (1), bottom row (2), left column (3).
      auto red = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 3;
        return p[0] > 150 && p[2] < 100;
      };
      const std::uint32_t w = f.width, h = f.height;
      if (code == 1) { EXPECT_TRUE(red(w - 1, h / 2) && !red(0, h / 2)) << file; }
      if (code == 2) { EXPECT_TRUE(red(w / 2, h - 1) && !red(w / 2, 0)) << file; }
      if (code == 3) { EXPECT_TRUE(red(0, h / 2) && !red(w - 1, h / 2)) << file; }
    }
  }
}

TEST(DecodeAnalysisRange, SampleEveryFifthOfASecondOrEveryFrame) {
  struct Case {
    const char* file;
    double start, end;
    std::vector<double> times;
  } cases[] = {
      {"fps25.mp4", 0, 1.1, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
      {"fps25.mp4", 1.5, 2.5, {0, 0.2, 0.4, 0.6, 0.8}},
      {"fps2.mp4", 0, 3, {0, 0.5, 1.0, 1.5, 2.0, 2.5}},
  };
  for (const Case& c : cases) {
    Decoding run;
    auto decoded = run.decode(media().at(c.file), c.start, c.end);
    ASSERT_TRUE(decoded) << decoded.error().text;
    const auto times = run.sample_times();
    ASSERT_EQ(times.size(), c.times.size()) << c.file << " " << c.start;
    // The first in-range frame is the first sample; the rest keep their spacing.
    EXPECT_EQ(times[0], decoded->state.frame_times.front());
    for (std::size_t i = 0; i < times.size(); ++i) { EXPECT_NEAR(times[i] - times[0], c.times[i], 0.0011) << c.file; }
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(run.sink.frames[i]->index, i);
    EXPECT_TRUE(run.sink.frames[0]->face_bucket);
    EXPECT_EQ(decoded->state.samples_enqueued, times.size());
    EXPECT_EQ(decoded->state.border_insets.size(), times.size());
    EXPECT_EQ(decoded->state.static_features.size(), times.size());
    EXPECT_GE(decoded->state.frames_seen, decoded->state.frame_times.size());
    EXPECT_EQ(decoded->decoder_threads, std::max(2u, std::thread::hardware_concurrency()));
    EXPECT_TRUE(decoded->fast_decode);
    EXPECT_EQ(run.permits.in_flight(), 0u);
  }
  // Face buckets open at the first sample and at the first one past each further 0.5 s.
  Decoding buckets;
  ASSERT_TRUE(buckets.decode(media().at("fps25.mp4"), 0, 1.1));
  std::vector<bool> opened;
  for (const auto& f : buckets.sink.frames) opened.push_back(f->face_bucket);
  EXPECT_EQ(opened, (std::vector<bool>{true, false, false, true, false, true}));

  // fps25 from 1.5 s: frames from the key frame at 1.0 s are decoded, then dropped.
  Decoding run;
  auto decoded = run.decode(media().at("fps25.mp4"), 1.5, 2.5);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->state.frame_times.size(), 25u);
  EXPECT_GE(decoded->state.frames_seen, 37u);
  EXPECT_EQ(decoded->frame_rate, 25.0);
}

// Each sample is the picture the ffmpeg tool makes of the same frame with the
// same bicubic scale to RGB24: compared by PSNR over every byte, on a source
// kept at its size and one scaled down to 1920 × 1080.
TEST(DecodeAnalysisRange, SamplesAreTheToolsScaleOfTheSameFrame) {
  struct Case {
    const char* file;
    std::uint32_t width, height;  // the samples' size
  } cases[] = {{"grain320x180.mp4", 320, 180}, {"grain2560x1440.mp4", 1920, 1080}};
  for (const Case& c : cases) {
    Decoding run;
    auto decoded = run.decode(media().at(c.file), 0, 10);
    ASSERT_TRUE(decoded) << decoded.error().text;
    ASSERT_EQ(run.sink.frames.size(), 3u) << c.file;  // 0, 0.2 and 0.4 s of 0.5 s
    for (const FrameRef& sample : run.sink.frames) {
      ASSERT_EQ(std::pair(sample->width, sample->height), std::pair(c.width, c.height)) << c.file;
      const long frame = std::lround(sample->time * 30);
      const fs::path raw = media().at(std::string(c.file) + "." + std::to_string(frame) + ".rgb");
      ffmpeg({"-i", media().at(c.file).string(), "-vf",
              "select=eq(n\\," + std::to_string(frame) + "),scale=" + std::to_string(c.width) + ":" +
                  std::to_string(c.height) + ":flags=bicubic",
              "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", raw.string()});
      const std::string tool = test::read_file(raw);
      ASSERT_EQ(tool.size(), sample->pixels.size()) << c.file << " frame " << frame;
      double squares = 0;
      for (std::size_t i = 0; i < tool.size(); ++i) {
        const double d = static_cast<double>(static_cast<std::uint8_t>(tool[i])) - sample->pixels[i];
        squares += d * d;
      }
      const double mse = squares / static_cast<double>(tool.size());
      const double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
      EXPECT_GE(psnr, 45.0) << c.file << " frame " << frame;
    }
  }
}

// Packets before the first key packet are never fed: the first frame handed
// to the stage is the key frame at 1 s.
TEST(DecodeAnalysisRange, NoKeyPacketBeforeTheStart) {
  Decoding run;
  auto decoded = run.decode(media().at("late_key.mp4"), 0, 3);
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_FALSE(decoded->state.frame_times.empty());
  EXPECT_NEAR(decoded->state.frame_times.front(), 1.0, 0.021);
  EXPECT_EQ(decoded->state.frames_seen, decoded->state.frame_times.size());
  ASSERT_FALSE(run.sink.frames.empty());
  EXPECT_NEAR(run.sink.frames.front()->time, 1.0, 0.021);
  EXPECT_EQ(decoded->state.samples_enqueued, 10u);  // 1.0 … 2.8 s
}

// A start between the file's first packet and its first key packet: the
// decode starts from the file's start, and the first frame is the key frame
// at 1 s, as from the start itself (the search for a key frame before the
// start finds none).
TEST(DecodeAnalysisRange, AStartBeforeTheFirstKeyPacketDecodesFromIt) {
  for (const double start : {0.6, 0.95}) {
    Decoding run;
    auto decoded = run.decode(media().at("late_key.mp4"), start, 3);
    ASSERT_TRUE(decoded) << start << ": " << decoded.error().text;
    ASSERT_FALSE(run.sink.frames.empty());
    EXPECT_NEAR(run.sink.frames.front()->time, 1.0 - start, 0.021) << start;  // times count from the start
    EXPECT_GE(decoded->state.samples_enqueued, 10u) << start;                 // 1.0 … 2.8 s
  }
}

TEST(DecodeAnalysisRange, ColourSwitchIsASceneCut) {
  Decoding run;
  auto decoded = run.decode(media().at("cut.mp4"), 0, 2);
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_EQ(decoded->state.scene_cut_times.size(), 1u);
  EXPECT_NEAR(decoded->state.scene_cut_times[0], 1.0, 0.05);
  std::vector<std::uint64_t> cut_samples;
  for (const auto& f : run.sink.frames)
    if (f->scene_cut) { cut_samples.push_back(f->index); }
  ASSERT_EQ(cut_samples.size(), 1u);
  EXPECT_NEAR(run.sink.frames[cut_samples[0]]->time, 1.0, 0.05);
  // Red before the cut, blue after it.
  const auto& before = run.sink.frames.front()->pixels;
  const auto& after = run.sink.frames.back()->pixels;
  EXPECT_GT(before[0], 200);
  EXPECT_GT(after[2], 200);
}

TEST(DecodeAnalysisRange, RangePastTheEndAndTheDecodingProgress) {
  Decoding past;
  auto decoded = past.decode(media().at("fps25.mp4"), 30, 40);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->state.samples_enqueued, 0u);
  EXPECT_TRUE(past.view->scripts.empty());

  Decoding run;
  decoded = run.decode(media().at("fps25.mp4"), 0, 4);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->state.samples_enqueued, 20u);
  ASSERT_EQ(run.view->scripts.size(), 1u);  // the first sample; 50 and 90 % are not reached
  EXPECT_NE(run.view->scripts[0].find(R"("payload":{"etaSeconds":null,"percent":0,"phase":"decoding",)"
                                      R"("queuedDetections":1,"timestampSec":0.0})"),
            std::string::npos)
      << run.view->scripts[0];
}

TEST(DecodeAnalysisRange, SizeChangeMidStreamKeepsTheSampleSize) {
  Decoding run;
  auto decoded = run.decode(media().at("sizes.ts"), 0, 10);
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_GE(run.sink.frames.size(), 9u);
  for (const auto& f : run.sink.frames) {
    EXPECT_EQ(std::pair(f->width, f->height), std::pair(64u, 36u));
    EXPECT_EQ(f->pixels.size(), 64u * 36u * 3u);
  }
}

TEST(DecodeAnalysisRange, RefusedSources) {
  struct Case {
    fs::path file;
    double start, end;
    std::string message;
  } cases[] = {
      {media().at("fps25.mp4"), 2, 2, "Invalid analysis range"},
      {media().at("fps25.mp4"), 3, 1, "Invalid analysis range"},
      {media().at("audio.m4a"), 0, 1, "No video stream"},
      {media().at("missing.mp4"), 0, 1, "Cannot open video: No such file or directory"},
      {media().dir.path(), 0, 1, "Cannot open video: not a regular file"},
      {fs::path(std::string("fps25\0.mp4", 10)), 0, 1, "Cannot open video: Invalid argument"},
      {media().at("list.ffconcat"), 0, 1, "Cannot open video: playlists and concatenation lists are not supported"},
      {media().at("list.m3u8"), 0, 1, "Cannot open video: playlists and concatenation lists are not supported"},
      {media().at("meta90.txt"), 0, 1, "No video stream"},  // read as FFmpeg metadata
  };
  for (const Case& c : cases) {
    Decoding run;
    auto decoded = run.decode(c.file, c.start, c.end);
    ASSERT_FALSE(decoded) << c.file;
    EXPECT_TRUE(decoded.error().text.starts_with(c.message)) << decoded.error().text;
    EXPECT_EQ(std::string_view(decoded.error().code), "decode_failed");
    EXPECT_TRUE(decoded.error().fatal);
  }
}

TEST(DecodeAnalysisRange, CancelDuringDecodeAndWhileWaitingForAPermit) {
  Decoding run;
  run.sink.on_deliver = [&](std::size_t n) {
    if (n == 2) run.cancel.cancel();
  };
  auto decoded = run.decode(media().at("fps25.mp4"), 0, 4);
  ASSERT_TRUE(decoded);
  EXPECT_LE(decoded->state.samples_enqueued, 3u);  // at most the frames already decoded
  EXPECT_LT(decoded->state.frame_times.size(), 100u);

  // Every permit held: the stage waits for one and sees the flag.
  Decoding held;
  held.sink.hold_permits = true;
  held.sink.on_deliver = [&](std::size_t n) {
    if (n == kFramePermitCount) held.cancel.cancel();
  };
  decoded = held.decode(media().at("fps2.mp4"), 0, 4);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(held.permits.in_flight(), decoded->state.samples_enqueued);
  EXPECT_EQ(decoded->state.peak_permits_in_flight, decoded->state.samples_enqueued);

  // A receiving side that is gone stops the stage and cancels the job.
  Decoding gone;
  gone.sink.refuse = true;
  decoded = gone.decode(media().at("fps25.mp4"), 0, 4);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(gone.sink.frames.size(), 1u);
  EXPECT_EQ(decoded->state.samples_enqueued, 0u);
  EXPECT_TRUE(gone.cancel.is_cancelled());
}

}  // namespace
}  // namespace hx::video

namespace hx::video {
namespace {

// The pipeline's sink: both queues get the same sample, the object side with
// its permit; a face side that is gone stops decoding and cancels the job.
TEST(QueueSampleSink, FeedsBothQueuesAndStopsWhenASideIsGone) {
  auto [face_tx, face_rx] = make_job_queue<FaceJob>();
  auto [object_tx, object_rx] = make_job_queue<ObjectWorkItem>();
  std::vector<FaceJob> faces;
  std::vector<FrameRef> objects;
  std::thread face_worker([&, rx = std::move(face_rx)] {
    while (auto job = rx.recv()) faces.push_back(std::move(*job));
  });
  std::thread object_worker([&, rx = std::move(object_rx)] {
    while (auto job = rx.recv()) {
      auto& frame_job = std::get<ObjectFrameJob>(*job);
      EXPECT_TRUE(frame_job.permit.held());
      objects.push_back(frame_job.frame);  // the permit goes back here
    }
  });
  {
    Decoding run;
    QueueSampleSink sink(std::move(face_tx), std::move(object_tx));
    DecodeEndpoints endpoints{sink, run.permits};
    auto decoded = decode_analysis_range(media().at("fps25.mp4").string(), 0, 4, endpoints, run.cancel, run.context);
    sink.close();  // the end of the samples lets both workers finish
    face_worker.join();
    object_worker.join();
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->state.samples_enqueued, 20u);
    EXPECT_LE(decoded->state.peak_face_queue, kJobQueueCapacity);
    EXPECT_EQ(run.permits.in_flight(), 0u);
  }
  ASSERT_EQ(faces.size(), 20u);
  ASSERT_EQ(objects.size(), 20u);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    EXPECT_EQ(faces[i].kind, FaceJobKind::Base);
    EXPECT_FALSE(faces[i].crop);
    EXPECT_EQ(faces[i].frame, objects[i]);  // one shared frame, no copy
    EXPECT_EQ(faces[i].frame->index, i);
  }

  auto [gone_face_tx, gone_face_rx] = make_job_queue<FaceJob>();
  auto [live_object_tx, live_object_rx] = make_job_queue<ObjectWorkItem>();
  gone_face_rx.reset();
  Decoding run;
  QueueSampleSink sink(std::move(gone_face_tx), std::move(live_object_tx));
  DecodeEndpoints endpoints{sink, run.permits};
  auto decoded = decode_analysis_range(media().at("fps25.mp4").string(), 0, 4, endpoints, run.cancel, run.context);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->state.samples_enqueued, 0u);
  EXPECT_TRUE(run.cancel.is_cancelled());
  EXPECT_EQ(live_object_rx.len(), 0u);
  EXPECT_EQ(run.permits.in_flight(), 0u);
}

}  // namespace
}  // namespace hx::video
