#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Deformation.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron {
class Data;
class GlImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Tissue pushed away by an ultrasound probe pressed onto the skin: a volume deformation
/// (dimension 3) that pulls every point towards a probe centre by an amount that is largest
/// near the probe and fades out at an outer radius (docs/registration.md has the field).
///
/// The probe centre, radii and pose follow a sweep (setProbeParameters(sweep)) or a plain
/// volume. The GPU field is the include "VelkaronUS/ProbeDeformation.glh" with the 3D contract
/// of Deformation; the CPU field is displacement(). Modes: 0 spherical, 1 ellipsoid (elevation
/// ratio from the sweep), 2 manual elevation ratio, 3 distance volume (GPU only: the skin
/// distance shapes the fall-off), 4 bulge (a lateral swelling added to the compression).
///
/// Parameters for optimisers: with no used parameters, the legacy vector (100 x amplitude,
/// 100 x non-linearity, then per mode: mode 2 the elevation entry 25 (1/k - 1); mode 4 the
/// bulge amplitude x 200 and out-of-plane factor x 20 (a fifth entry on input sets the shape);
/// with the modify-probe-parameters flag, in modes other than 4, the probe position and radii
/// at 2..6). Mode 4 keeps its four-entry layout whatever the flag. With used parameters, one
/// entry per named table row, scaled by that row's functions.
///
/// Events: type 1 (DeformationEvent::Values) after values changed, type 0
/// (DeformationEvent::Structure) after the parameterisation changed.
///
/// displacement() may run on several threads at once: the probe pose it follows from the sweep
/// is cached under a lock.
class VELKARON_US_EXPORT GlProbeDeformation : public ParametricDeformation, public SignalReceiver {
public:
  static constexpr const char* includePath = "VelkaronUS/ProbeDeformation.glh";
  static constexpr const char* distanceIncludePath = "VelkaronUS/ProbeDeformationDistImg.glh";
  static constexpr const char* logCategory = "GlProbeDeformation";

  /// One optimisable quantity: the member it controls, the maps from optimiser value to member
  /// value and back, and the modes that offer it.
  struct OptimizerParam {
    double* value = nullptr;
    std::function<double(double)> scalingFunc = [](double p) { return p; };
    std::function<double(double)> unscalingFunc = [](double v) { return v; };
    std::function<bool(int)> modeFunc = [](int) { return true; };
  };

  GlProbeDeformation();
  /// Mode 3 with a distance volume, else mode 0.
  explicit GlProbeDeformation(std::shared_ptr<SharedImageSet> distanceVolume);
  GlProbeDeformation(const GlProbeDeformation& other);
  GlProbeDeformation& operator=(const GlProbeDeformation&) = delete;
  ~GlProbeDeformation() override;

  /// "VelkaronUS/ProbeDeformationDistImg.glh": the distance-volume part of the include.
  std::vector<std::string> dependentIncludes() const override { return {distanceIncludePath}; }
  std::unique_ptr<Deformation> clone() const override;
  Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
  bool isIdentity() const override;
  void setIdentity() override;
  /// Sets the include's arguments (prefix + "ProbeExt", ...) for sampling `image`; returns 1
  /// when a distance volume is stored, 0 otherwise or without an image.
  int setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) override;
  int setIncludeArguments(GL::Program& program, const SharedImage* image) {
    return setIncludeArguments(program, image, "deform");
  }
  int dimension() const override { return 3; }
  std::string id() const override { return "GlProbeDeformation"; }

  void setParameters(const std::vector<double>& p) override;
  void parameters(std::vector<double>& p) const override;
  int numberOfParameters() const override;

  std::vector<std::string> availableParameters() const;
  std::vector<std::string> usedParameters() const;
  bool setUsedParameters(const std::vector<std::string>& names);
  /// The optimiser value of a table row; NaN for an unknown name.
  double parameter(const std::string& name) const;

  /// Probe centre, radii and pose from a sweep, or a virtual probe above a plain image set.
  virtual void setProbeParameters(SharedImageSet* data);
  void setProbeParameters(const Eigen::Vector3d& position, double rMin, double rMax);
  /// Follows the stored sweep's middle frame (no event).
  virtual void syncSweepMatrix() const;
  void setDeformationParameters(double amplitude, double nonLinearity);
  void setMode(int mode);
  int mode() const { return m_mode; }
  void setModifyProbeParameters(bool modify);
  bool modifyProbeParameters() const { return m_modifyProbeParameters; }
  void setDistanceVolume(std::shared_ptr<SharedImageSet> volume);
  std::shared_ptr<SharedImageSet> distanceVolume() const { return m_distanceVolume; }

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  Eigen::Vector3d probePosition() const;
  Eigen::Matrix4d probeMatrix() const;
  double minimumRadius() const { return m_minRadius; }
  double maximumRadius() const { return m_maxRadius; }
  double elevationRatio() const { return m_elevationRatio; }
  void setElevationRatio(double ratio) { m_elevationRatio = ratio; }
  double nonLinearity() const { return m_nonLinearity; }
  double radialAmplitude() const { return m_radialAmplitude; }
  double bulgeAmplitude() const { return m_bulgeAmplitude; }
  double bulgeShape() const { return m_bulgeShape; }
  double bulgeOutOfPlaneFactor() const { return m_bulgeOutOfPlaneFactor; }
  void setBulge(double amplitude, double shape, double outOfPlaneFactor);
  const UltrasoundSweep* sweep() const { return m_sweep; }

private:
  friend class ClProbeDeformation;

  /// The probe state one evaluation works with.
  struct ProbeState {
    Eigen::Vector3d position;
    Eigen::Matrix3d axes;
  };
  ProbeState probeState() const;
  Eigen::Vector3d radialDisplacement(const Eigen::Vector3d& x, const ProbeState& probe) const;
  Eigen::Vector3d bulgeField(const Eigen::Vector3d& y, const ProbeState& probe) const;
  Eigen::Vector3d inverseBulge(const Eigen::Vector3d& x, const ProbeState& probe) const;
  void buildParameterTable();
  void followSweep(UltrasoundSweep* sweep);
  void onDataDeleted(Data* data);
  void resetBulge();
  int legacyParameterCount() const;
  void setLegacyParameters(const std::vector<double>& p);
  void legacyParameters(std::vector<double>& p) const;
  void notifyValues() { notifyListeners(DeformationEvent{this, DeformationEvent::Values}); }
  void notifyStructure() { notifyListeners(DeformationEvent{this, DeformationEvent::Structure}); }

  // Guards the probe pose and position, which const evaluations refresh from the sweep. Every
  // change, made with the lock held alone, counts up m_probeVersion; displacement() on many
  // threads at once reads a copy of the pose kept per thread and takes the (shared) lock only
  // when the version moved, so parallel evaluations do not queue on the lock.
  mutable std::shared_mutex m_probeMutex;
  mutable std::atomic<std::uint64_t> m_probeVersion{0};
  const std::uint64_t m_instance = nextInstance();  // tells the per-thread copies apart
  static std::uint64_t nextInstance();
  mutable Eigen::Vector3d m_probePosition = Eigen::Vector3d::Zero();
  mutable Eigen::Matrix4d m_probeMatrix = Eigen::Matrix4d::Identity();
  double m_minRadius = 10.0;
  double m_maxRadius = 100.0;
  double m_elevationRatio = 1.0;
  double m_nonLinearity = 0.0;
  double m_bulgeAmplitude = 0.0;
  double m_bulgeShape = 0.01;
  double m_bulgeOutOfPlaneFactor = 1.0;
  int m_mode = 0;
  double m_radialAmplitude = 0.0;
  bool m_modifyProbeParameters = false;
  std::shared_ptr<SharedImageSet> m_distanceVolume;
  std::unique_ptr<GlImage> m_placeholder;
  UltrasoundSweep* m_sweep = nullptr;
  std::map<std::string, OptimizerParam> m_parameterTable;
  std::map<std::string, std::pair<int, double*>> m_usedParameters;
};

}  // namespace Velkaron::US
