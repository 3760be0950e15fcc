/*
 * Records where a group of data lies each time it is computed, and names the results of
 * registrations run elsewhere. The group shrinks as its items are deleted, so a computation sees
 * just the survivors and reports incomplete input once none remain.
 */
#include "sdk/reg/RegistrationResultsAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/reg/Optimizer.h"

#include <fmt/format.h>

namespace Velkaron {

RegistrationResultsAlgorithm::RegistrationResultsAlgorithm(const DataList& data) : m_data(data) {
  for (Data* item : m_data)
    item->signalDeleted.connect(this, &RegistrationResultsAlgorithm::onDataDeleted);
}

RegistrationResultsAlgorithm::~RegistrationResultsAlgorithm() = default;

bool RegistrationResultsAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.empty())
    return false;
  // With a null out this is a pure test and nothing is created.
  if (out)
    *out = new RegistrationResultsAlgorithm(data);
  return true;
}

void RegistrationResultsAlgorithm::compute() {
  if (m_data.empty()) {
    Log::error("RegistrationResultsAlgorithm", "The data of the registration results no longer exist");
    setStatus(IncompleteInput);
    return;
  }
  Properties configuration;
  // The local variable hides the method of the same name, hence the explicit this.
  this->configuration(&configuration);
  // The fallback matters because add() throws on an empty name.
  m_results.add(m_data, name.value().empty() ? std::string("Current poses") : name.value(), groundTruth, configuration);
  setStatus(Success);
}

std::string RegistrationResultsAlgorithm::suggestedName(const Optimizer* optimizer) {
  if (!optimizer)
    return "Registration";
  if (optimizer->wasAborted())
    return {};
  return fmt::format("Registration ({} evaluations)", optimizer->numberOfEvaluations());
}

void RegistrationResultsAlgorithm::onDataDeleted(Data* data) { m_data = m_data.without(data); }

}  // namespace Velkaron
