#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/RegExport.h"
#include "sdk/reg/RegistrationResults.h"

#include <string>

namespace Velkaron {

class Optimizer;

/// The workspace's keeper of registration results: registrations that finish add their result
/// to the results of every such algorithm the workspace holds (named by suggestedName), and
/// computing it records the current poses of its own data as a result of the name "name"
/// (a ground truth with "groundTruth").
class VELKARON_REG_EXPORT RegistrationResultsAlgorithm : public Algorithm {
public:
  explicit RegistrationResultsAlgorithm(const DataList& data);
  ~RegistrationResultsAlgorithm() override;

  /// Accepts any non-empty data list.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Adds a result of the data's current poses; status 3 (IncompleteInput) when all the data
  /// are gone.
  void compute() override;

  RegistrationResults& results() { return m_results; }
  const RegistrationResults& results() const { return m_results; }

  /// The name under which the result of a registration run by `optimizer` is recorded:
  /// "Registration (N evaluations)", "Registration" without an optimiser, and empty (no
  /// result to record) for a run the user aborted.
  static std::string suggestedName(const Optimizer* optimizer);

  Parameter<std::string> name{"name", "Current poses", this};
  Parameter<bool> groundTruth{"groundTruth", false, this};

private:
  void onDataDeleted(Data* data);

  DataList m_data;
  RegistrationResults m_results;
};

}  // namespace Velkaron
