#pragma once
// The object policy: puts the object detector's answers back into sample
// order, sends a sample through a tiled recovery pass when the main person's
// continuity breaks, merges tile detections with the frame's, hands each
// sample in turn to the object/pose worker for its poses and motion, and
// forwards the answer to the spooler, giving the sample's frame permit back.

#include <cstdint>
#include <vector>

#include "core/cancel.h"
#include "core/channel.h"
#include "video/smart_crop/plumbing/channels.h"
#include "video/smart_crop/plumbing/spooler.h"
#include "video/smart_crop/workers/object_worker.h"

namespace hx::video {

struct ObjectPolicyStart {
  Receiver<ObjectWorkerOutput> results;
  Sender<SpoolMessage> spool;
  Sender<ObjectWorkItem> control;
  CancelFlag cancel;
  bool disable_object_tile_recovery = false;
};

// Detections sorted by score (stable, highest first), each dropped when a kept
// one of the same label overlaps it by 0.45 or more; at most 100 are kept.
std::vector<vision::ObjectDetection> merge_object_detections(std::vector<vision::ObjectDetection> detections);

// The thread body; ends like the face policy.
void run_object_policy(ObjectPolicyStart start);

}  // namespace hx::video
