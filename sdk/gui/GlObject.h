#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

class QImage;

namespace Velkaron {

class GlView;

/// Something a GlView draws over its data: annotations, outlines, markers.
///
/// draw() runs inside the view's rendering with the view's GL context current and its
/// framebuffer bound. Views do not own their objects; an object removes itself from every
/// view it was added to when it is destroyed.
class VELKARON_GUI_EXPORT GlObject {
public:
  GlObject();
  virtual ~GlObject();
  GlObject(const GlObject&) = delete;
  GlObject& operator=(const GlObject&) = delete;

  virtual void draw(const GlView& view) = 0;
  /// Draws on the finished picture of the view (text and other screen-space marks), after
  /// every object drew with GL. The default draws nothing.
  virtual void drawOnImage(QImage& image, const GlView& view) const;
  /// The box the object occupies in its own coordinates; empty by default.
  virtual Geometry::AlignedBox bounds() const;
  virtual std::string typeName() const;

  bool isVisible() const { return m_visible; }
  void setVisible(bool visible);

  /// A placement of the object that draw() applies where the object says so.
  const Eigen::Matrix4d& matrix() const { return m_matrix; }
  void setMatrix(const Eigen::Matrix4d& matrix);

  /// Asks every view that shows the object to draw again.
  void requestRedraw() const;
  /// The views the object was added to.
  const std::vector<GlView*>& views() const { return m_views; }

private:
  friend class GlView;
  bool m_visible = true;
  Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
  std::vector<GlView*> m_views;
};

}  // namespace Velkaron
