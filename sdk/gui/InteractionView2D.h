#pragma once

#include "sdk/gui/GuiExport.h"

#include <QObject>

namespace Velkaron {

/// The mouse interaction of an MPR view (ImageView2D): dragging with the left button moves
/// the image (the plane slides within itself). It tells when a drag starts and ends, so that
/// others can hold back changes of the plane meanwhile.
class VELKARON_GUI_EXPORT InteractionView2D : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;
  bool isMovingImage() const { return m_moving; }
  void setMovingImage(bool moving);

Q_SIGNALS:
  void moveImageStart();
  void moveImageEnd();

private:
  bool m_moving = false;
};

}  // namespace Velkaron
