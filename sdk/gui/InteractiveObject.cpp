/*
 * Ties an object to its manipulator and takes both out of the views before destroying them.
 */
#include "sdk/gui/InteractiveObject.h"

#include "sdk/gui/GlObject.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/Manipulator.h"

namespace Velkaron {

InteractiveObject::InteractiveObject(GlObject* object, std::unique_ptr<Manipulator> manipulator, bool ownsObject)
  : m_object(object), m_manipulator(std::move(manipulator)), m_ownsObject(ownsObject) {}

InteractiveObject::~InteractiveObject() {
  // A copy is walked, since removing this object from a view may change m_views during the loop.
  const std::vector<GlView*> views = m_views;
  for (GlView* view : views)
    view->removeInteractiveObject(this);
  // The manipulator refers to the object, so it goes first.
  m_manipulator.reset();
  // An object that isn't owned outlives this one.
  if (m_ownsObject)
    delete m_object;
}

void InteractiveObject::setManipulator(std::unique_ptr<Manipulator> manipulator) {
  m_manipulator = std::move(manipulator);
}

}  // namespace Velkaron
