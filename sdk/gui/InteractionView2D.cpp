/*
 * Signals only real changes of the dragging state, storing it first so receivers read the new
 * value.
 */
#include "sdk/gui/InteractionView2D.h"

namespace Velkaron {

void InteractionView2D::setMovingImage(bool moving) {
  if (moving == m_moving)
    return;
  m_moving = moving;
  if (moving)
    Q_EMIT moveImageStart();
  else
    Q_EMIT moveImageEnd();
}

}  // namespace Velkaron
