// The thumbnail encoder workers: the JPEG they write, their queues and how
// they end.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/json.h"
#include "thumb_fixtures.h"
#include "video/ffmpeg/studio_thumbnail_worker.h"

namespace hx::video::ffmpeg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A gradient picture in rows of `stride` bytes; padding bytes hold 0xAB.
Bytes picture(std::uint32_t w, std::uint32_t h, std::size_t stride) {
  // The stride must be at least w * 3, or the pixels of one row would run into the next and, in
  // the last row, past the buffer.
  Bytes out(stride * h, 0xAB);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = out.data() + r * stride + x * 3;
      // The divisor is kept at 1 or more so that a picture one pixel wide does not divide by zero.
      // With w = 213, column 106 gives 106 * 255 / 212 = 127 and the last column gives 255.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max<std::uint32_t>(w - 1, 1));
      p[1] = static_cast<std::uint8_t>(r * 255 / std::max<std::uint32_t>(h - 1, 1));
      p[2] = 90;
    }
  }
  return out;
}

// The time equals the index, so a test can tell from the result whether the two stayed together.
// The height is fixed, and the stride must fit the width.
ThumbnailJob job(std::uint64_t index, std::uint32_t w, std::size_t stride) {
  return ThumbnailJob{index, static_cast<double>(index), picture(w, kThumbnailHeight, stride), stride};
}

// Offsets of each marker (the byte after 0xFF) up to the start of the scan.
struct Segment {
  std::uint8_t marker;
  std::size_t offset;  // of the segment's length field
  std::size_t length;
};
// Walks the segments from just after the two-byte start marker. The stored length counts its own
// two bytes but not the marker, so a first segment of length 16 at offset 2 puts the next marker
// at 2 + 2 + 16 = 20. The walk ends early if the bytes run out or no 0xFF stands where a marker is
// due.
std::vector<Segment> header_segments(const Bytes& jpeg) {
  std::vector<Segment> out;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t m = jpeg[i + 1];
    const std::size_t len = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    out.push_back({m, i + 2, len});
    // The scan segment is recorded but not passed, because the compressed data after it has no
    // length field to step over.
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

// Checks the file twice: once through a decoder, for size and subsampling, and once byte by byte
// in the headers, for properties a decoder would accept either way.
TEST(ThumbnailJpeg, BaselineJfif444AtQuality70) {
  const std::uint32_t w = 213;
  const Bytes pixels = picture(w, kThumbnailHeight, w * 3);
  auto jpeg = encode_thumbnail_jpeg(pixels, w * 3, w, kThumbnailHeight);
  ASSERT_TRUE(jpeg) << jpeg.error().text;
  const Bytes& j = *jpeg;
  ASSERT_GT(j.size(), 100u);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  EXPECT_EQ(j[j.size() - 2], 0xFF);
  EXPECT_EQ(j[j.size() - 1], 0xD9);

  const auto info = test::decode_jpeg(j);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.width, 213);
  EXPECT_EQ(info.height, 120);
  EXPECT_EQ(info.subsampling, TJSAMP_444);

  const auto segments = header_segments(j);
  ASSERT_FALSE(segments.empty());
  // JFIF 1.02, no density unit, 1 × 1, no embedded thumbnail; first segment.
  ASSERT_EQ(segments[0].marker, 0xE0);
  // The slice starts at the length field, so the marker is not in it and the first two bytes, 0x00
  // 0x10, are the length 16 itself.
  const Bytes app0(j.begin() + static_cast<long>(segments[0].offset),
                   j.begin() + static_cast<long>(segments[0].offset + segments[0].length));
  EXPECT_EQ(app0, (Bytes{0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 1, 2, 0, 0, 1, 0, 1, 0, 0}));

  int sof0 = 0, dht = 0, dqt = 0;
  for (const Segment& s : segments) {
    EXPECT_NE(s.marker, 0xE1) << "no Exif";
    EXPECT_NE(s.marker, 0xE2) << "no ICC";
    EXPECT_NE(s.marker, 0xDD) << "no restart interval";
    EXPECT_NE(s.marker, 0xC2) << "not progressive";
    if (s.marker == 0xC0) {
      ++sof0;
      // Skips the two length bytes, so p[0] is the first byte of the segment's content.
      const std::uint8_t* p = j.data() + s.offset + 2;
      EXPECT_EQ(p[0], 8);  // precision
      // JPEG stores the height before the width, each with the high byte first.
      EXPECT_EQ((p[1] << 8) | p[2], 120);
      EXPECT_EQ((p[3] << 8) | p[4], 213);
      ASSERT_EQ(p[5], 3);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(p[6 + c * 3], c + 1) << "component id";
        // The upper four bits are the horizontal factor and the lower four the vertical one. With
        // 1x1 for all three components no colour detail is reduced.
        EXPECT_EQ(p[7 + c * 3], 0x11) << "1x1 sampling";
        EXPECT_EQ(p[8 + c * 3], c == 0 ? 0 : 1) << "table";
      }
    }
    if (s.marker == 0xC4) ++dht;
    if (s.marker == 0xDB) {
      ++dqt;
      // The Annex K tables at 60 %: the first entries of each in zigzag order.
      const std::uint8_t* p = j.data() + s.offset + 2;
      std::size_t at = 0;
      // A segment may hold several tables, each one id byte followed by 64 one-byte entries. A
      // length of 67 holds one table and 132 holds two, which is also why the number of segments
      // is only checked to be at least one.
      while (at + 65 <= s.length - 2) {
        const int id = p[at] & 0x0F;
        // Quality 70 scales the standard tables by 200 - 2 * 70 = 60 percent, rounded. The
        // brightness table starts 16, 11, 12, 14 and becomes 10, 7, 7, 8; the colour table starts
        // 17, 18, 18, 24 and becomes 10, 11, 11, 14.
        const std::array<int, 4> want = id == 0 ? std::array<int, 4>{10, 7, 7, 8} : std::array<int, 4>{10, 11, 11, 14};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(p[at + 1 + k], want[k]) << "table " << id << " entry " << k;
        at += 65;
      }
    }
  }
  EXPECT_EQ(sof0, 1);
  EXPECT_GE(dqt, 1);
  EXPECT_GE(dht, 1);
}

// The visible pixels are the same and only the stride differs, 480 against 512 bytes. Equal output
// byte for byte proves that the 0xAB filler never reaches the encoder.
TEST(ThumbnailJpeg, PaddingBeyondTheRowIsNotEncoded) {
  const std::uint32_t w = 160;
  const Bytes packed = picture(w, kThumbnailHeight, w * 3);
  const Bytes padded = picture(w, kThumbnailHeight, w * 3 + 32);
  auto a = encode_thumbnail_jpeg(packed, w * 3, w, kThumbnailHeight);
  auto b = encode_thumbnail_jpeg(padded, w * 3 + 32, w, kThumbnailHeight);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(test::decode_jpeg(*b).width, 160);
}

// Jobs are dealt out by index modulo 4, so each worker returns its own list in rising order but
// the joined lists need a sort.
TEST(ThumbnailWorker, DistributesByIndexAndMergesInOrder) {
  const std::uint32_t w = 64;
  std::vector<ThumbnailWorker> workers;
  for (int k = 0; k < 4; ++k) {
    workers.emplace_back(std::make_shared<ThumbnailQueue>(kThumbnailQueueCapacity), w, kThumbnailHeight);
  }
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(workers[i % 4].queue().send(job(i, w, w * 3 + 4)));
  // Closing tells a worker that no more jobs will come, and it must happen before join, which
  // waits for the worker to end. Jobs already queued are still encoded, as the lists below show.
  for (auto& worker : workers) worker.queue().close();

  const std::vector<std::vector<std::uint64_t>> want = {{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}};
  std::vector<EncodedThumbnail> merged;
  for (std::size_t k = 0; k < 4; ++k) {
    auto part = workers[k].join();
    ASSERT_TRUE(part) << part.error().text;
    std::vector<std::uint64_t> got;
    for (auto& e : *part) got.push_back(e.frame_index);
    EXPECT_EQ(got, want[k]) << "worker " << k;
    for (auto& e : *part) merged.push_back(std::move(e));
  }
  // Before this the order is 0, 4, 8, 1, 5, 9, 2, 6, 3, 7.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.frame_index < b.frame_index; });
  for (std::uint64_t i = 0; i < 10; ++i) {
    const EncodedThumbnail& e = merged[i];
    EXPECT_EQ(e.frame_index, i);
    EXPECT_EQ(e.t, static_cast<double>(i));
    // Four characters stand for each started group of three bytes: 100 bytes would give 4 * 34 =
    // 136.
    EXPECT_EQ(e.base64.size(), 4 * ((e.jpeg.size() + 2) / 3));
    if (e.jpeg.size() % 3 != 0) { EXPECT_EQ(e.base64.back(), '='); }
    EXPECT_EQ(test::base64_decode(e.base64), e.jpeg);
    EXPECT_EQ(test::decode_jpeg(e.jpeg).height, 120);
  }
}

// A worker ends in one of three ways: with a list once its queue is closed, with an encoder error,
// or with the fixed panic text.
TEST(ThumbnailWorker, HowAWorkerEnds) {
  struct Case {
    const char* name;
    std::uint32_t width;
    bool send_job;
    std::uint64_t stride;
    std::string want_error;  // empty: an empty list
  };
  // Width 0 does no harm without a job, so the width matters only when a picture is encoded. A
  // width of 70000 does not fit the 16-bit field of a JPEG header. Its rows are also too short,
  // yet the encoder error is the one reported, not the panic text.
  const Case cases[] = {
      {"closed before any job", 213, false, 0, ""},
      {"closed before any job, width 0", 0, false, 0, ""},
      {"width 70000", 70000, true, 64 * 3, "JPEG encode failed: "},
      {"width 0", 0, true, 64 * 3, "JPEG encode failed: "},
      {"zero stride", 64, true, 0, "Thumbnail encoder worker panicked"},
      {"short rows", 64, true, 60 * 3, "Thumbnail encoder worker panicked"},
  };
  for (const Case& c : cases) {
    auto queue = std::make_shared<ThumbnailQueue>(kThumbnailQueueCapacity);
    ThumbnailWorker worker(queue, c.width, kThumbnailHeight);
    if (c.send_job) {
      ThumbnailJob j = job(0, 64, 64 * 3);
      // The picture is built properly for 64 pixels first, and then only the stated stride is
      // changed.
      j.row_stride = c.stride;
      // The buffer is cut to match the shorter stride, so its total size agrees with it. What
      // remains wrong is the row itself: 180 bytes where 64 pixels need 192.
      if (c.stride == 60 * 3) j.pixels.resize(60 * 3 * kThumbnailHeight);
      ASSERT_TRUE(queue->send(std::move(j)));
    }
    // In the failing cases the queue stays open on purpose: the worker has to end by itself, or
    // join would not return.
    if (!c.send_job) queue->close();
    auto result = worker.join();
    if (c.want_error.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_TRUE(result->empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text.substr(0, c.want_error.size()), c.want_error) << c.name;
    // The prefix alone is not enough; the encoder's own reason must follow it.
    if (c.want_error == "JPEG encode failed: ") { EXPECT_GT(result.error().text.size(), c.want_error.size()); }
    // A worker that ended takes its queue with it: later sends fail.
    EXPECT_FALSE(queue->send(job(1, 64, 64 * 3))) << c.name;
  }
}

// The exception's message is dropped and the same fixed text is given for a null exception
// pointer.
TEST(ThumbnailWorker, PanicTextDropsThePayload) {
  EXPECT_EQ(thumbnail_worker_panic_text(std::make_exception_ptr(std::runtime_error("boom"))),
            "Thumbnail encoder worker panicked");
  EXPECT_EQ(thumbnail_worker_panic_text(nullptr), "Thumbnail encoder worker panicked");
}

TEST(ThumbnailIndex, ReadIntervalOption) {
  struct Case {
    const char* index;
    std::optional<double> want;
  };
  // Either spelling of the key is read, but a value of the wrong type under the first is not made
  // good by the second: "1" beside a valid interval_sec gives nothing. Negative numbers come back
  // as they are, so range checks are left to the caller. An index that is not an object gives
  // nothing and raises no error.
  const Case cases[] = {
      {R"({"intervalSec":1})", 1.0},
      {R"({"intervalSec":-2})", -2.0},
      {R"({"intervalSec":1.0005})", 1.0005},
      {R"({"interval_sec":0.5})", 0.5},
      {R"({"intervalSec":"1","interval_sec":1})", std::nullopt},
      {R"({"intervalSec":null})", std::nullopt},
      {R"({"intervalSec":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_interval_option(*json::parse(c.index)), c.want) << c.index;
}

}  // namespace
}  // namespace hx::video::ffmpeg
