#include "sdk/dicom/ErrorRecorder.h"

#include <algorithm>

namespace Velkaron::Dicom {

ErrorRecorder::~ErrorRecorder() = default;

int ErrorRecorder::registerErrorHandler(Handler handler) {
  const int id = m_nextHandlerId++;
  m_handlers.emplace_back(id, std::move(handler));
  return id;
}

void ErrorRecorder::unregisterErrorHandler(int id) {
  std::erase_if(m_handlers, [id](const auto& entry) { return entry.first == id; });
}

void ErrorRecorder::registerError(const Error& error) {
  m_errors.push_back(error);
  // A handler may register or remove handlers; it works on a copy of the list.
  const auto handlers = m_handlers;
  for (const auto& [id, handler] : handlers)
    if (handler)
      handler(error);
}

}  // namespace Velkaron::Dicom
