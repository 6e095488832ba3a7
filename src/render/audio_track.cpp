/*
 * Turns one source audio stream into AAC packets by way of a decoder, a resampler, a float FIFO
 * and an encoder. decode() passes each decoded frame to take(), which trims it to the running
 * segment, converts it and hands it to queue(); the FIFO then feeds encode_from_fifo() in
 * encoder-sized pieces. A segment runs from begin_segment() to end_segment(), and the latter has
 * to come before the next begin_segment(), which empties the held tail. The counters of queued and
 * encoded sample frames run on across segments, so they give the position in the output.
 */
#include "render/audio_track.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "video/ffmpeg/handles.h"
#include "video/ffmpeg/media_input.h"

namespace hx::render {
namespace ff = video::ffmpeg;

namespace {

// A codec without a rate list sets no limit, so the wanted rate is kept. The list ends with a 0
// entry, and a rate that is not in it becomes 48000.
int supported_rate(const AVCodec* codec, int rate) {
  if (!codec->supported_samplerates) return rate;
  for (const int* r = codec->supported_samplerates; *r; ++r)
    if (*r == rate) return rate;
  return 48000;
}

}  // namespace

// The decoder is opened first because the encoder's channel count and rate are derived from it.
// Each early return frees what was opened so far through the handles in `t`; only the channel
// layouts need freeing by hand.
Result<std::unique_ptr<AudioTrack>> AudioTrack::open(const AVStream& stream, bool global_header) {
  std::unique_ptr<AudioTrack> t(new AudioTrack());
  t->source_time_base_ = stream.time_base;
  const AVCodec* dec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!dec) return fail(ErrorKind::invalid_input, cannot_render("its audio format cannot be decoded here"));
  t->decoder_.reset(avcodec_alloc_context3(dec));
  if (!t->decoder_ || avcodec_parameters_to_context(t->decoder_.get(), stream.codecpar) < 0)
    return fail("The render could not set up the audio decoder.");
  // Frame timestamps come out in this time base, and take() turns them into seconds with the same
  // value from source_time_base_.
  t->decoder_->pkt_timebase = stream.time_base;
  if (const int r = avcodec_open2(t->decoder_.get(), dec, nullptr); r < 0)
    return fail(ErrorKind::invalid_input, cannot_render("its audio cannot be decoded (" + ff::error_text(r) + ")"));

  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!enc) return fail("The render has no AAC encoder.");
  t->encoder_.reset(avcodec_alloc_context3(enc));
  if (!t->encoder_) return fail("The render ran out of memory.");
  AVChannelLayout in_layout{};
  // If the decoder names no layout, the default one for the stream's channel count is used, with
  // at least one channel.
  if (av_channel_layout_copy(&in_layout, &t->decoder_->ch_layout) < 0 || in_layout.nb_channels <= 0) {
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_default(&in_layout, std::max(1, stream.codecpar->ch_layout.nb_channels));
  }
  // An unspecified order gives a channel count but no speaker positions, which the resampler needs
  // for mixing, so the default layout for that count replaces it.
  if (in_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int n = in_layout.nb_channels;
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_default(&in_layout, n);
  }
  AVChannelLayout out_layout{};
  // Mono and stereo keep their channel count; anything wider is mixed down, so six channels become
  // two.
  if (in_layout.nb_channels <= 2) {
    av_channel_layout_default(&out_layout, in_layout.nb_channels);
  } else {
    out_layout = AV_CHANNEL_LAYOUT_STEREO;
  }
  t->channels_ = out_layout.nb_channels;
  const int in_rate = t->decoder_->sample_rate > 0 ? t->decoder_->sample_rate : 48000;
  t->rate_ = supported_rate(enc, in_rate);
  t->encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  t->encoder_->sample_rate = t->rate_;
  t->encoder_->bit_rate = kAudioBitrate;
  // One tick is one sample frame, so encode_from_fifo() can use its running frame count directly
  // as the timestamp.
  t->encoder_->time_base = AVRational{1, t->rate_};
  (void)av_channel_layout_copy(&t->encoder_->ch_layout, &out_layout);
  if (global_header) t->encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int r = avcodec_open2(t->encoder_.get(), enc, nullptr); r < 0) {
    av_channel_layout_uninit(&in_layout);
    return fail("The render could not start the AAC encoder: " + ff::error_text(r));
  }
  SwrContext* resampler = nullptr;
  // The output format, rate and layout match those of the encoder and the FIFO, so nothing is
  // converted after this stage.
  const int made = swr_alloc_set_opts2(&resampler, &out_layout, AV_SAMPLE_FMT_FLTP, t->rate_, &in_layout,
                                       t->decoder_->sample_fmt, in_rate, 0, nullptr);
  t->resampler_.reset(resampler);
  av_channel_layout_uninit(&in_layout);
  // A downmix adds channels together (a 5.1 front left gets the centre and
  // the left surround as well): its matrix is scaled so that no sum of
  // full-scale channels can pass full scale, rather than clipping.
  if (made >= 0) (void)av_opt_set_double(t->resampler_.get(), "rematrix_maxval", 1.0, 0);
  // The option above has to be set before swr_init, which builds the mixing matrix from it.
  if (made < 0 || swr_init(t->resampler_.get()) < 0) return fail("The render could not convert the source's audio.");
  // 4096 frames is only the starting size, as av_audio_fifo_write enlarges the FIFO when needed.
  t->fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, t->channels_, 4096));
  t->decoded_ = ff::make_frame();
  t->packet_ = ff::make_packet();
  if (!t->fifo_ || !t->decoded_ || !t->packet_) return fail("The render ran out of memory.");
  // 0.006 s at 48000 Hz gives 288 frames, and at 44100 Hz 264.6 rounds to 265. Two is the least
  // that holds both a gain of 0 and a gain of 1.
  t->fade_frames_ = std::max<std::int64_t>(2, std::llround(kFadeSec * t->rate_));
  return t;
}

// The FIFO, the held tail and the output counters stay as they are, so audio already queued is not
// lost. The flush also lets a decoder that was drained with a null packet accept packets again.
void AudioTrack::reset_decoder() {
  avcodec_flush_buffers(decoder_.get());
  // A resampler keeps a few input samples; a new segment starts clean.
  swr_close(resampler_.get());
  (void)swr_init(resampler_.get());
}

// Only the state of one segment is reset here. The tail is emptied without being queued, so audio
// still held from an earlier segment would be dropped.
void AudioTrack::begin_segment(const Segment& segment, double output_offset, bool fades) {
  segment_ = segment;
  fades_ = fades;
  segment_done_ = false;
  segment_written_ = 0;
  // An offset of 2.5 s at 48000 Hz gives sample 120000. The -1 means that the place is not known
  // yet; take() then works it out from the first frame it uses.
  segment_start_sample_ = fades ? std::llround(output_offset * rate_) : -1;
  tail_.assign(static_cast<std::size_t>(channels_), {});
}

Status AudioTrack::decode(const AVPacket* packet) {
  const int sent = avcodec_send_packet(decoder_.get(), packet);
  // A damaged packet is skipped, as players do.
  if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF && sent != AVERROR_INVALIDDATA)
    return fail("The render could not decode the source's audio: " + ff::error_text(sent));
  // One packet can give several frames or none, so frames are taken until the decoder wants more
  // input or reports its end.
  for (;;) {
    const int r = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok();
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0) return fail("The render could not decode the source's audio: " + ff::error_text(r));
    Status taken = take(*decoded_);
    // The frame is released before the status is checked, so its buffers do not linger when take()
    // fails.
    av_frame_unref(decoded_.get());
    HX_TRY_STATUS(taken);
  }
}

// Frames without samples or without a timestamp are skipped, since they cannot be placed on the
// source's clock.
Status AudioTrack::take(const AVFrame& frame) {
  if (segment_done_ || frame.nb_samples <= 0) return ok();
  const int in_rate = frame.sample_rate > 0 ? frame.sample_rate : decoder_->sample_rate;
  const std::int64_t when = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
  if (when == AV_NOPTS_VALUE) return ok();
  const double ts = static_cast<double>(when) * av_q2d(source_time_base_);
  const double span = static_cast<double>(frame.nb_samples) / in_rate;
  // The segment's end is exclusive: a frame that starts exactly there belongs to what follows.
  if (ts >= segment_.end_sec) {
    segment_done_ = true;
    return ok();
  }
  if (ts + span <= segment_.start_sec) return ok();
  // Whole sample frames inside the segment: from ceil(offset x rate) to
  // floor((offset + duration) x rate).
  const double offset = std::max(0.0, segment_.start_sec - ts);
  const double duration = std::min(segment_.end_sec, ts + span) - std::max(segment_.start_sec, ts);
  // A 1024-sample frame at 48000 Hz that starts 0.01 s before the segment gives first = 480 and
  // last = 1024, so 544 samples are kept. The 1e-9 absorbs rounding: 480.0000000001 still gives
  // 480, not 481.
  auto first = static_cast<int>(std::ceil(offset * in_rate - 1e-9));
  auto last = static_cast<int>(std::floor((offset + duration) * in_rate + 1e-9));
  // The clamps keep 0 <= first <= last <= nb_samples, which the pointer arithmetic and the sample
  // count below rely on.
  first = std::clamp(first, 0, frame.nb_samples);
  last = std::clamp(last, first, frame.nb_samples);
  // The frame that reaches the end is still used up to `last`; only the frames after it are
  // refused.
  if (ts + span >= segment_.end_sec) segment_done_ = true;
  if (last <= first) return ok();
  if (segment_start_sample_ < 0) {
    // The whole file: the audio keeps its own time.
    segment_start_sample_ = std::max<std::int64_t>(0, std::llround((ts - origin_sec_) * rate_));
  }
  // With 95000 frames queued and a start at 96000, 1000 silent frames are written, at most ten
  // seconds at a time. They bypass queue(), so they do not count as part of the segment and do not
  // use up its fade-in. If the queue is already at or past the start, the audio simply follows on.
  if (segment_written_ == 0 && queued_total_ < segment_start_sample_) {
    // Silence up to where the segment's audio belongs.
    const int gap = static_cast<int>(std::min<std::int64_t>(segment_start_sample_ - queued_total_, 10 * rate_));
    std::vector<std::vector<float>> silence(static_cast<std::size_t>(channels_), std::vector<float>(std::size_t(gap)));
    auto ptrs = plane_pointers(silence, 0);
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(ptrs.data()), gap) < gap)
      return fail("The render ran out of memory.");
    queued_total_ += gap;
  }
  if (fades_ && segment_written_ == 0 && ts > segment_.start_sec) {
    // The segment's first audio starts after the segment does (a cut copied
    // from the middle of an AAC stream starts on its own frame grid): the
    // lead is silence, so the sound stays with its pictures.
    const auto lead = static_cast<int>(std::min<std::int64_t>(std::llround((ts - segment_.start_sec) * rate_), rate_));
    // Audio that starts 0.02 s late at 48000 Hz gets 960 silent frames, and the lead never exceeds
    // one second. It goes through queue(), so it counts towards the segment's length and the
    // fade-in falls on it first.
    if (lead > 0) {
      std::vector<std::vector<float>> silence(static_cast<std::size_t>(channels_),
                                              std::vector<float>(std::size_t(lead)));
      std::vector<float*> planes(static_cast<std::size_t>(channels_));
      for (int c = 0; c < channels_; ++c) planes[std::size_t(c)] = silence[std::size_t(c)].data();
      HX_TRY_STATUS(queue(planes.data(), lead));
    }
  }

  const AVSampleFormat format = static_cast<AVSampleFormat>(frame.format);
  const int bytes = av_get_bytes_per_sample(format);
  const bool planar = av_sample_fmt_is_planar(format);
  const int in_channels = frame.ch_layout.nb_channels;
  std::vector<const std::uint8_t*> in(static_cast<std::size_t>(planar ? in_channels : 1));
  // Planar audio has one pointer per channel, interleaved audio a single one whose step covers all
  // channels. Skipping 480 frames is 480 x 4 = 1920 bytes in each float plane, and 480 x 2 x 2 =
  // 1920 bytes in interleaved 16-bit stereo.
  for (std::size_t c = 0; c < in.size(); ++c)
    in[c] = frame.extended_data[c] + std::ptrdiff_t(first) * bytes * (planar ? 1 : in_channels);
  const int count = last - first;
  // This is an upper bound that includes samples the resampler still holds. The real number is
  // `made`, which may be 0, and queue() accepts that.
  const int room = swr_get_out_samples(resampler_.get(), count);
  std::vector<std::vector<float>> out(static_cast<std::size_t>(channels_), std::vector<float>(std::size_t(room)));
  auto out_ptrs = plane_pointers(out, 0);
  const int made = swr_convert(resampler_.get(), out_ptrs.data(), room, in.data(), count);
  if (made < 0) return fail("The render could not convert the source's audio.");
  std::vector<float*> planes(static_cast<std::size_t>(channels_));
  for (int c = 0; c < channels_; ++c) planes[std::size_t(c)] = out[std::size_t(c)].data();
  return queue(planes.data(), made);
}

// The pointers hold only until a plane is resized, so callers fetch them just before use. `from`
// counts floats, not bytes.
std::vector<std::uint8_t*> AudioTrack::plane_pointers(std::vector<std::vector<float>>& planes, std::size_t from) {
  std::vector<std::uint8_t*> out;
  for (auto& p : planes) out.push_back(reinterpret_cast<std::uint8_t*>(p.data() + from));
  return out;
}

// Without fades the frames go straight to the FIFO. With fades the caller's samples are changed in
// place and pass through tail_, because the segment's last frames are not known until
// end_segment().
Status AudioTrack::queue(float* const* planes, int frames) {
  if (frames <= 0) return ok();
  if (!fades_) {
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(const_cast<float**>(planes)), frames) < frames)
      return fail("The render ran out of memory.");
    queued_total_ += frames;
    segment_written_ += frames;
    return ok();
  }
  // Fade in over the segment's first frames.
  for (int i = 0; i < frames && segment_written_ + i < fade_frames_; ++i) {
    // Counting from the segment's start lets the ramp continue over several calls. With 288 fade
    // frames, frame 0 gets gain 0 and frame 287 gets gain 1.
    const double g = fade_gain(segment_written_ + i, fade_frames_);
    for (int c = 0; c < channels_; ++c) planes[c][i] = static_cast<float>(planes[c][i] * g);
  }
  segment_written_ += frames;
  // The last fade's worth of frames is held back until the segment ends.
  for (int c = 0; c < channels_; ++c)
    tail_[std::size_t(c)].insert(tail_[std::size_t(c)].end(), planes[c], planes[c] + frames);
  const auto held = static_cast<std::int64_t>(tail_[0].size());
  if (held > fade_frames_) {
    // If 1024 frames are held and the fade takes 288, the oldest 736 go to the FIFO and 288 stay.
    const int out = static_cast<int>(held - fade_frames_);
    auto ptrs = plane_pointers(tail_, 0);
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(ptrs.data()), out) < out)
      return fail("The render ran out of memory.");
    queued_total_ += out;
    for (auto& t : tail_) t.erase(t.begin(), t.begin() + out);
  }
  return ok();
}

// The tail is cleared after it is queued, so a second call adds nothing.
Status AudioTrack::end_segment() {
  if (!fades_ || tail_.empty()) return ok();
  const auto held = static_cast<int>(tail_[0].size());
  // Fade out: the last frame of the segment gets gain 0.
  for (int j = 0; j < held; ++j) {
    // With 288 frames held, the gain falls from 287/287 to 0. A segment of only 100 frames starts
    // its fade-out at 99/287, on top of the fade-in it already has.
    const double g = fade_gain(held - 1 - j, fade_frames_);
    for (auto& t : tail_) t[std::size_t(j)] = static_cast<float>(t[std::size_t(j)] * g);
  }
  auto ptrs = plane_pointers(tail_, 0);
  if (held > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(ptrs.data()), held) < held)
    return fail("The render ran out of memory.");
  queued_total_ += held;
  for (auto& t : tail_) t.clear();
  return ok();
}

// The FIFO must hold at least `frames`; drain() sees to that and passes a short count only for the
// final piece.
Status AudioTrack::encode_from_fifo(int frames) {
  // A new frame each time: the encoder may keep a reference to the last one.
  ff::Frame f = ff::make_frame();
  if (!f) return fail("The render ran out of memory.");
  f->nb_samples = frames;
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = rate_;
  (void)av_channel_layout_copy(&f->ch_layout, &encoder_->ch_layout);
  // av_frame_get_buffer sizes the planes from the sample count, format and layout, so these are
  // set first.
  if (av_frame_get_buffer(f.get(), 0) < 0 ||
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->data), frames) < frames)
    return fail("The render ran out of memory.");
  // With 1024-frame pieces the timestamps run 0, 1024, 2048.
  f->pts = encoded_total_;
  encoded_total_ += frames;
  return send_frame(f.get());
}

// A null frame starts the encoder's flush. An end-of-file answer is accepted, so flushing an
// encoder that is already flushing is no error.
Status AudioTrack::send_frame(AVFrame* frame) {
  const int r = avcodec_send_frame(encoder_.get(), frame);
  if (r < 0 && r != AVERROR_EOF) return fail("The render could not encode its audio: " + ff::error_text(r));
  return ok();
}

}  // namespace hx::render
