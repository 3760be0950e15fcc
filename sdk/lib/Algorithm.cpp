#include "sdk/lib/Algorithm.h"

#include <utility>

namespace Velkaron {

Algorithm::~Algorithm() = default;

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
