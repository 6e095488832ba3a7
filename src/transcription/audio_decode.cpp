#include "transcription/audio_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/uuid.h"

namespace hx::transcription {
namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

Status decode_audio_stream(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels,
                           const std::function<Status(std::span<const float>)>& sink) {
  AVFormatContext* raw_fmt = nullptr;
  if (int e = avformat_open_input(&raw_fmt, path.c_str(), nullptr, nullptr); e < 0)
    return fail("Failed to open audio: " + av_text(e));
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw_fmt);
  if (int e = avformat_find_stream_info(fmt.get(), nullptr); e < 0) return fail("Failed to open audio: " + av_text(e));
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return fail("No audio stream in " + path.string());
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != stream) fmt->streams[i]->discard = AVDISCARD_ALL;
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (!dec) return fail("Failed to decode audio: out of memory");
  avcodec_parameters_to_context(dec.get(), fmt->streams[stream]->codecpar);
  dec->thread_count = 0;
  if (int e = avcodec_open2(dec.get(), codec, nullptr); e < 0) return fail("Failed to decode audio: " + av_text(e));

  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, static_cast<int>(channels));
  AVChannelLayout in_layout;
  if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || dec->ch_layout.nb_channels == 0)
    av_channel_layout_default(&in_layout, std::max(1, dec->ch_layout.nb_channels));
  else
    av_channel_layout_copy(&in_layout, &dec->ch_layout);
  SwrContext* raw_swr = nullptr;
  int e = swr_alloc_set_opts2(&raw_swr, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &in_layout,
                              dec->sample_fmt, dec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  std::unique_ptr<SwrContext, SwrCloser> swr(raw_swr);
  if (e < 0 || (e = swr_init(swr.get())) < 0) return fail("Failed to decode audio: " + av_text(e));

  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::vector<float> buf;
  auto convert = [&](const AVFrame* f) -> Status {
    const int in = f ? f->nb_samples : 0;
    const int cap = swr_get_out_samples(swr.get(), in);
    if (cap <= 0) return ok();
    buf.resize(static_cast<std::size_t>(cap) * channels);
    auto* out = reinterpret_cast<std::uint8_t*>(buf.data());
    const int got = swr_convert(swr.get(), &out, cap, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, in);
    if (got < 0) return fail("Failed to decode audio: " + av_text(got));
    if (got == 0) return ok();
    return sink(std::span<const float>(buf.data(), static_cast<std::size_t>(got) * channels));
  };
  auto drain = [&]() -> Status {
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
      if (r < 0) return fail("Failed to decode audio: " + av_text(r));
      auto s = convert(frame.get());
      av_frame_unref(frame.get());
      if (!s) return s;
    }
  };
  for (;;) {
    const int r = av_read_frame(fmt.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return fail("Failed to decode audio: " + av_text(r));
    if (packet->stream_index == stream) {
      const int s = avcodec_send_packet(dec.get(), packet.get());
      av_packet_unref(packet.get());
      if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) return fail("Failed to decode audio: " + av_text(s));
      HX_TRY_STATUS(drain());
    } else {
      av_packet_unref(packet.get());
    }
  }
  avcodec_send_packet(dec.get(), nullptr);
  HX_TRY_STATUS(drain());
  // What the resampler still holds.
  for (;;) {
    const std::int64_t delay = swr_get_delay(swr.get(), rate);
    if (delay <= 0) break;
    const std::size_t before = buf.size();
    HX_TRY_STATUS(convert(nullptr));
    if (swr_get_delay(swr.get(), rate) >= delay && buf.size() == before) break;
  }
  return ok();
}

Result<DecodedAudio> decode_audio(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels) {
  DecodedAudio out{{}, rate, channels};
  HX_TRY_STATUS(decode_audio_stream(path, rate, channels, [&](std::span<const float> s) -> Status {
    out.samples.insert(out.samples.end(), s.begin(), s.end());
    return ok();
  }));
  return out;
}

Status convert_audio_to_wav(const std::filesystem::path& path, const std::filesystem::path& out, std::uint32_t rate,
                            std::uint32_t channels) {
  const std::filesystem::path temp = out.parent_path() / ("." + out.filename().string() + "." + uuid_v4() + ".part");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(temp.c_str(), "wb"), std::fclose);
  if (!f) return fail(std::string("Failed to create WAV: ") + std::strerror(errno));
  auto discard = [&](std::string text) -> Status {
    f.reset();
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return fail(std::move(text));
  };
  unsigned char header[44] = {};
  if (std::fwrite(header, 1, sizeof header, f.get()) != sizeof header)
    return discard(std::string("Failed to write WAV: ") + std::strerror(errno));
  std::uint64_t data_bytes = 0;
  std::vector<std::int16_t> pcm;
  auto decoded = decode_audio_stream(path, rate, channels, [&](std::span<const float> s) -> Status {
    pcm.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const float x = std::isnan(s[i]) ? 0.0f : std::clamp(s[i], -1.0f, 1.0f);
      pcm[i] = static_cast<std::int16_t>(std::lround(x * 32767.0f));
    }
    if (std::fwrite(pcm.data(), 2, pcm.size(), f.get()) != pcm.size())
      return fail(std::string("Failed to write WAV: ") + std::strerror(errno));
    data_bytes += 2 * pcm.size();
    return ok();
  });
  if (!decoded) return discard(decoded.error().text);
  if (data_bytes > 0xFFFFFFFFull - 36) return discard("Failed to write WAV: the audio is too long for WAV");
  auto le16 = [](unsigned char* p, std::uint32_t v) { p[0] = v & 0xFF, p[1] = (v >> 8) & 0xFF; };
  auto le32 = [](unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  };
  std::memcpy(header, "RIFF", 4);
  le32(header + 4, static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(header + 8, "WAVEfmt ", 8);
  le32(header + 16, 16);
  le16(header + 20, 1);
  le16(header + 22, channels);
  le32(header + 24, rate);
  le32(header + 28, rate * channels * 2);
  le16(header + 32, channels * 2);
  le16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  le32(header + 40, static_cast<std::uint32_t>(data_bytes));
  if (std::fseek(f.get(), 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, f.get()) != sizeof header)
    return discard(std::string("Failed to finalize WAV: ") + std::strerror(errno));
  if (std::fclose(f.release()) != 0) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return fail(std::string("Failed to finalize WAV: ") + std::strerror(errno));
  }
  std::error_code ec;
  std::filesystem::rename(temp, out, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail("Failed to finalize WAV: " + ec.message());
  }
  return ok();
}

}  // namespace hx::transcription
