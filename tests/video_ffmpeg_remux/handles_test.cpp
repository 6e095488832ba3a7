#include "video/ffmpeg/handles.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hx::video::ffmpeg {
namespace {

namespace fs = std::filesystem;

// What a custom I/O context of the test writes to.
int keep_bytes(void* opaque, std::uint8_t* data, int size) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(opaque);
  bytes->insert(bytes->end(), data, data + size);
  return size;
}

Output mp4_output() {
  AVFormatContext* raw = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr), 0);
  return Output(raw);
}

// An output that opened its file closes it with itself: what was written
// reaches the file.
TEST(FfmpegHandles, AnOutputClosesTheFileItOpened) {
  test::TempDir dir;
  const fs::path path = dir / "out.bin";
  {
    Output output = mp4_output();
    ASSERT_TRUE(output);
    ASSERT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    const std::array<std::uint8_t, 5> bytes = {1, 2, 3, 4, 5};
    avio_write(output->pb, bytes.data(), static_cast<int>(bytes.size()));
  }
  EXPECT_EQ(fs::file_size(path), 5u);
}

// An output writing through the caller's I/O context leaves it to the
// caller, who can still write through it and frees it with its buffer.
TEST(FfmpegHandles, AnOutputLeavesACallersIoContextToTheCaller) {
  std::vector<std::uint8_t> written;
  constexpr int kBuffer = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  ASSERT_NE(buffer, nullptr);
  IoContext io(avio_alloc_context(buffer, kBuffer, 1, &written, nullptr, keep_bytes, nullptr));
  ASSERT_TRUE(io);
  {
    Output output = mp4_output();
    ASSERT_TRUE(output);
    output->pb = io.get();
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  avio_w8(io.get(), 7);
  avio_flush(io.get());
  EXPECT_EQ(written, std::vector<std::uint8_t>{7});
}

TEST(FfmpegHandles, FreshFramesAndPacketsAndEmptyHandles) {
  Frame frame = make_frame();
  Packet packet = make_packet();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(packet);
  EXPECT_EQ(frame->format, -1);
  EXPECT_EQ(packet->size, 0);
  // Handles that never got an object free nothing.
  Output no_output;
  IoContext no_io;
  CodecContext no_codec;
  Scaler no_scaler;
  Resampler no_resampler;
  AudioFifo no_fifo;
  EXPECT_FALSE(no_output || no_io || no_codec || no_scaler || no_resampler || no_fifo);
  // Each frees what it holds.
  CodecContext codec(avcodec_alloc_context3(nullptr));
  Resampler resampler(swr_alloc());
  AudioFifo fifo(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 16));
  Scaler scaler(sws_alloc_context());
  EXPECT_TRUE(codec && resampler && fifo && scaler);
}

}  // namespace
}  // namespace hx::video::ffmpeg
