#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Size of the scanline layout of a 3D ultrasound volume: samples per beam (x), beams across
/// the lateral fan (y) and beams across the elevational fan (z). Only ever held inside a
/// FrameGeometry3D. The counts start at 0: an unset layout is not mistaken for a real one.
class VELKARON_US_EXPORT ScanlineConfiguration3D : public DataComponent {
public:
  ScanlineConfiguration3D();
  ScanlineConfiguration3D(const ScanlineConfiguration3D& other);

  std::string id() const override { return "ScanlineConfiguration3D"; }
  std::unique_ptr<DataComponent> clone() const override;
  bool equals(const DataComponent& other) const override;
  bool operator==(const ScanlineConfiguration3D& other) const;
  bool operator!=(const ScanlineConfiguration3D& other) const { return !(*this == other); }

  Parameter<int> numSamples{"numSamples", 0, this};
  Parameter<int> numBeamsLateral{"numBeamsLateral", 0, this};
  Parameter<int> numBeamsElevational{"numBeamsElevational", 0, this};
};

}  // namespace Velkaron::US
