/*
 * Supplies the defaults algorithms inherit: takeOutput() hands out an empty list, and status()
 * returns the member that subclasses set through setStatus().
 */
#include "sdk/lib/Algorithm.h"

#include <string>
#include <utility>

namespace Velkaron {

Algorithm::~Algorithm() = default;

std::string Algorithm::statusText(int status) {
  // Stays in place for codes outside the enum, as the switch has no default case.
  const char* name = "specific to the algorithm";
  switch (status) {
    case Success: name = "Success"; break;
    case Error: name = "Error"; break;
    case InvalidInput: name = "InvalidInput"; break;
    case IncompleteInput: name = "IncompleteInput"; break;
    case OutOfMemoryHost: name = "OutOfMemoryHost"; break;
    case OutOfMemoryGpu: name = "OutOfMemoryGpu"; break;
  }
  return std::to_string(status) + " (" + name + ")";
}

OwningDataList Algorithm::takeOutput() {
  return {};
}

void Algorithm::setProgress(Progress* progress) {
  m_progress = progress;
}

int Algorithm::status() const {
  return m_status;
}

void Algorithm::setFactoryInfo(FactoryInfo info) {
  m_factoryInfo = std::move(info);
}

}  // namespace Velkaron
