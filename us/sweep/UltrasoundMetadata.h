#pragma once

#include "sdk/lib/DataComponent.h"
#include "us/UsExport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {

/// Acquisition metadata of an ultrasound image set: scan mode, device, probe and preset,
/// whether the frames are scan-converted (fan images) or prescan (beam by sample), beam and
/// sample counts, the depth range and a few imaging parameters.
///
/// A number equal to 0 and an empty string or list mean "not recorded": they are not
/// written to a block, and reading a block changes only the fields it holds. Units and the
/// scan-mode codes are those of the source that recorded them; they pass through unchanged.
class VELKARON_US_EXPORT UltrasoundMetadata : public DataComponent {
public:
  UltrasoundMetadata() = default;
  UltrasoundMetadata(const UltrasoundMetadata& other);
  UltrasoundMetadata& operator=(const UltrasoundMetadata& other);
  ~UltrasoundMetadata() override;

  /// Reads the keys present in `p`; a legacy "depth" sets startDepth 0 and endDepth to its
  /// value, and "startDepth"/"endDepth" given as well take precedence. Null: nothing.
  void configure(const Properties* p) override;
  /// Writes "scanMode", "scanConverted" and "imageEnhanced" always, every other field only
  /// when it is recorded (non-zero, non-empty). Never writes "depth". Null: nothing.
  void configuration(Properties* p) const override;
  std::string id() const override { return "UltrasoundMetadata"; }
  std::unique_ptr<DataComponent> clone() const override;

  /// endDepth - startDepth.
  double depth() const { return endDepth - startDepth; }

  /// Every field equal; doubles with ==, so a NaN field makes two components unequal.
  bool operator==(const UltrasoundMetadata& other) const;
  bool operator!=(const UltrasoundMetadata& other) const { return !(*this == other); }

  int32_t scanMode = 0;
  std::string device;
  std::string probe;
  std::string preset;
  bool scanConverted = true;
  bool imageEnhanced = false;
  int32_t numberOfBeams = 0;
  int32_t samplesPerBeam = 0;
  double startDepth = 0.0;
  double endDepth = 0.0;
  double focalDepth = 0.0;
  double brightness = 0.0;
  double dynamicRange = 0.0;
  double frequency = 0.0;
  double speedOfSound = 0.0;
  std::vector<double> roi;
};

}  // namespace Velkaron::US
