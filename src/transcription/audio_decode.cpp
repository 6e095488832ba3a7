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

#include "transcription/wav_pcm.h"
#include "transcription/wav_write.h"
#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/media_input.h"

namespace hx::transcription {
namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// What the file itself is at fault for (a header FFmpeg cannot read, no
// audio stream, data its decoder refuses) is bad input, whatever kind the
// lower layer gave it; only an open's own kind (a missing file) is kept.
Error bad_audio(std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); }
Error open_failure(const Error& e) {
  return Error(e.is(ErrorKind::internal) ? ErrorKind::invalid_input : e.kind, "Failed to open audio: " + e.text);
}

std::string fmt_rate_text(int rate) {
  return "Failed to decode audio: the sample rate of " + std::to_string(rate) + " Hz is outside the " +
         std::to_string(kMinWavSampleRate) + " to " + std::to_string(kMaxWavSampleRate) + " Hz audio files carry";
}

}  // namespace

// decode_audio_stream of the file at `path`, opened once without waiting (a
// FIFO or device in its place is "Failed to open audio: Not a regular file:
// …") and read through that descriptor.
static Status decode_audio_stream(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels,
                                  const std::function<Status(std::span<const float>)>& sink) {
  auto file = open_media_file(path);
  if (!file) return fail(open_failure(file.error()));
  return decode_audio_stream(*file, path, rate, channels, sink);
}

Status decode_audio_stream(const UniqueFd& file, const std::filesystem::path& path, std::uint32_t rate,
                           std::uint32_t channels, const std::function<Status(std::span<const float>)>& sink) {
  auto opened = video::ffmpeg::open_media_input(file, path.string());
  if (!opened) return fail(open_failure(opened.error()));
  video::ffmpeg::Input fmt = std::move(*opened);
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return fail(bad_audio("No audio stream in " + path.string()));
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != stream) fmt->streams[i]->discard = AVDISCARD_ALL;
  video::ffmpeg::CodecContext dec(avcodec_alloc_context3(codec));
  if (!dec) return fail("Failed to decode audio: out of memory");
  avcodec_parameters_to_context(dec.get(), fmt->streams[stream]->codecpar);
  dec->thread_count = 0;
  if (int e = avcodec_open2(dec.get(), codec, nullptr); e < 0)
    return fail(bad_audio("Failed to decode audio: " + av_text(e)));
  // The resampler's buffers grow with the ratio of the rates.
  if (dec->sample_rate <= 0 || !plausible_sample_rate(static_cast<std::uint32_t>(dec->sample_rate)))
    return fail(bad_audio(fmt_rate_text(dec->sample_rate)));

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
  video::ffmpeg::Resampler swr(raw_swr);
  // A mix-down is the channels' average, as FFmpeg's own `-ac 1` makes it:
  // for float output the resampler would otherwise keep its unnormalised
  // matrix (stereo to mono at 0.7071 a channel, 1.4142 times the average),
  // and loud speech would reach the 16-bit WAV clipped.
  if (e >= 0) e = av_opt_set_double(swr.get(), "rematrix_maxval", 1.0, 0);
  if (e < 0 || (e = swr_init(swr.get())) < 0) return fail("Failed to decode audio: " + av_text(e));

  video::ffmpeg::Frame frame = video::ffmpeg::make_frame();
  video::ffmpeg::Packet packet = video::ffmpeg::make_packet();
  std::vector<float> buf;
  auto convert = [&](const AVFrame* f) -> Status {
    const int in = f ? f->nb_samples : 0;
    const int cap = swr_get_out_samples(swr.get(), in);
    if (cap <= 0) return ok();
    buf.resize(static_cast<std::size_t>(cap) * channels);
    auto* out = reinterpret_cast<std::uint8_t*>(buf.data());
    const int got =
        swr_convert(swr.get(), &out, cap, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, in);
    if (got < 0) return fail(bad_audio("Failed to decode audio: " + av_text(got)));
    if (got == 0) return ok();
    return sink(std::span<const float>(buf.data(), static_cast<std::size_t>(got) * channels));
  };
  auto drain = [&]() -> Status {
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
      if (r < 0) return fail(bad_audio("Failed to decode audio: " + av_text(r)));
      auto s = convert(frame.get());
      av_frame_unref(frame.get());
      if (!s) return s;
    }
  };
  for (;;) {
    const int r = av_read_frame(fmt.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return fail(bad_audio("Failed to decode audio: " + av_text(r)));
    if (packet->stream_index == stream) {
      const int s = avcodec_send_packet(dec.get(), packet.get());
      av_packet_unref(packet.get());
      if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA)
        return fail(bad_audio("Failed to decode audio: " + av_text(s)));
      HX_TRY_STATUS(drain());
    } else {
      av_packet_unref(packet.get());
    }
  }
  avcodec_send_packet(dec.get(), nullptr);
  HX_TRY_STATUS(drain());
  // What the resampler still holds.
  HX_TRY_STATUS(convert(nullptr));
  return ok();
}

Result<DecodedAudio> decode_audio(const UniqueFd& file, const std::filesystem::path& path, std::uint32_t rate,
                                  std::uint32_t channels, const CancelFlag* cancel) {
  DecodedAudio out{{}, rate, channels};
  HX_TRY_STATUS(decode_audio_stream(file, path, rate, channels, [&](std::span<const float> s) -> Status {
    if (cancel && cancel->is_cancelled()) return fail(ErrorKind::cancelled, "Transcription was cancelled");
    out.samples.insert(out.samples.end(), s.begin(), s.end());
    return ok();
  }));
  return out;
}

Status convert_audio_to_wav(const std::filesystem::path& path, const std::filesystem::path& out, std::uint32_t rate,
                            std::uint32_t channels) {
  return write_pcm16_wav(out, rate, static_cast<std::uint16_t>(channels),
                         [&](const WavSampleSink& put) { return decode_audio_stream(path, rate, channels, put); });
}

}  // namespace hx::transcription
