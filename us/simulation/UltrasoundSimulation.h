#pragma once

#include "sdk/core/Slice.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class SharedImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class GlUltrasoundSimulation;
class SyntheticUltrasoundSweepAlgorithm;
class UltrasoundSweep;

/// Simulated ultrasound from a CT or MR volume ("Ultrasound;Advanced;Ultrasound Simulation",
/// GlUltrasoundSimulation in simulation mode). With a tracked sweep it simulates the sweep's
/// focus frame, and computeSweep() every frame into a new sweep. Without a sweep it simulates a
/// free square slice that follows the workstation's view (setSlice), and computeSweep() builds a
/// synthetic sweep along splines first (its own SyntheticUltrasoundSweepAlgorithm).
///
/// Keys: "attenuation" (0.1), "gain" (0.5), "noiseStrength" (0.2), "noiseSize" (0.5),
/// "maskSuppressionFactor" (0.8, written only with a mask set), "simulateSweep" (0; 1 makes
/// compute() run computeSweep() and takeOutput() hand out the simulated sweep, as the panel's
/// "Simulate Sweep" does), and the synthetic sweep algorithm's block
/// "SyntheticUltrasoundSweepAlgorithm" when there is one.
///
/// Status: 0 success; 1 when nothing was rendered (the simulation failed, its log line says
/// why) or computeSweep() failed; takeOutput() hands over nothing then.
class VELKARON_US_EXPORT UltrasoundSimulation : public Algorithm {
public:
  /// One volume, or a volume and an ultrasound sweep. Creates the algorithm without a mask set.
  static bool createCompatible(const DataList& data, Algorithm** out);

  UltrasoundSimulation(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* mask);
  ~UltrasoundSimulation() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// "maskSuppressionFactor", written only with a mask, and the keys of the synthetic sweep's
  /// block.
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  /// A copy of the simulated image in a new image set, or the simulated sweep with
  /// "simulateSweep"; nothing when there is none.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  void setParameters(float attenuation, float gain, float noiseStrength, float noiseSize, float maskSuppressionFactor,
                     int gradientHalfKernel);
  void parameters(float& attenuation, float& gain, float& noiseStrength, float& noiseSize) const;
  /// Ignored with a sweep; else the slice to simulate: pose V · S, both half-sizes the
  /// slice's half-height (the simulated frame is square).
  void setSlice(const Slice& slice);
  /// Whether the next compute() would simulate another plane than the last one.
  bool sliceChanged() const;
  /// Every frame of the sweep simulated into a new sweep (owned by the caller; null on
  /// failure). With a synthetic sweep algorithm the sweep is built from its splines first.
  std::unique_ptr<UltrasoundSweep> computeSweep();

  SyntheticUltrasoundSweepAlgorithm* syntheticSweepAlgorithm() const { return m_syntheticAlgorithm.get(); }
  UltrasoundSweep* sweep() const { return m_sweep; }
  SharedImage* result() const { return m_result; }
  GlUltrasoundSimulation& simulation() const { return *m_simulation; }
  SharedImageSet* maskSet() const { return m_mask; }

private:
  void applyConstructionSettings();
  /// Writes "maskSuppressionFactor" with its declaration.
  void writeMaskSuppression(Properties& p) const;
  Eigen::Matrix4d nextPose() const;

  SharedImageSet* m_volume;
  UltrasoundSweep* m_sweep;
  SharedImageSet* m_mask;
  SharedImage* m_result = nullptr;
  Slice m_currentSlice{Eigen::Matrix4d::Identity(), 0, 0};
  Slice m_lastSlice{Eigen::Matrix4d::Identity(), 0, 0};
  float m_attenuation = 0.1f;
  float m_gain = 0.5f;
  float m_noiseStrength = 0.2f;
  float m_noiseSize = 0.5f;
  float m_maskSuppressionFactor = 0.8f;
  int m_gradientHalfKernel = 5;
  bool m_simulateSweep = false;
  std::unique_ptr<UltrasoundSweep> m_simulatedSweep;  // the last whole-sweep compute()
  std::unique_ptr<GlUltrasoundSimulation> m_simulation;
  std::unique_ptr<UltrasoundSweep> m_singleFrameSweep;
  std::unique_ptr<SyntheticUltrasoundSweepAlgorithm> m_syntheticAlgorithm;
  std::unique_ptr<UltrasoundSweep> m_syntheticSweep;
};

}  // namespace Velkaron::US
