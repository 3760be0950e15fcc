/*
 * Wraps the native file reader as an algorithm: a run loads the whole file at the location
 * parameter, and the result waits in the object until it is taken.
 */
#include "sdk/lib/VelkaronFileIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/VelkaronFile.h"

#include <exception>
#include <utility>

namespace Velkaron {

VelkaronFileIoAlgorithm::VelkaronFileIoAlgorithm() : IoAlgorithm(IoMode::Read, File) {}
VelkaronFileIoAlgorithm::~VelkaronFileIoAlgorithm() = default;

bool VelkaronFileIoAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (!data.empty())
    return false;
  // A null `out` only asks the question; otherwise the caller receives a new object.
  if (out)
    *out = new VelkaronFileIoAlgorithm();
  return true;
}

void VelkaronFileIoAlgorithm::compute() {
  // Dropped before loading, so a failed read cannot hand out the previous run's items.
  m_read = OwningDataList();
  try {
    m_read = VelkaronFile(location()).load(-1, progress());
    setStatus(Success);
  } catch (const std::exception& e) {
    Log::error("VelkaronFileIoAlgorithm", e.what());
    setStatus(Error);
  }
}

OwningDataList VelkaronFileIoAlgorithm::takeOutput() {
  return std::exchange(m_read, OwningDataList());
}

std::string VelkaronFileIoAlgorithm::dataHandedOut() const {
  return ioMode() == IoMode::Read ? "the data it reads" : "";
}

}  // namespace Velkaron
