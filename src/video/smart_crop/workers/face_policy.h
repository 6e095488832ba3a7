#pragma once
// The face policy: puts the face worker's answers back into sample order,
// sends a sample without faces through a tiled recovery pass when the
// trigger rules ask for one, merges tile faces with the frame's, and hands
// one finished face result per sample, in order, to the spooler.

#include <cstdint>

#include "core/cancel.h"
#include "core/channel.h"
#include "video/smart_crop/plumbing/channels.h"
#include "video/smart_crop/plumbing/spooler.h"
#include "video/smart_crop/workers/face_worker.h"

namespace hx::video {

// Samples without faces whose recovery decisions are closer than this (in
// media seconds) share one decision.
inline constexpr double kRecoveryCooldownSec = 0.6;

struct FacePolicyStart {
  Receiver<FaceWorkerResult> results;
  Sender<SpoolMessage> spool;
  Sender<FaceJob> face_queue;
  CancelFlag cancel;
  bool disable_face_tile_recovery = false;
};

// The thread body. Ends after the announced count of samples is finished,
// when the cancel flag is seen before a receive, when its input closes, on a
// worker's error (forwarded to the spooler, the flag set) or a failed send.
void run_face_policy(FacePolicyStart start);

}  // namespace hx::video
