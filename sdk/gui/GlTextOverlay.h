#pragma once

#include "sdk/gui/GlAnnotation.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <string>

namespace Velkaron {

/// A line of text fixed to a corner of the view (a view's name, a hint), drawn in the
/// annotation's colour on the view's picture.
class VELKARON_GUI_EXPORT GlTextOverlay : public GlAnnotation {
public:
  /// Corners the text keeps to, `margins` (pixels) away from the view's edges.
  enum Anchor : int { BottomLeft = 1, BottomRight = 2, TopRight = 3, TopLeft = 4 };

  explicit GlTextOverlay(std::string text = {}, int fontSize = 13);

  const std::string& text() const { return m_text; }
  void setText(std::string text);
  int fontSize() const { return m_fontSize; }
  Anchor anchor() const { return m_anchor; }
  void setAnchor(Anchor anchor, const Eigen::Vector2i& margins = {5, 5});
  const Eigen::Vector2i& margins() const { return m_margins; }
  /// A dark, half-transparent box behind the text, so that it stays readable over bright
  /// images (off until set).
  bool backdrop() const { return m_backdrop; }
  void setBackdrop(bool backdrop);

  /// Nothing in GL: the text goes on the picture.
  void draw(const GlView&) override {}
  void drawOnImage(QImage& image, const GlView& view) const override;
  std::string typeName() const override { return "GlTextOverlay"; }

private:
  std::string m_text;
  int m_fontSize;
  Anchor m_anchor = TopLeft;
  Eigen::Vector2i m_margins{5, 5};
  bool m_backdrop = false;
};

}  // namespace Velkaron
