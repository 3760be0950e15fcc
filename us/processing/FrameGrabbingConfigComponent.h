#pragma once

#include "sdk/lib/DataComponent.h"
#include "us/UsExport.h"
#include "us/processing/FrameGrabbingPresets.h"

#include <memory>
#include <string>

namespace Velkaron {
class Properties;
}

namespace Velkaron::US {

/// Makes an image set a stored frame-grabbing configuration: the set's images are the presets'
/// reference images, and this component holds the rest: the speed of sound the depths refer to,
/// the depth region of interest that templates are matched on, and the presets as a property
/// tree (one block per preset, see FrameGrabbingPresets).
///
/// Stored under the id "FrameGrabbingConfigComponent" (also read as
/// "UltrasoundFrameGrabbingConfigComponent"): "speedOfSound", a block "depthRoi" ("topLeft",
/// "bottomRight") and a block "templates" with the preset blocks.
///
/// Two components are equal with equal regions and equal preset trees; the speed of sound does
/// not take part.
class VELKARON_US_EXPORT FrameGrabbingConfigComponent : public DataComponent {
public:
  static constexpr const char* kId = "FrameGrabbingConfigComponent";
  static constexpr const char* kAliasId = "UltrasoundFrameGrabbingConfigComponent";
  static constexpr double kDefaultSpeedOfSound = 1540.0;

  FrameGrabbingConfigComponent();
  FrameGrabbingConfigComponent(const FrameGrabbingConfigComponent& other);
  FrameGrabbingConfigComponent& operator=(const FrameGrabbingConfigComponent& other);
  ~FrameGrabbingConfigComponent() override;

  bool operator==(const FrameGrabbingConfigComponent& other) const;

  std::string id() const override { return kId; }
  std::unique_ptr<DataComponent> clone() const override;
  void assign(const DataComponent& other) override;
  bool equals(const DataComponent& other) const override;

  /// "speedOfSound" (1540 when missing), the block "depthRoi" (missing keys keep their value),
  /// and the block "templates", whose copy replaces the preset tree when present. Null: nothing.
  void configure(const Properties* p) override;
  /// Writes the keys configure reads; "templates" is empty without a preset tree. Null: nothing.
  void configuration(Properties* p) const override;

  const FrameGrabbingPresets::ROI& depthRoi() const { return m_depthRoi; }
  void setDepthRoi(const FrameGrabbingPresets::ROI& roi) { m_depthRoi = roi; }
  /// The preset tree, or null.
  const Properties* properties() const { return m_properties.get(); }
  void setProperties(std::unique_ptr<Properties> properties) { m_properties = std::move(properties); }
  double speedOfSound() const { return m_speedOfSound; }
  void setSpeedOfSound(double speed) { m_speedOfSound = speed; }

private:
  FrameGrabbingPresets::ROI m_depthRoi;
  std::unique_ptr<Properties> m_properties;
  double m_speedOfSound = kDefaultSpeedOfSound;
};

}  // namespace Velkaron::US
