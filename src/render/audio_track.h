#pragma once
// The audio of a clip render: the source's audio decoded, cut to whole
// sample frames inside each segment, faded in and out over 6 ms at every
// segment edge, and encoded to AAC at 192 000 bit/s.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include "core/result.h"
#include "render/clip_plan.h"
#include "render/render_source.h"
#include "video/ffmpeg/handles.h"

namespace hx::render {

inline constexpr std::int64_t kAudioBitrate = 192000;
inline constexpr double kFadeSec = 0.006;

// The gain of sample frame `k` of a fade over `n` frames: k / (n - 1).
inline double fade_gain(std::int64_t k, std::int64_t n) {
  return n <= 1 ? 1.0 : std::min(1.0, static_cast<double>(k) / static_cast<double>(n - 1));
}

class AudioTrack {
 public:
  // Opens the decoder of the source's audio stream and the AAC encoder.
  static Result<std::unique_ptr<AudioTrack>> open(const AVStream& stream, bool global_header);
  AudioTrack(const AudioTrack&) = delete;
  AudioTrack& operator=(const AudioTrack&) = delete;

  AVCodecContext* encoder() const { return encoder_.get(); }

  // Starts a segment (source seconds) whose audio begins at `output_offset`
  // seconds of the output; without fades for the whole file (`fades` false).
  void begin_segment(const Segment& segment, double output_offset, bool fades);
  // Decodes one packet of the audio stream (null drains the decoder) and
  // hands finished AAC packets to `write`.
  template <class Write>
  Status feed(const AVPacket* packet, Write&& write) {
    HX_TRY_STATUS(decode(packet));
    return drain(write, false);
  }
  // True once decoded audio has reached the segment's end.
  bool segment_done() const { return segment_done_; }
  // Ends the segment: its held tail is faded out and queued.
  Status end_segment();
  // Encodes what is left and drains the encoder.
  template <class Write>
  Status finish(Write&& write) {
    HX_TRY_STATUS(drain(write, true));
    return ok();
  }
  // Flushes the decoder after a seek.
  void reset_decoder();
  // Where source time 0 lies on the file's clock (seconds): the whole file's
  // audio is placed from there.
  void set_origin(double seconds) { origin_sec_ = seconds; }

 private:
  AudioTrack() = default;
  Status decode(const AVPacket* packet);
  Status take(const AVFrame& frame);
  Status queue(float* const* planes, int frames);
  std::vector<std::uint8_t*> plane_pointers(std::vector<std::vector<float>>& planes, std::size_t from);
  template <class Write>
  Status drain(Write&& write, bool final) {
    for (;;) {
      const int available = av_audio_fifo_size(fifo_.get());
      const int frame_size = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
      if (available < frame_size && !(final && available > 0)) break;
      HX_TRY_STATUS(encode_from_fifo(std::min(available, frame_size)));
      HX_TRY_STATUS(receive(write));
    }
    if (final) {
      HX_TRY_STATUS(send_frame(nullptr));
      HX_TRY_STATUS(receive(write));
    }
    return ok();
  }
  Status encode_from_fifo(int frames);
  Status send_frame(AVFrame* frame);
  template <class Write>
  Status receive(Write&& write) {
    for (;;) {
      const int r = avcodec_receive_packet(encoder_.get(), packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
      if (r < 0) return fail("The render could not encode its audio.");
      HX_TRY_STATUS(write(packet_.get()));
      av_packet_unref(packet_.get());
    }
  }

  video::ffmpeg::CodecContext decoder_;
  video::ffmpeg::CodecContext encoder_;
  video::ffmpeg::Resampler resampler_;
  video::ffmpeg::AudioFifo fifo_;
  video::ffmpeg::Frame decoded_;
  video::ffmpeg::Packet packet_;
  AVRational source_time_base_{1, 1};
  int channels_ = 2;
  int rate_ = 48000;
  double origin_sec_ = 0;

  // The running segment.
  Segment segment_;
  bool fades_ = false;
  bool segment_done_ = false;
  std::int64_t fade_frames_ = 0;
  std::int64_t segment_written_ = 0;  // sample frames of the segment so far (held tail included)
  std::int64_t segment_start_sample_ = 0;
  std::vector<std::vector<float>> tail_;  // per channel, the last fade_frames_ frames, not yet queued
  std::int64_t queued_total_ = 0;         // sample frames handed to the fifo
  std::int64_t encoded_total_ = 0;        // sample frames sent to the encoder
};

}  // namespace hx::render
