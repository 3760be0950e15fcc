#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron {

class ClDeformation;
class ClFeatureMapsCost;
class PointCorrespondences;
class ProgressTask;
class SharedImageSet;

/// Rigid registration of two learned feature maps (DescriptorsRegistrationAlgorithm makes
/// them): the moving data's pose is changed so that its feature map matches the fixed one,
/// by the weighted mean squared feature distance on OpenCL (ClFeatureMapsCost, analytic
/// gradients; lower is better).
///
/// Parameters of a registration: (tx, ty, tz) mm and (rx, ry, rz) degrees about the moving
/// map's centre, relative to the moving data's pose when the algorithm was made (Pose
/// convention), followed by the parameters of a hosted ClDeformation when one is set.
///
/// - compute(): local optimisation from the current pose by NLopt's gradient method (L-BFGS),
///   coarse to fine (first against the fixed map smoothed by a Gaussian of 1 voxel, which
///   widens the basin of the truth, then against the map as it is; a run against the map as
///   it is from the start itself stands where it ends lower; every run stays within 10 mm and
///   10 degrees of the start in each rigid parameter), then applyRegistration of the result.
///   Status 1, nothing moved, when the cost cannot be evaluated or no weighted moving voxel is
///   there to score.
/// - globalSearch(): every rotation of a grid of "globalRotationRange" (+-, degrees, step
///   "globalRotationStep") and every translation of a grid of "globalTranslationRange" (+-,
///   mm, step "globalTranslationStep") about the current pose is scored on every
///   "globalStride"-th voxel against the smoothed fixed map (a grid point half a step from the
///   truth scores as the truth's neighbourhood, not as the rim of a narrow basin). The 24 best
///   poses of which no two are grid neighbours each go a short way down the smoothed cost (30
///   evaluations on the same voxels); of where they end, the best "globalCandidates" that lie
///   more than 3 mm or 3 degrees apart are optimised locally and returned, lowest cost first.
///   Nothing moves; an evaluation failure gives an empty list.
///
/// The point-correspondence penalty: landmark pairs (first set on the moving data, second on
/// the fixed) make every pose whose landmarks lie further apart than a range cost more, as the
/// penalty of any registration does (ErrorFunction::errorsToMultPenalty): with e the root mean
/// square distance of the selected pairs at that pose, r the range and k the weight,
///   penalised cost = cost / factor^k,  factor = 1 while e <= r, else r / e,
/// with its gradient, in the local runs and in the global search alike. The pairs belong to
/// the penalty module attached through PenaltyConsumer::setPenalty; when that module leaves
/// or is destroyed, the landmark term goes with it.
class VELKARON_REG_EXPORT FeatureMapsRegistrationAlgorithm : public Algorithm, public PenaltyConsumer {
public:
  using Candidate = std::pair<Eigen::VectorXd, double>;

  /// `fixedFeatures` and `movingFeatures`: one float volume each, of the same channel count,
  /// placed in the world like the volumes they were made from. `weights`: null, or one value
  /// per moving feature voxel (a float volume of the moving map's grid). `moving`: the data
  /// whose pose the registration changes (not owned, outlives the algorithm).
  FeatureMapsRegistrationAlgorithm(std::shared_ptr<SharedImageSet> fixedFeatures,
                                   std::shared_ptr<SharedImageSet> movingFeatures,
                                   std::shared_ptr<SharedImageSet> weights, SharedImageSet& moving);
  ~FeatureMapsRegistrationAlgorithm() override;

  void compute() override;

  std::vector<Candidate> globalSearch();
  /// Moves the moving data (and its feature map) to the pose of `parameters` and hands the
  /// deformation its parameters.
  void applyRegistration(const Eigen::VectorXd& parameters);
  /// The parameters of the current pose (zeros at the start, deformation parameters as set).
  const Eigen::VectorXd& currentParameters() const { return m_current; }
  int parameterCount() const;

  /// Cost (and gradient) of a parameter vector on every `stride`-th voxel, with the
  /// point-correspondence penalty when one is set.
  double evaluate(const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient, int stride = 1);

  /// Sets the point-correspondence penalty: the selected pairs of `correspondences` against
  /// `range` (mm) with exponent `weight` (see above). The correspondences must belong to the
  /// penalty attached now (setPenalty; they are not owned) and are dropped when it leaves;
  /// without an attached penalty the call throws std::logic_error. Null: no landmark term.
  void setPointCorrespondencesPenalty(const PointCorrespondences* correspondences, double range, double weight);
  const PointCorrespondences* pointCorrespondencesPenalty() const { return m_landmarks; }
  /// The root mean square distance (mm) of the selected landmark pairs with the moving ones
  /// at the pose of `parameters`, and its gradient; 0 without pairs.
  double landmarkDistance(const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient);

  /// Hands over a deformation of the fixed data optimised with the pose (null: none).
  void setDeformation(std::unique_ptr<ClDeformation> deformation);
  ClDeformation* deformation() const { return m_deformation.get(); }

  /// Pixel coordinates of a set's current image to world millimetres.
  static Eigen::Matrix4d pixelToWorld(const SharedImageSet& set);

  /// The cost evaluations of the last local run or global search (a pose of the global grid
  /// counts as one), shown while it runs on one progress line with the best so far of the cost
  /// the run ends on (the maps as they are: what a report tells); the line ends with this
  /// count, and evaluations asked for after the run do not change it.
  int evaluations() const { return m_tally.evaluations; }
  /// The time the last local run or global search took, in seconds, as its line ends with it.
  double searchSeconds() const { return m_tally.seconds; }

  const SharedImageSet& fixedFeatures() const { return *m_fixedFeatures; }
  const SharedImageSet& movingFeatures() const { return *m_movingFeatures; }

  /// The smallest weight a weighted voxel counts with (weights below are raised to it, zero
  /// weights stay zero), so that a learned weighting never silences tissue completely.
  Parameter<double> minimumWeight{"minimumWeight", 0.0, this};
  Parameter<int> maxEvaluations{"maxEvaluations", 100, this};
  Parameter<double> globalRotationRange{"globalRotationRange", 20.0, this};
  Parameter<double> globalRotationStep{"globalRotationStep", 10.0, this};
  Parameter<double> globalTranslationRange{"globalTranslationRange", 20.0, this};
  Parameter<double> globalTranslationStep{"globalTranslationStep", 10.0, this};
  Parameter<int> globalCandidates{"globalCandidates", 4, this};
  Parameter<int> globalStride{"globalStride", 2, this};

protected:
  void penaltyChanged() override;

private:
  /// The levels of a local run: against the smoothed fixed map, then the map as it is.
  enum class Level { Coarse, Fine };
  ClFeatureMapsCost& cost(Level level = Level::Fine);
  double evaluate(Level level, const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient, int stride = 1);
  void dropCosts();
  /// The penalised cost of a pose (see the class comment) from its feature cost and gradient.
  double penalise(const Eigen::VectorXd& parameters, double cost, Eigen::VectorXd* gradient);
  /// The world change that takes the moving data from the current pose to that of `parameters`.
  Eigen::Matrix4d changeFromCurrent(const Eigen::VectorXd& parameters);
  std::vector<float> voxelWeights() const;
  Eigen::VectorXd optimizeLocally(const Eigen::VectorXd& start, double* value);
  /// L-BFGS runs from `start`, restarted while they gain, bounded about `centre` (see runLbfgs).
  Eigen::VectorXd optimizeAt(Level level, const Eigen::VectorXd& start, const Eigen::VectorXd& centre, double* value);
  /// One L-BFGS run of at most `evaluations` cost evaluations on every `stride`-th voxel, each
  /// rigid parameter bounded to the local reach about `centre` (where the local run began).
  Eigen::VectorXd runLbfgs(Level level, const Eigen::VectorXd& start, const Eigen::VectorXd& centre, double* value,
                           int evaluations, int stride = 1);
  /// The poses of the global search's grid about the current pose.
  std::vector<Eigen::VectorXd> gridPoses() const;
  /// The global search's starts for full local runs: the best distinct grid poses, each a short
  /// way down the smoothed cost, and of those the best distinct ones.
  std::vector<Eigen::VectorXd> globalStarts(const std::vector<Eigen::VectorXd>& poses, const std::vector<double>& scores);
  /// Starts counting the evaluations of a local run or global search under `description`.
  void startTally(const std::string& description);
  /// Counts `evaluations` that scored at best `best` (infinite: of another cost than the run
  /// ends on), shows them, and stops the run (an exception the run reports) when its task was
  /// cancelled.
  void tally(int evaluations, double best);
  /// Ends the run's task with its figures.
  void endTally();
  void showTally();

  /// The evaluations of the run in progress and its progress task.
  struct Tally {
    bool open = false;  // between startTally and endTally
    int evaluations = 0;
    double best = 0.0;  ///< of the cost the run ends on (the maps as they are, every voxel)
    double seconds = 0.0;  ///< the time the ended run took
    std::string description;
    std::unique_ptr<ProgressTask> task;
    std::chrono::steady_clock::time_point start, shown;
  };

  std::shared_ptr<SharedImageSet> m_fixedFeatures;
  std::shared_ptr<SharedImageSet> m_movingFeatures;
  std::shared_ptr<SharedImageSet> m_weights;
  SharedImageSet& m_moving;
  Eigen::Matrix4d m_movingRest;
  Eigen::Matrix4d m_movingFeaturesRest;
  Eigen::VectorXd m_current;
  std::unique_ptr<ClDeformation> m_deformation;
  std::unique_ptr<ClFeatureMapsCost> m_cost;
  std::unique_ptr<ClFeatureMapsCost> m_coarseCost;
  const PointCorrespondences* m_landmarks = nullptr;
  const ErrorFunction* m_landmarkOwner = nullptr;
  double m_landmarkRange = 10.0;
  double m_landmarkWeight = 1.0;
  Tally m_tally;
};

}  // namespace Velkaron
