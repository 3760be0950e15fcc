#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/reg/CostFunction.h"
#include "us/motion/SweepOptimization.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron {
class DataList;
class IntensityMask;
class Optimizer;
class SharedImage;
class SimilarityMeasureWrapper;
namespace GL {
class Framebuffer;
}
}  // namespace Velkaron

namespace Velkaron::US {

class GlSweepReconstruction;
class SweepMotion;
class UltrasoundSweep;

/// The Kronecker product A (x) B, of size (rows A * rows B) x (cols A * cols B), whose block
/// (i, j) is A(i, j) B. Throws std::bad_alloc when the size does not fit.
VELKARON_US_EXPORT Eigen::MatrixXd kroneckerProduct(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);

/// Image-based probe calibration from two or more tracked sweeps of one probe that show the
/// same region.
///
/// For a candidate calibration every compared frame of a sweep is set against the partner
/// sweep(s) resliced on the GPU exactly on that frame's plane and pixel grid, and the
/// similarity measure (SAD, SSD, NCC or LNCC; larger is more similar) of the two images is
/// weighted by the count of pixels both cover. An optimiser varies the calibration of the
/// first sweep (translation, Euler angles, optionally the temporal offset and the image size)
/// and every change is copied to the other sweeps; by default relative to the probe tip, so
/// that sweeps recorded at other depths share one calibration at the tip. The result stays in
/// the calibration of every sweep's current tracking stream; nothing is handed out.
///
/// Mode -2 replaces the similarity by a cost computed from frame poses alone (a first
/// calibration from the way two crossing sweeps were recorded); solvability() and flip()
/// check from the poses whether the calibration is determined at all or only up to a flip.
/// When sweep-motion algorithms are attached (setMotion on the base and secondMotion), the
/// optimiser moves the registration and motion of the sweeps instead of the calibration.
///
/// Every operation that reslices needs a current GL context; compute() makes a local one when
/// the thread has none. Logs in category "UltrasoundCalibration".
class VELKARON_US_EXPORT UltrasoundCalibration : public Algorithm, public CostFunction, public SweepOptimization {
public:
  explicit UltrasoundCalibration(const std::vector<UltrasoundSweep*>& sweeps);
  UltrasoundCalibration(UltrasoundSweep* first, UltrasoundSweep* second);
  ~UltrasoundCalibration() override;

  /// A non-empty, even number of 2D ultrasound sweeps.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Throws std::invalid_argument, changing nothing, for a key whose value does not read as
  /// its type, a similarity mode outside 0..3, or an optimiser tolerance, step or bound that
  /// is not a finite number (bounds may be infinite).
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// Runs the optimiser from the zero vector; the sweeps keep its best vector. Status 0 when
  /// the run ended with a finite cost, 1 when it failed or no cost was finite (the sweeps are
  /// then reset to the reference state of the run).
  void compute() override;
  std::string inputsChanged() const override;
  /// Applies the n parameters and returns the cost (see the class comment); n = 0 evaluates
  /// the current state, still copying the first sweep's calibration to the others.
  double evaluate(int n, const double* x, double* gradient) override;

  int numSweeps() const { return static_cast<int>(sweeps.size()); }
  UltrasoundSweep* sweep(int i) const;
  int frameCount() const { return m_frameCount; }
  int numMotionPars(int which) const;

  void defineOriginalState();
  void resetToOriginalState();

  /// m clamped to the last sweep; anything below -1 is -2.
  void setMode(int m);
  int mode() const { return m_mode; }
  /// Names the calibration a run starts from where it is a step of another calibration ("the
  /// calibration the cone tips gave"), so that its result line says from what it changed.
  void setStartName(std::string name) { m_startName = std::move(name); }
  void setMaxFrames(int maxFrames) { m_maxFrames = maxFrames; }
  int maxFrames() const { return m_maxFrames; }
  void setMinOverlap(int percent) { m_minOverlap = percent; }
  int minOverlap() const { return m_minOverlap; }
  /// 0 "Concatenate", otherwise "Successive Pairs".
  void setMultiMode(int multiMode) { m_multiMode = multiMode; }
  int multiMode() const { return m_multiMode; }
  void setZeroMask(bool zeroMask);
  bool zeroMask() const { return m_zeroMask; }
  void setSimilarityMeasure(int mode, int patchSize);
  SimilarityMeasureWrapper* similarityMeasure() const { return m_similarity.get(); }
  void setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }
  const std::shared_ptr<Optimizer>& optimizer() const { return m_optimizer; }
  std::shared_ptr<Optimizer> createDefaultOptimizer() const;

  /// Copies the calibration of sweeps[index] (at the probe tip when the base's flag is set)
  /// and optionally its image-size ratio and temporal offset to all other sweeps.
  void transferCalibrationToOtherSweeps(int index, bool imageSize, bool temporalOffset);
  /// Reslices the partner of the sweep(s) mode `m` selects at their focus frames without
  /// comparing; the first pooled target, or null.
  SharedImage* previewImage(int m);

  /// Frames rendered before their similarities are computed (and render targets per frame
  /// size) for a frame limit: 20 up to 20, else maxFrames div ceil(maxFrames / 20).
  static int framesPerPass(int maxFrames);
  /// Factor of the cost for an average overlap (fraction) and a minimum overlap in percent:
  /// 1 at or above the minimum, fading smoothly to 0 over min(minimum, 10 %) below it; always
  /// 1 for a minimum below 1 %.
  static double overlapFactor(double averageOverlap, int minOverlap);

  // -- checks on the poses of the first two sweeps ---------------------------------------
  /// Moves the sweeps together so that the centre of the first two lies at the origin and
  /// re-records the reference state.
  void centerSweeps();
  /// 0: the calibration is determined; 1: only up to a flip; 2: not determined.
  int solvability(double threshold, int samples) const;
  /// The flip vector (a, b, c) and the singular values scaled to a largest of at most 1;
  /// a zero vector and no values when fewer than three points were found.
  std::pair<std::vector<double>, std::vector<double>> computeFlipVector(int samples) const;
  /// Reflects the calibration of all sweeps along the flip vector; no change (logged) when the
  /// vector is undefined.
  void flip(int samples);
  /// The calibration reflected along the flip vector (a, b, c): its x axis, y axis and offset
  /// move by lambda (a, b, c), lambda = -2 (x . a) / |a|^2 (or -2 (y . b) / |b|^2 when b is the
  /// longer), and z becomes x cross y; so (x, y, p) = k v turns into -k v. Nothing when a and b
  /// are both zero or the result is not finite.
  static std::optional<Eigen::Matrix4d> flippedCalibration(const Eigen::Matrix4d& calibration,
                                                          const std::vector<double>& flipVector);

  /// Motion of sweeps[1] (not owned).
  SweepMotion* secondMotion = nullptr;
  /// Mean overlap weight per compared frame after the last similarity evaluation (fraction).
  double averageOverlap = 0.0;
  /// compute() reslices by backward compounding instead of orthogonal.
  bool backwardCompounding = false;

private:
  void applyMotionLayout(int n, const double* x);
  void applyCalibrationLayout(int n, const double* x);
  double similarityCost();
  /// Reslices the partner(s) of sweep i at its compared frames and adds the weighted
  /// similarities; false when the evaluation has to end with 0.
  bool evaluateSweep(int i, int perPass, double& weightedSum, double& weightSum, int& frames);
  double geometricCost() const;
  /// Calibration at the probe tip (or the calibration itself without the flag) of sweep i.
  Eigen::Matrix4d tipCalibration(const UltrasoundSweep& s, const Eigen::Matrix4d& calibration) const;
  Eigen::Matrix4d fromTipCalibration(const UltrasoundSweep& s, const Eigen::Matrix4d& tip) const;
  void createSimilarityMeasure();
  /// Framebuffer and reconstruction, made on first need (they need a current context).
  void ensureGlObjects();
  void logError(const std::string& message) const;
  /// Logs the calibration the run ended with, its final cost and how far it moved.
  void logResult(const Eigen::Matrix4d& calibrationBefore, double cost) const;

  std::vector<UltrasoundSweep*> sweeps;
  std::shared_ptr<Optimizer> m_optimizer;
  std::shared_ptr<IntensityMask> m_intensityMask;
  std::unique_ptr<GL::Framebuffer> m_framebuffer;
  std::unique_ptr<GlSweepReconstruction> m_reconstruction;
  std::unique_ptr<SimilarityMeasureWrapper> m_similarity;
  std::unique_ptr<SweepOptimization> m_secondSweepOptimization;
  std::map<std::pair<int, int>, std::vector<std::unique_ptr<SharedImage>>> m_renderTargets;
  int m_mode = -1;
  int m_maxFrames = 0;
  std::string m_startName = "the calibration before the run";
  int m_minOverlap = 0;
  int m_frameCount = 0;
  /// Parameter count of the evaluation under way: with 8 or more the image size may change.
  int m_evaluatedParameters = 0;
  int m_multiMode = 0;
  bool m_zeroMask = true;
  bool m_previewMode = false;
  std::vector<Eigen::Matrix4d> m_initialCalibrations;
  std::vector<Eigen::Vector2d> m_initialSizes;
  std::vector<double> m_initialTemporalOffsets;
};

}  // namespace Velkaron::US
