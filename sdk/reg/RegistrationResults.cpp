/*
 * Keeps named snapshots of where data lay and puts them back on request. Adding copies each item's
 * reference pose and name into a result and listens for the item's deletion, which nulls its
 * pointer in the stored poses; applying later writes back the poses whose pointer still stands.
 * Results are addressed by position, so removing one shifts the index of those after it.
 */
#include "sdk/reg/RegistrationResults.h"

#include "sdk/lib/Data.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DataPose.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron {

RegistrationResults::~RegistrationResults() = default;

size_t RegistrationResults::add(const DataList& data, const std::string& name, bool isGroundTruth,
                                const Properties& configuration) {
  if (name.empty())
    throw std::invalid_argument("RegistrationResults::add: a result needs a name");
  if (data.empty())
    throw std::invalid_argument("RegistrationResults::add: a result needs data");
  Result result{name, isGroundTruth, {}, configuration};
  for (Data* item : data) {
    result.poses.push_back({item, item->name(), DataPose::referencePose(*item)});
    item->signalDeleted.connect(this, &RegistrationResults::onDataDeleted);
  }
  // Stored before the signal goes out, so that a receiver already finds the new result in the
  // list.
  m_results.push_back(std::move(result));
  signalResultsChanged.emitSignal();
  return m_results.size() - 1;
}

void RegistrationResults::checkIndex(size_t i, const char* operation) const {
  if (i >= m_results.size())
    throw std::out_of_range(
        fmt::format("RegistrationResults::{}: result {} does not exist ({} results)", operation, i, m_results.size()));
}

const RegistrationResults::Result& RegistrationResults::result(size_t i) const {
  checkIndex(i, "result");
  return m_results[i];
}

void RegistrationResults::remove(size_t i) {
  // Checked first because erasing at or past the end is undefined.
  checkIndex(i, "remove");
  m_results.erase(m_results.begin() + std::ptrdiff_t(i));
  signalResultsChanged.emitSignal();
}

void RegistrationResults::clear() {
  m_results.clear();
  signalResultsChanged.emitSignal();
}

int RegistrationResults::apply(size_t i) {
  checkIndex(i, "apply");
  int moved = 0;
  for (const Pose& pose : m_results[i].poses)
    if (pose.data) {
      DataPose::setReferencePose(*pose.data, pose.pose);
      ++moved;
    }
  return moved;
}

// One item can stand in several results, so the scan does not stop at the first match; the name
// and pose stay.
void RegistrationResults::onDataDeleted(Data* data) {
  for (Result& result : m_results)
    for (Pose& pose : result.poses)
      if (pose.data == data)
        pose.data = nullptr;
}

}  // namespace Velkaron
