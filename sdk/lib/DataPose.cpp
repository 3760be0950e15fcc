/*
 * Reads and moves poses by the item's dynamic type. setReferencePose turns a target pose into a
 * world change, and applyWorldChange writes that change to the registration, the frames or the
 * item's own matrix.
 */
#include "sdk/lib/DataPose.h"

#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/LU>

namespace Velkaron::DataPose {

TrackingSequence* movedTracking(const Data& data) {
  const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(&data);
  TrackingSequence* tracking = tracked ? tracked->tracking(-1) : nullptr;
  return tracking && tracking->size() > 0 ? tracking : nullptr;
}

Eigen::Matrix4d referencePose(const Data& data) {
  if (const auto* set = dynamic_cast<const SharedImageSet*>(&data); set && set->size() > 0)
    return set->matrix(0);
  return data.matrix();
}

void applyWorldChange(Data& data, const Eigen::Matrix4d& change) {
  if (TrackingSequence* tracking = movedTracking(data)) {
    // Returning after this keeps the change from reaching the frames' matrices as well.
    tracking->setRegistration(change * tracking->registration());
    return;
  }
  if (auto* set = dynamic_cast<SharedImageSet*>(&data); set && set->size() > 0) {
    for (int i = 0; i < set->size(); ++i)
      set->setMatrixToWorld(change * set->matrix(i), i);
    return;
  }
  data.setMatrix(change * data.matrix());
}

void setReferencePose(Data& data, const Eigen::Matrix4d& pose) {
  // Requires an invertible reference pose. From x = 2 to x = 5 without rotation, the change is a
  // shift of 3.
  applyWorldChange(data, pose * referencePose(data).inverse());
}

}  // namespace Velkaron::DataPose
