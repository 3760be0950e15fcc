#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/lib/DataList.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

class DisplayWidgetMulti;
class ImageView2D;
class ImageView3D;

/// A set of views of the display that show the same data: MPR views (ImageView2D with an MPR
/// slice) and 3D views. DisplayWidgetMulti owns the views and keeps the group's data.
class VELKARON_GUI_EXPORT ViewGroup {
public:
  /// The data shown in the group, in the order they were shown.
  const DataList& visibleData() const { return m_visibleData; }
  const std::vector<ImageView2D*>& mprViews() const { return m_mprViews; }
  const std::vector<ImageView3D*>& volumeViews() const { return m_volumeViews; }

  /// Moves every MPR view's plane to pass through `center` (its rotation stays); the 3D views
  /// orbit about it.
  void centerSlices(const Eigen::Vector3d& center);

private:
  friend class DisplayWidgetMulti;
  DataList m_visibleData;
  std::vector<ImageView2D*> m_mprViews;
  std::vector<ImageView3D*> m_volumeViews;
};

}  // namespace Velkaron
