#pragma once

#include "sdk/gui/GlPointBasedAnnotation.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

namespace Velkaron {

/// A box given by its centre and extent in its own coordinates (placed by matrix()), drawn as
/// the closed outline of its x-y rectangle through the centre: a region on a 2D image.
class VELKARON_GUI_EXPORT GlBox : public GlPointBasedAnnotation {
public:
  GlBox();
  ~GlBox() override;

  const Eigen::Vector3d& center() const { return m_center; }
  const Eigen::Vector3d& extent() const { return m_extent; }
  /// Sets centre and extent (negative extents count as their size); the outline follows.
  void setBox(const Eigen::Vector3d& center, const Eigen::Vector3d& extent);
  /// The box spanned by two opposite corners.
  void setCorners(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

  std::string typeName() const override { return "GlBox"; }

protected:
  bool drawsDots() const override { return false; }
  bool closedOutline() const override { return true; }

private:
  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_extent = Eigen::Vector3d::Zero();
};

}  // namespace Velkaron
