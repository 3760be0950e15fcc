#pragma once

#include "sdk/gui/GuiExport.h"

#include <memory>
#include <vector>

namespace Velkaron {

class GlObject;
class GlView;
class Manipulator;

/// A GlObject together with the Manipulator that edits it: what a panel adds to a view to
/// make something editable (GlView::addInteractiveObject draws the object and hands the
/// view's events to the manipulator).
///
/// The manipulator is owned; the object is owned when `ownsObject` is true. The manipulator
/// is destroyed before the object, since it refers to it. An interactive object removes
/// itself from its views when it is destroyed.
class VELKARON_GUI_EXPORT InteractiveObject {
public:
  /// `manipulator` may be null and set later with setManipulator.
  InteractiveObject(GlObject* object, std::unique_ptr<Manipulator> manipulator, bool ownsObject);
  virtual ~InteractiveObject();
  InteractiveObject(const InteractiveObject&) = delete;
  InteractiveObject& operator=(const InteractiveObject&) = delete;

  GlObject* object() const { return m_object; }
  Manipulator* manipulator() const { return m_manipulator.get(); }
  bool ownsObject() const { return m_ownsObject; }

  const std::vector<GlView*>& views() const { return m_views; }

protected:
  /// Replaces (and destroys) the manipulator.
  void setManipulator(std::unique_ptr<Manipulator> manipulator);

private:
  friend class GlView;
  GlObject* m_object;
  std::unique_ptr<Manipulator> m_manipulator;
  bool m_ownsObject;
  std::vector<GlView*> m_views;
};

}  // namespace Velkaron
