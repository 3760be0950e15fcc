#pragma once

#include "sdk/lib/TrackedImageSetVelkaronFilePlugin.h"
#include "us/UsExport.h"

#include <map>
#include <memory>

namespace Velkaron {
class Properties;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

/// The container-file plug-in for UltrasoundSweep.
///
/// Frames, tracking, timestamps and components are read and written by the image-set base;
/// this plug-in picks the block type (284 with timestamps, 28 without; 28, 92, 284 and 348
/// are read), makes the sweep on load, turns the legacy geometry header of old blocks into a
/// frame geometry, migrates old component blocks so that a loaded sweep ends up with one
/// set-level FrameGeometryMetadata, and flips the geometry with the frames of a set that was
/// stored upside down.
///
/// What the legacy header says is kept per sweep from load() until loadCustomProperties(),
/// which has the frames and components needed to build the geometry.
class VELKARON_US_EXPORT SweepVelkaronFilePlugin : public TrackedImageSetVelkaronFilePlugin {
public:
  static constexpr unsigned int kBlockType = 28;
  /// Bit of the block type written for sweeps with timestamps.
  static constexpr unsigned int kTimestampsBit = 256;
  /// Bit accepted on load, never written here.
  static constexpr unsigned int kLegacyBit = 64;
  static constexpr const char* kLegacyGeometryName = "LegacyUltrasoundGeometry";

  SweepVelkaronFilePlugin();
  ~SweepVelkaronFilePlugin() override;

  /// A new sweep (without the property "topDown") for types 28, 92, 284 and 348; null for
  /// other types or n = 0.
  std::unique_ptr<Data> loadInstance(unsigned int type, unsigned int n) override;
  /// 284 for a sweep with timestamps, 28 for another sweep, 0 for anything else.
  unsigned int saveType(const Data* d) override;
  /// Reads the block and keeps its legacy geometry for loadCustomProperties. 0 on success;
  /// 1 when `d` is no sweep or the block could not be read, so the host does not take a
  /// half-read sweep for a loaded one. Damaged content throws like the base.
  int load(unsigned int type, Data* d, std::istream& in, Progress* progress) override;
  /// Writes the block without a legacy geometry (code 255). 1 when `d` is no sweep.
  int save(Data* d, std::ostream& out, Progress* progress) override;
  using TrackedImageSetVelkaronFilePlugin::save;
  /// Migrates old component blocks, loads the components through the base and leaves the
  /// sweep with its geometry at set level only. Returns what the base returned.
  bool loadCustomProperties(Data* d, Properties* p) override;
  /// Flips the frames (base), then the geometry: top-down toggled, offset y mirrored in
  /// millimetres.
  void applyFlipToEnsureConsistency(Data* d) override;

  /// Appends to `q` the copies that let old component blocks load as a FrameGeometryMetadata
  /// (and an UltrasoundMetadata for "CephasonicsMetadata"); nothing when `q` already has a
  /// "FrameGeometryMetadata" block.
  static void migrateComponentBlock(Properties& q);

private:
  std::map<const SharedImageSet*, std::unique_ptr<Properties>> m_legacyGeometries;
  std::map<const SharedImageSet*, bool> m_legacyAngleFlags;
};

}  // namespace Velkaron::US
