/*
 * Records the matrices that make up an item's pose and writes the same values back, without
 * computing an inverse. The constructor picks the kind once, and restore() follows that recorded
 * kind instead of choosing again.
 */
#include "sdk/lib/PoseSnapshot.h"

#include "sdk/lib/DataPose.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <stdexcept>

namespace Velkaron {

PoseSnapshot::PoseSnapshot(const Data& data) {
  if (const TrackingSequence* tracking = DataPose::movedTracking(data)) {
    m_kind = Kind::TrackingRegistration;
    m_poses.push_back(tracking->registration());
  } else if (const auto* set = dynamic_cast<const SharedImageSet*>(&data); set && set->size() > 0) {
    m_kind = Kind::FrameMatrices;
    for (int i = 0; i < set->size(); ++i)
      m_poses.push_back(set->matrix(i));
  } else {
    // An image set without frames also ends up here, so m_poses is never empty for this kind.
    m_kind = Kind::ItemMatrix;
    m_poses.push_back(data.matrix());
  }
}

void PoseSnapshot::restore(Data& data) const {
  switch (m_kind) {
  case Kind::TrackingRegistration:
    if (TrackingSequence* tracking = DataPose::movedTracking(data)) {
      tracking->setRegistration(m_poses.front());
      return;
    }
    break;
  case Kind::FrameMatrices:
    // Matrices pair with frames by index, so a changed frame count falls through to the throw
    // before any frame is written.
    if (auto* set = dynamic_cast<SharedImageSet*>(&data); set && set->size() == static_cast<int>(m_poses.size())) {
      for (int i = 0; i < set->size(); ++i)
        set->setMatrixToWorld(m_poses[static_cast<size_t>(i)], i);
      return;
    }
    break;
  case Kind::ItemMatrix:
    data.setMatrix(m_poses.front());
    return;
  }
  throw std::logic_error("PoseSnapshot::restore: '" + data.name() + "' no longer has the poses it was taken with");
}

}  // namespace Velkaron
