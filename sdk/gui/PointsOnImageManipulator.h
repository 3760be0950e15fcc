#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/PointsOnDataManipulator.h"

namespace Velkaron {

class PointsOnImage;

/// Places, moves and shows the points of a PointsOnImage of a volume (or any image set) in the
/// display's MPR and 3D views. A point placed or dragged there is put on the set's frame nearest
/// to it (the one frame of a volume), so it moves with the volume from then on.
class VELKARON_GUI_EXPORT PointsOnImageManipulator : public PointsOnDataManipulator {
public:
  explicit PointsOnImageManipulator(PointsOnImage& points);
  ~PointsOnImageManipulator() override;

  PointsOnData& pointHandler() const override;
  void onCreatePointInteraction(const Eigen::Vector3d& position) override;
  void onMovePointInteraction(Manipulator& manipulator) override;

private:
  PointsOnImage& m_points;
};

}  // namespace Velkaron
