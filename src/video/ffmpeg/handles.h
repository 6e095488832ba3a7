#pragma once
// Owning handles for FFmpeg's objects: each a std::unique_ptr with the free
// that object needs, so every object is freed on every path and none by
// hand. Every user of FFmpeg (the video work, the transcription's audio
// decode, the clip render) holds its objects in these.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace hx::video::ffmpeg {

// An opened and probed input (open_media_input); closed with
// avformat_close_input, and for one opened over a descriptor that I/O
// context with it (media_input.cpp).
struct InputCloser {
  void operator()(AVFormatContext* context) const;
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// An output context. The file it opened itself (avio_open) is closed with
// it; an I/O context the caller gave it (AVFMT_FLAG_CUSTOM_IO set, held in
// an IoContext) is left to the caller.
struct OutputCloser {
  void operator()(AVFormatContext* context) const {
    if (!context) return;
    if (!(context->oformat->flags & AVFMT_NOFILE) && !(context->flags & AVFMT_FLAG_CUSTOM_IO))
      avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;

// An I/O context of ours (avio_alloc_context), freed with its buffer.
struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoContext = std::unique_ptr<AVIOContext, IoContextFree>;

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct ScalerFree {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using Scaler = std::unique_ptr<SwsContext, ScalerFree>;

struct ResamplerFree {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerFree>;

struct AudioFifoFree {
  void operator()(AVAudioFifo* fifo) const {
    if (fifo) av_audio_fifo_free(fifo);
  }
};
using AudioFifo = std::unique_ptr<AVAudioFifo, AudioFifoFree>;

// A fresh frame or packet; null only when memory runs out, as
// av_frame_alloc and av_packet_alloc are.
inline Frame make_frame() { return Frame(av_frame_alloc()); }
inline Packet make_packet() { return Packet(av_packet_alloc()); }

}  // namespace hx::video::ffmpeg
