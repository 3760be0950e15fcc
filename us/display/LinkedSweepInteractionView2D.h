#pragma once

#include "sdk/gui/ViewInteraction.h"
#include "us/UsExport.h"

namespace Velkaron {
class ImageView2D;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// The wheel and the Up, Down, PageUp and PageDown keys in a 2D view linked to a sweep (the
/// first sweep the view shows, with "linkMPR" on): by mode they step the sweep's focus frame, turn
/// the view's plane about the fan's apex line (about the slice's x axis or its y axis), or
/// step the plane along its normal. A wheel step is one per 120 units of angle delta (the
/// pixel delta when that rounds to none); Up and PageUp are -1 and -10, Down and PageDown +1
/// and +10. Anything else, views without a linked sweep and sweeps without frames are left
/// to the view.
///
/// Focus steps: focus - step (negated when invertScrollDirection), kept inside the sweep's
/// frames; with the limit to the selection a step onto an unselected frame keeps the focus
/// when that is selected and else goes to the first selected frame.
class VELKARON_US_EXPORT LinkedSweepInteractionView2D : public GUI::ViewInteraction {
  Q_OBJECT

public:
  enum LinkedMprMode : int {
    FocusFrame = 0,    ///< step the sweep's focus frame
    RotateAboutX = 1,  ///< turn the plane about the apex line along the slice's x axis
    RotateAboutY = 2,  ///< turn the plane about the apex line along the slice's y axis
    NextSlice = 3,     ///< step the plane along its normal
  };

  LinkedSweepInteractionView2D(ImageView2D& view, LinkedMprMode mode);
  ~LinkedSweepInteractionView2D() override;

  LinkedMprMode mode() const { return m_mode; }
  void setLimitAxialScrollToSelection(bool limit) { m_limitToSelection = limit; }
  bool limitAxialScrollToSelection() const { return m_limitToSelection; }
  /// +1 when the view is the second view of its display or is flipped, else -1.
  int scrollDir() const;

  bool sceneEvent(QEvent* event) override;

  bool invertScrollDirection = false;

private:
  void stepFocus(UltrasoundSweep& sweep, double step) const;
  void rotateAboutApex(UltrasoundSweep& sweep, double step) const;
  bool isSecondViewOfDisplay() const;

  ImageView2D& m_view;
  LinkedMprMode m_mode;
  bool m_limitToSelection = false;
};

}  // namespace Velkaron::US
