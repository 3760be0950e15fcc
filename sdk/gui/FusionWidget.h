#pragma once

#include "sdk/gui/GuiExport.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QSlider;

namespace Velkaron {

class Data;
class DisplayWidgetMulti;
class ImageView2D;

/// How the 2D views fuse two images, so that alignment can be judged by eye: "Blend" mixes
/// the overlay into the image below by the opacity; "Colour overlay" lays the overlay over the
/// grey image through a heat colour map (its dark end transparent) at that opacity.
///
/// In every MPR view of the display that shows two or more data, the overlay is the first
/// ultrasound image set of the view's list (else its second entry, unless a label map); it is
/// moved to the second place so that it lies over the first whichever was shown first, as soon
/// as the two are shown together. Views keep their blending until the user changes a control
/// (or apply() is called); from then on data shown later are fused the same way.
class VELKARON_GUI_EXPORT FusionWidget : public QWidget {
  Q_OBJECT

public:
  enum Mode : int {
    Blend = 0,
    ColourOverlay = 1,
  };

  /// `display` is not owned and outlives the widget.
  explicit FusionWidget(DisplayWidgetMulti* display, QWidget* parent = nullptr);
  ~FusionWidget() override;

  QComboBox* modeBox() const { return m_mode; }
  /// The overlay's opacity in percent, 0..100 (50 at first).
  QSlider* opacitySlider() const { return m_opacity; }

  /// The overlay `view` fuses over its first data, or null when there is none.
  static Data* overlayOf(const ImageView2D& view);

  /// Applies mode and opacity to every MPR view of the display.
  void apply();

private:
  std::vector<ImageView2D*> mprViews() const;
  void applyTo(ImageView2D& view) const;
  /// Moves the overlay of `view` to the second place and returns it (null: none).
  static Data* raiseOverlay(ImageView2D& view);

  DisplayWidgetMulti* m_display;
  QComboBox* m_mode = nullptr;
  QSlider* m_opacity = nullptr;
  bool m_applied = false;
};

}  // namespace Velkaron
