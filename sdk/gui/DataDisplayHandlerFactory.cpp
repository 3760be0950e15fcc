/*
 * Keeps the creators in one list of id and function pairs, searched from the front.
 * registerHandler refuses an id already present, so each id occurs once, and new pairs go to the
 * end, which gives ids its order. Nothing here locks, so calls must not overlap across threads.
 */
#include "sdk/gui/DataDisplayHandlerFactory.h"

#include "sdk/gui/DataDisplayHandler.h"

#include <algorithm>
#include <utility>

namespace Velkaron {

namespace {

// The list is built on the first call, so it is ready even for a registration made during static
// initialisation.
std::vector<std::pair<std::string, DataDisplayHandlerFactory::Creator>>& registeredHandlers() {
  static std::vector<std::pair<std::string, DataDisplayHandlerFactory::Creator>> handlers;
  return handlers;
}

}  // namespace

bool DataDisplayHandlerFactory::registerHandler(const std::string& id, Creator creator) {
  auto& handlers = registeredHandlers();
  if (!creator || std::any_of(handlers.begin(), handlers.end(), [&](const auto& h) { return h.first == id; }))
    return false;
  handlers.emplace_back(id, std::move(creator));
  return true;
}

void DataDisplayHandlerFactory::unregisterHandler(const std::string& id) {
  // An unknown id changes nothing.
  std::erase_if(registeredHandlers(), [&](const auto& h) { return h.first == id; });
}

std::vector<std::string> DataDisplayHandlerFactory::ids() {
  std::vector<std::string> list;
  for (const auto& handler : registeredHandlers())
    list.push_back(handler.first);
  return list;
}

std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::create(const std::string& id) {
  for (const auto& handler : registeredHandlers())
    if (handler.first == id)
      return handler.second();
  return nullptr;
}

}  // namespace Velkaron
