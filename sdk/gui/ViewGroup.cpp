/*
 * Recentres a group on one point: MPR poses get a new translation column, 3D views a new scene
 * centre.
 */
#include "sdk/gui/ViewGroup.h"

#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"

namespace Velkaron {

void ViewGroup::centerSlices(const Eigen::Vector3d& center) {
  for (ImageView2D* view : m_mprViews) {
    Eigen::Matrix4d pose = view->matrix();
    pose.block<3, 1>(0, 3) = center;
    view->setMatrix(pose);
  }
  for (ImageView3D* view : m_volumeViews)
    view->setSceneCenter(center);
}

}  // namespace Velkaron
