#pragma once

#include "sdk/core/Properties.h"
#include "sdk/core/Signal.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velkaron {

class Data;
class DataList;

/// The results of registrations in a workspace: each result remembers the poses its data had
/// when it was added, under a name, with a flag that marks a ground truth and the
/// configuration of the algorithm that produced it. A result can be applied again, which
/// moves its data back to the recorded poses.
///
/// Data are not owned: a data item that is destroyed stays in its results by name only (its
/// pointer becomes null) and is skipped by apply().
class VELKARON_REG_EXPORT RegistrationResults : public SignalReceiver {
public:
  struct Pose {
    Data* data = nullptr;  ///< null once the data item is gone
    std::string dataName;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  ///< DataPose::referencePose when added
  };
  struct Result {
    std::string name;
    bool isGroundTruth = false;
    std::vector<Pose> poses;
    Properties configuration;
  };

  RegistrationResults() = default;
  ~RegistrationResults() override;
  RegistrationResults(const RegistrationResults&) = delete;
  RegistrationResults& operator=(const RegistrationResults&) = delete;

  /// Records the current poses of `data` as a new result; returns its index. Throws
  /// std::invalid_argument for an empty name or an empty data list.
  size_t add(const DataList& data, const std::string& name, bool isGroundTruth, const Properties& configuration);
  size_t size() const { return m_results.size(); }
  /// Result i; std::out_of_range for a bad index (also for remove and apply).
  const Result& result(size_t i) const;
  void remove(size_t i);
  void clear();
  /// Moves every data item of result i that still exists to its recorded pose; returns how
  /// many were moved.
  int apply(size_t i);

  /// Emitted after results were added, removed or cleared.
  Signal<> signalResultsChanged;

private:
  void checkIndex(size_t i, const char* operation) const;
  void onDataDeleted(Data* data);

  std::vector<Result> m_results;
};

}  // namespace Velkaron
