#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/Manipulator.h"

#include <memory>
#include <type_traits>

namespace Velkaron {

/// An InteractiveObject that knows the types of its object O and manipulator M.
template <typename O, typename M>
class VELKARON_GUI_EXPORT Interactive : public InteractiveObject {
public:
  Interactive(O* object, std::unique_ptr<M> manipulator, bool ownsObject)
    : InteractiveObject(object, nullptr, ownsObject), m_typedObject(object) {
    setTypedManipulator(std::move(manipulator));
  }

  O* typedObject() const { return m_typedObject; }
  M* typedManipulator() const { return m_typedManipulator; }

protected:
  /// Makes `manipulator` the manipulator, generic and typed (null clears both).
  void setTypedManipulator(std::unique_ptr<M> manipulator) {
    static_assert(std::is_base_of_v<Manipulator, M>, "M is a Manipulator");
    m_typedManipulator = manipulator.get();
    setManipulator(std::move(manipulator));
  }

private:
  O* m_typedObject;
  M* m_typedManipulator = nullptr;
};

}  // namespace Velkaron
