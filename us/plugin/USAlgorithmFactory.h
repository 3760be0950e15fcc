#pragma once

#include "sdk/lib/AlgorithmFactory.h"
#include "us/UsExport.h"

#include <string>
#include <vector>

namespace Velkaron {
class VelkaronFilePlugin;
}

namespace Velkaron::US {

/// The plug-in's algorithm factory "US": every algorithm of the plug-in is registered here,
/// in a fixed order, under "US.<id>" with its menu path.
class VELKARON_US_EXPORT USAlgorithmFactory : public AlgorithmFactory {
public:
  USAlgorithmFactory();
  ~USAlgorithmFactory() override;

  /// Tiny sweeps, frames, volumes and label frames (ExampleInputs), besides no input.
  std::vector<ExampleInput> exampleInputs() const override;

  /// The index under which point annotations on sweeps are registered with the
  /// point-correspondence tools.
  static constexpr int kPointsOnSweepsIndex = 3;

private:
  /// The sweep file plug-in handed to VelkaronFile; owned there, removed again by the
  /// destructor.
  const VelkaronFilePlugin* m_filePlugin = nullptr;
  /// Data-component ids this factory registered; removed again by the destructor.
  std::vector<std::string> m_componentIds;
  /// Whether the point annotations on sweeps are ours to take back.
  bool m_pointsOnSweepsRegistered = false;
  bool m_probeDeformationRegistered = false;
};

}  // namespace Velkaron::US
