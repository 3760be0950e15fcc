#pragma once

#include "sdk/gui/GuiExport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class DataDisplayHandler;

/// The registry of display handlers: plug-ins register a creator under an id at start-up;
/// each display makes its own handlers from it (the creator is called once per display).
class VELKARON_GUI_EXPORT DataDisplayHandlerFactory {
public:
  using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;

  /// False, and nothing registered, when the id is taken or the creator empty.
  static bool registerHandler(const std::string& id, Creator creator);
  static void unregisterHandler(const std::string& id);
  /// The ids in registration order.
  static std::vector<std::string> ids();
  /// A new handler of `id`, or null for an unknown id.
  static std::unique_ptr<DataDisplayHandler> create(const std::string& id);
};

}  // namespace Velkaron
