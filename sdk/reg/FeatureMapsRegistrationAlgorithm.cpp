#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParallelFor.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ClDeformation.h"
#include "sdk/reg/ClFeatureMapsCost.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/PointCorrespondences.h"
#include "sdk/reg/WorstScore.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace Velkaron {

namespace {

constexpr const char* kFeatureMapsLog = "Reg.FeatureMapsRegistration";
// NLopt's L-BFGS (NLOPT_LD_LBFGS): the cost comes with its analytic gradient.
constexpr int kNloptLbfgs = 11;
// How far (mm, degrees) one local run may move each rigid parameter from where it began, over
// all its levels and restarts: each L-BFGS run bounded about its own start let a run from 8 mm
// drift 60 mm away, one reach after another (docs/registration.md).
constexpr double kLocalReach = 10.0;
// The first level of a local run compares the moving map with the fixed map smoothed by a
// Gaussian of this many voxels: descriptors with a reach of a few voxels give a cost whose
// basin is about as wide; smoothed, it reaches over offsets of some voxels more, and the
// second level, on the maps as they are, starts near its bottom. Smoothed further, the first
// level also reaches cheaper places far from the truth: on held-out simulated sweeps 2 voxels
// carried 7 of 40 local runs from 8 mm over 10 mm away, 1 voxel none (docs/registration.md);
// below 1 the first level no longer draws the pose in from 8 mm.
constexpr double kCoarseSigma = 1.0;
// The global search carries this many of its best grid poses (no two of them grid neighbours)
// a short way down the smoothed cost, each in this many evaluations, before it picks those it
// refines fully: a grid point 5 mm and 5 degrees from the truth scores worse than some wrong
// places, the truth's basin draws it in within a few steps. On held-out simulated sweeps this
// found the truth from 20 mm / 15 degrees on 27 of 40 where refining the grid's 4 best poses
// found it on 24, for a fifth more time (docs/registration.md).
constexpr size_t kGlobalDescents = 24;
constexpr int kGlobalDescentEvaluations = 30;
// Ends of those short descents closer than this (mm, degrees, in every parameter) are one
// place: only the lower is refined.
constexpr double kSamePlace = 3.0;
// Step (mm, degrees) of the central differences of the pose in the landmark gradient; the
// pose is exact double arithmetic, so the differences are accurate to far below a micrometre.
constexpr double kPoseStep = 1e-4;
// The cost is minimised; a pose without overlap, or one that scores no number, costs this.
constexpr double kWorstCost = WorstScore::in(ScoreDirection::Minimised);
/// What an evaluation of another cost than the one a run ends on adds to the best it tells.
constexpr double kNotMeasured = std::numeric_limits<double>::infinity();

/// The cost as the optimiser sees it (`evaluate` gives it with its gradient), times a factor.
class FeatureCost : public CostFunction {
public:
  using Evaluation = std::function<double(const Eigen::VectorXd&, Eigen::VectorXd*)>;
  FeatureCost(Evaluation evaluate, double factor) : m_evaluate(std::move(evaluate)), m_factor(factor) {}
  double evaluate(int n, const double* x, double* gradient) override {
    const Eigen::VectorXd p = Eigen::Map<const Eigen::VectorXd>(x, n);
    Eigen::VectorXd g;
    const double value = m_evaluate(p, gradient ? &g : nullptr);
    if (gradient)
      for (int i = 0; i < n; ++i)
        gradient[i] = g[i] * m_factor;
    return value * m_factor;
  }

private:
  Evaluation m_evaluate;
  double m_factor;
};

/// A float map smoothed channel by channel by a Gaussian of `sigma` voxels along each axis,
/// borders replicated (as the cost samples the map).
std::unique_ptr<TypedImage<float>> smoothedMap(const MemImage& map, double sigma) {
  const auto* typed = dynamic_cast<const TypedImage<float>*>(&map);
  if (!typed)
    throw std::invalid_argument("the fixed feature map is no float image");
  auto out = typed->cloneTyped();
  const int radius = static_cast<int>(std::ceil(2.5 * sigma));
  std::vector<float> kernel(static_cast<size_t>(2 * radius + 1));
  double total = 0.0;
  for (int i = -radius; i <= radius; ++i)
    total += std::exp(-0.5 * i * i / (sigma * sigma));
  for (int i = -radius; i <= radius; ++i)
    kernel[static_cast<size_t>(i + radius)] = static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)) / total);
  const Eigen::Vector3i size(map.width(), map.height(), map.slices());
  const long channels = map.channels();
  const std::array<long, 3> stride{channels, channels * size.x(), channels * size.x() * size.y()};
  float* data = out->pointer();
  for (int axis = 0; axis < 3; ++axis) {
    const int length = size[axis];
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    parallelFor(0, size[b], size.prod() > (1 << 16), [&](int j) {
      std::vector<float> line(static_cast<size_t>(length + 2 * radius));
      for (int i = 0; i < size[a]; ++i)
        for (long c = 0; c < channels; ++c) {
          float* first = data + i * stride[a] + j * stride[b] + c;
          // The line with its ends replicated `radius` times: no bounds checks per tap.
          for (int k = -radius; k < length + radius; ++k)
            line[static_cast<size_t>(k + radius)] = first[std::clamp(k, 0, length - 1) * stride[axis]];
          for (int k = 0; k < length; ++k) {
            const float* window = line.data() + k;
            float sum = 0.0f;
            for (size_t o = 0; o < kernel.size(); ++o)
              sum += kernel[o] * window[o];
            first[k * stride[axis]] = sum;
          }
        }
    });
  }
  return out;
}

std::vector<double> gridValues(double range, double step) {
  std::vector<double> values{0.0};
  if (!(step > 0.0) || !(range > 0.0))
    return values;
  for (double v = step; v <= range + 1e-9; v += step) {
    values.push_back(v);
    values.push_back(-v);
  }
  std::sort(values.begin(), values.end());
  return values;
}

/// Whether two parameter vectors' poses differ by at most `mm` in every translation and at
/// most `degrees` in every rotation.
bool withinBox(const Eigen::VectorXd& a, const Eigen::VectorXd& b, double mm, double degrees) {
  const Eigen::VectorXd difference = (a - b).head<6>().cwiseAbs();
  return difference.head<3>().maxCoeff() <= mm && difference.tail<3>().maxCoeff() <= degrees;
}

/// Orders scored poses (global search candidates) lowest cost first.
bool lowerCost(const std::pair<Eigen::VectorXd, double>& a, const std::pair<Eigen::VectorXd, double>& b) {
  return a.second < b.second;
}

/// The first `count` items of `ordered` (best first) of which no two are `alike`: of two alike
/// items the earlier stays.
template <class Item, class Alike>
std::vector<Item> bestDistinct(const std::vector<Item>& ordered, size_t count, Alike alike) {
  std::vector<Item> kept;
  for (const Item& item : ordered) {
    if (kept.size() >= count)
      break;
    if (std::none_of(kept.begin(), kept.end(), [&](const Item& k) { return alike(k, item); }))
      kept.push_back(item);
  }
  return kept;
}

}  // namespace

Eigen::Matrix4d FeatureMapsRegistrationAlgorithm::pixelToWorld(const SharedImageSet& set) {
  return set.matrixToWorld() * set.get()->descriptor().pixelToImageMatrix();
}

FeatureMapsRegistrationAlgorithm::FeatureMapsRegistrationAlgorithm(std::shared_ptr<SharedImageSet> fixedFeatures,
                                                                   std::shared_ptr<SharedImageSet> movingFeatures,
                                                                   std::shared_ptr<SharedImageSet> weights,
                                                                   SharedImageSet& moving)
    : m_fixedFeatures(std::move(fixedFeatures)),
      m_movingFeatures(std::move(movingFeatures)),
      m_weights(std::move(weights)),
      m_moving(moving),
      m_movingRest(moving.matrixToWorld()),
      m_movingFeaturesRest(m_movingFeatures->matrixToWorld()),
      m_current(Eigen::VectorXd::Zero(6)) {
  minimumWeight.signalChanged.connect(this, [this] { dropCosts(); });
}

FeatureMapsRegistrationAlgorithm::~FeatureMapsRegistrationAlgorithm() {
  dropCosts();
  m_deformation.reset();
}

void FeatureMapsRegistrationAlgorithm::dropCosts() {
  m_cost.reset();
  m_coarseCost.reset();
}

int FeatureMapsRegistrationAlgorithm::parameterCount() const {
  return 6 + (m_deformation ? static_cast<int>(m_deformation->parameters().size()) : 0);
}

void FeatureMapsRegistrationAlgorithm::setDeformation(std::unique_ptr<ClDeformation> deformation) {
  dropCosts();
  m_deformation = std::move(deformation);
  Eigen::VectorXd current = Eigen::VectorXd::Zero(parameterCount());
  current.head<6>() = m_current.head<6>();
  if (m_deformation)
    m_deformation->getParameters(current.data() + 6);
  m_current = current;
}

std::vector<float> FeatureMapsRegistrationAlgorithm::voxelWeights() const {
  if (!m_weights || !m_weights->mem())
    return {};
  const auto* typed = dynamic_cast<const TypedImage<float>*>(m_weights->mem());
  const size_t voxels = m_movingFeatures->mem()->descriptor().pixelCount();
  if (!typed || typed->valueCount() != voxels)
    throw std::invalid_argument("the weights are no float volume of the moving feature map's grid");
  std::vector<float> weights(typed->pointer(), typed->pointer() + voxels);
  const float floor = static_cast<float>(minimumWeight.value());
  for (float& w : weights)
    w = w > 0.0f ? std::max(w, floor) : 0.0f;
  return weights;
}

ClFeatureMapsCost& FeatureMapsRegistrationAlgorithm::cost(Level level) {
  std::unique_ptr<ClFeatureMapsCost>& made = level == Level::Coarse ? m_coarseCost : m_cost;
  if (!made) {
    std::unique_ptr<TypedImage<float>> smoothed;
    if (level == Level::Coarse)
      smoothed = smoothedMap(*m_fixedFeatures->mem(), kCoarseSigma);
    made = std::make_unique<ClFeatureMapsCost>(smoothed ? *smoothed : *m_fixedFeatures->mem(),
                                               pixelToWorld(*m_fixedFeatures), *m_movingFeatures->mem(),
                                               m_movingFeaturesRest * m_movingFeatures->get()->descriptor().pixelToImageMatrix(),
                                               voxelWeights(), m_deformation.get());
  }
  return *made;
}

double FeatureMapsRegistrationAlgorithm::evaluate(const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient,
                                                  int stride) {
  return evaluate(Level::Fine, parameters, gradient, stride);
}

double FeatureMapsRegistrationAlgorithm::evaluate(Level level, const Eigen::VectorXd& parameters,
                                                  Eigen::VectorXd* gradient, int stride) {
  const double value = penalise(parameters, cost(level).evaluate(parameters, gradient, stride), gradient);
  // Only the cost a run ends on (the maps as they are, every voxel) is the best its line tells,
  // as the report tells it: the smoothed map and a sparser sampling score lower.
  tally(1, level == Level::Fine && stride == 1 ? value : kNotMeasured);
  return value;
}

namespace {

/// A local run or global search stopped by its progress task's cancel; not a runtime_error,
/// so that no L-BFGS run takes it for a line search that gave up.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace

void FeatureMapsRegistrationAlgorithm::startTally(const std::string& description) {
  m_tally.task.reset();
  m_tally.open = true;
  m_tally.evaluations = 0;
  m_tally.best = std::numeric_limits<double>::infinity();
  m_tally.description = description;
  m_tally.start = m_tally.shown = std::chrono::steady_clock::now();
  if (m_progress)
    m_tally.task = m_progress->addTask(0, description);
}

void FeatureMapsRegistrationAlgorithm::tally(int evaluations, double best) {
  // A caller's evaluation between runs (the cost before and after, for its report) is none of
  // the run's: the count stays the one its progress line ended with.
  if (!m_tally.open)
    return;
  const bool first = m_tally.evaluations == 0;
  m_tally.evaluations += evaluations;
  m_tally.best = std::min(m_tally.best, best);
  if (!m_tally.task)
    return;
  if (m_tally.task->wasCanceled())
    throw Cancelled();
  // A few updates a second, as the optimisers show theirs.
  const auto now = std::chrono::steady_clock::now();
  if (!first && now - m_tally.shown < std::chrono::milliseconds(200))
    return;
  showTally();
}

void FeatureMapsRegistrationAlgorithm::endTally() {
  m_tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tally.start).count();
  m_tally.open = false;
  if (m_tally.task)
    showTally();  // the task ends with the search's figures, not those of its last report
  m_tally.task.reset();
}

void FeatureMapsRegistrationAlgorithm::showTally() {
  const auto now = std::chrono::steady_clock::now();
  m_tally.shown = now;
  const double seconds = m_tally.open ? std::chrono::duration<double>(now - m_tally.start).count() : m_tally.seconds;
  m_tally.task->setProgress(m_tally.evaluations);
  m_tally.task->setDescription(Optimizer::progressLine(m_tally.description, m_tally.evaluations, m_tally.best, seconds));
}

void FeatureMapsRegistrationAlgorithm::setPointCorrespondencesPenalty(const PointCorrespondences* correspondences,
                                                                      double range, double weight) {
  // The pairs are not owned: only the attached penalty module vouches for their lifetime.
  if (correspondences && !penalty())
    throw std::logic_error("a point-correspondence penalty needs the penalty module that holds the pairs attached");
  m_landmarks = correspondences;
  m_landmarkOwner = correspondences ? penalty() : nullptr;
  m_landmarkRange = range;
  m_landmarkWeight = weight;
}

void FeatureMapsRegistrationAlgorithm::penaltyChanged() {
  if (penalty() != m_landmarkOwner) {
    m_landmarks = nullptr;
    m_landmarkOwner = nullptr;
  }
}

Eigen::Matrix4d FeatureMapsRegistrationAlgorithm::changeFromCurrent(const Eigen::VectorXd& parameters) {
  ClFeatureMapsCost& c = cost();
  return c.movingPose(parameters) * c.movingPose(m_current).inverse();
}

double FeatureMapsRegistrationAlgorithm::landmarkDistance(const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient) {
  if (gradient)
    *gradient = Eigen::VectorXd::Zero(parameters.size());
  std::vector<Eigen::Vector3d> moving, fixed;
  if (m_landmarks)
    m_landmarks->selectedPairs(moving, fixed);
  if (moving.empty())
    return 0.0;
  // The moving landmarks lie where the current pose put them (they follow the moving data).
  const Eigen::Matrix4d change = changeFromCurrent(parameters);
  std::vector<Eigen::Vector3d> differences;
  double sum = 0.0;
  for (size_t i = 0; i < moving.size(); ++i) {
    differences.push_back((change * moving[i].homogeneous()).head<3>() - fixed[i]);
    sum += differences.back().squaredNorm();
  }
  const double distance = std::sqrt(sum / double(moving.size()));
  if (!gradient || !(distance > 0.0))
    return distance;
  for (int k = 0; k < 6; ++k) {
    Eigen::VectorXd plus = parameters, minus = parameters;
    plus[k] += kPoseStep;
    minus[k] -= kPoseStep;
    const Eigen::Matrix4d derivative = (changeFromCurrent(plus) - changeFromCurrent(minus)) / (2.0 * kPoseStep);
    double slope = 0.0;
    for (size_t i = 0; i < moving.size(); ++i)
      slope += differences[i].dot((derivative * moving[i].homogeneous()).head<3>());
    (*gradient)[k] = slope / (double(moving.size()) * distance);
  }
  return distance;
}

double FeatureMapsRegistrationAlgorithm::penalise(const Eigen::VectorXd& parameters, double value,
                                                  Eigen::VectorXd* gradient) {
  if (!m_landmarks || value >= kWorstCost)
    return value;
  Eigen::VectorXd slope;
  const double distance = landmarkDistance(parameters, gradient ? &slope : nullptr);
  const double factor = ErrorFunction::errorsToMultPenalty({distance}, {m_landmarkRange});
  // The landmark term's factor, raised to its weight, applies by the rule of every penalty:
  // the cost (a sum of squares, minimised) is divided by it.
  const double penalised =
      ErrorFunction::applyFactor(value, std::pow(factor, m_landmarkWeight), ScoreDirection::Minimised);
  if (gradient) {
    if (!(factor > 0.0)) {
      gradient->setZero();
    } else if (factor < 1.0) {
      // factor = range / distance here: cost * (distance / range)^weight.
      const double ratio = 1.0 / factor;
      *gradient = *gradient * std::pow(ratio, m_landmarkWeight) +
                  slope * (value * m_landmarkWeight * std::pow(ratio, m_landmarkWeight - 1.0) / m_landmarkRange);
    }
  }
  return penalised;
}

Eigen::VectorXd FeatureMapsRegistrationAlgorithm::optimizeLocally(const Eigen::VectorXd& start, double* value) {
  // Coarse to fine: the smoothed fixed map draws the pose into the basin of the truth from
  // further away, the maps as they are place it there. The smoothed cost's minimum lies near
  // the sharp one's, not on it: where a run on the maps as they are, from the start itself,
  // ends lower, its result stands.
  double direct = 0.0, refined = 0.0;
  const Eigen::VectorXd fromStart = optimizeAt(Level::Fine, start, start, &direct);
  const Eigen::VectorXd fromCoarse =
      optimizeAt(Level::Fine, optimizeAt(Level::Coarse, start, start, nullptr), start, &refined);
  if (value)
    *value = std::min(direct, refined);
  return refined <= direct ? fromCoarse : fromStart;
}

Eigen::VectorXd FeatureMapsRegistrationAlgorithm::optimizeAt(Level level, const Eigen::VectorXd& start,
                                                             const Eigen::VectorXd& centre, double* value) {
  // L-BFGS stalls now and then on the float noise of the cost (a line search that gives up,
  // a step below the tolerance far from the optimum); a fresh start from where it stopped
  // goes on until a run gains less than a percent.
  double best = 0.0;
  Eigen::VectorXd x = runLbfgs(level, start, centre, &best, maxEvaluations.value());
  for (int restart = 0; restart < 4; ++restart) {
    double next = 0.0;
    Eigen::VectorXd y = runLbfgs(level, x, centre, &next, maxEvaluations.value());
    if (!(next < best))
      break;
    const bool small = best - next < 0.01 * best;
    x = y;
    best = next;
    if (small)
      break;
  }
  if (value)
    *value = best;
  return x;
}

Eigen::VectorXd FeatureMapsRegistrationAlgorithm::runLbfgs(Level level, const Eigen::VectorXd& start,
                                                           const Eigen::VectorXd& centre, double* value,
                                                           int evaluations, int stride) {
  // The cost is divided by its value at the start, so that the line search meets values and
  // slopes of order one whatever the feature scale; bounds about `centre` keep its steps in
  // the basin around where the local run began.
  const double scale = evaluate(level, start, nullptr, stride);
  if (!(scale > 0.0) || scale >= kWorstCost) {
    if (value)
      *value = scale;
    return start;
  }
  FeatureCost function(
      [this, level, stride](const Eigen::VectorXd& p, Eigen::VectorXd* g) { return evaluate(level, p, g, stride); },
      1.0 / scale);
  OptimizerNL optimizer(static_cast<int>(start.size()), kNloptLbfgs, &function);
  optimizer.setTolerance(1e-3);
  optimizer.setMaxEval(evaluations);
  std::vector<double> lower(centre.data(), centre.data() + centre.size());
  std::vector<double> upper = lower;
  for (size_t i = 0; i < lower.size(); ++i) {
    lower[i] -= kLocalReach;
    upper[i] += kLocalReach;
  }
  if (m_deformation) {
    const auto parameters = m_deformation->parameters();
    for (size_t i = 0; i < parameters.size(); ++i) {
      lower[6 + i] = parameters[i].first;
      upper[6 + i] = parameters[i].second;
    }
  }
  optimizer.setBounds(lower, upper);
  std::vector<double> x(start.data(), start.data() + start.size());
  double best = 0.0;
  try {
    best = optimizer.optimize(x);
  } catch (const std::runtime_error&) {
    // The line search gave up (float noise in the cost near the optimum): the best point
    // evaluated stands.
    if (optimizer.numberOfEvaluations() == 0)
      throw;
    x = optimizer.bestVector();
    best = optimizer.bestValue();
  }
  if (value)
    *value = best * scale;
  return Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
}

void FeatureMapsRegistrationAlgorithm::compute() {
  startTally("Refining the pose by feature maps");
  try {
    // Without a moving voxel to weigh there is nothing to register, and maps that are not
    // numbers score nothing: neither gives a result.
    const double start = evaluate(m_current, nullptr);
    if (!std::isfinite(start))
      throw std::runtime_error("the feature maps are not finite numbers");
    if (start >= kWorstCost)
      throw std::runtime_error("no moving voxel with a weight lies on the fixed map (too thin or empty a volume?)");
    double value = 0.0;
    const Eigen::VectorXd result = optimizeLocally(m_current, &value);
    applyRegistration(result);
    Log::info(kFeatureMapsLog, fmt::format("Local registration: cost {:g}", value));
    setStatus(Success);
  } catch (const std::exception& e) {
    Log::error(kFeatureMapsLog, std::string("Local registration failed: ") + e.what());
    setStatus(Error);
  }
  endTally();
}

std::vector<Eigen::VectorXd> FeatureMapsRegistrationAlgorithm::gridPoses() const {
  const std::vector<double> angles = gridValues(globalRotationRange, globalRotationStep);
  const std::vector<double> shifts = gridValues(globalTranslationRange, globalTranslationStep);
  std::vector<Eigen::VectorXd> poses;
  for (double rx : angles)
    for (double ry : angles)
      for (double rz : angles)
        for (double tx : shifts)
          for (double ty : shifts)
            for (double tz : shifts) {
              Eigen::VectorXd p = m_current;
              p.head<6>() += (Eigen::VectorXd(6) << tx, ty, tz, rx, ry, rz).finished();
              poses.push_back(p);
            }
  return poses;
}

std::vector<Eigen::VectorXd> FeatureMapsRegistrationAlgorithm::globalStarts(const std::vector<Eigen::VectorXd>& poses,
                                                                           const std::vector<double>& scores) {
  std::vector<size_t> order(poses.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
  order.erase(std::find_if(order.begin(), order.end(),
                           [&](size_t i) { return scores[i] >= kWorstCost; }),
              order.end());
  // The best grid poses of which no two are neighbours: the neighbours of a good pose score
  // well too, and would all descend into the same basin.
  const double mm = globalTranslationStep + 1e-6, degrees = globalRotationStep + 1e-6;
  const std::vector<size_t> picked = bestDistinct(
      order, kGlobalDescents, [&](size_t a, size_t b) { return withinBox(poses[a], poses[b], mm, degrees); });
  // Each a short way down the smoothed cost, on the voxels the grid was scored on.
  std::vector<Candidate> descended;
  for (size_t q : picked) {
    double value = 0.0;
    Eigen::VectorXd end =
        runLbfgs(Level::Coarse, poses[q], poses[q], &value, kGlobalDescentEvaluations, globalStride.value());
    descended.emplace_back(std::move(end), WorstScore::finiteOrWorst(value, ScoreDirection::Minimised));
  }
  std::stable_sort(descended.begin(), descended.end(), lowerCost);
  std::vector<Eigen::VectorXd> ends;
  for (Candidate& d : descended)
    ends.push_back(std::move(d.first));
  return bestDistinct(ends, static_cast<size_t>(std::max(globalCandidates.value(), 0)),
                      [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
                        return withinBox(a, b, kSamePlace, kSamePlace);
                      });
}

std::vector<FeatureMapsRegistrationAlgorithm::Candidate> FeatureMapsRegistrationAlgorithm::globalSearch() {
  std::vector<Candidate> candidates;
  startTally("Searching the poses by feature maps");
  try {
    const std::vector<Eigen::VectorXd> poses = gridPoses();
    // Scored against the smoothed fixed map: a grid point up to half a step from the truth
    // lies on the rim of the sharp cost's basin, where wrong places cost as much.
    std::vector<double> scores = cost(Level::Coarse).evaluate(poses, globalStride.value(), nullptr);
    // A pose that scores no number is no candidate (and would break the ordering).
    for (size_t i = 0; i < poses.size(); ++i)
      scores[i] = WorstScore::finiteOrWorst(penalise(poses[i], scores[i], nullptr), ScoreDirection::Minimised);
    tally(static_cast<int>(poses.size()), kNotMeasured);  // on the smoothed map, every second voxel
    for (const Eigen::VectorXd& start : globalStarts(poses, scores)) {
      double value = 0.0;
      Eigen::VectorXd refined = optimizeLocally(start, &value);
      candidates.emplace_back(refined, value);
    }
    std::sort(candidates.begin(), candidates.end(), lowerCost);
    Log::info(kFeatureMapsLog, fmt::format("Global search: {} poses scored, {} candidates", poses.size(), candidates.size()));
  } catch (const std::exception& e) {
    Log::error(kFeatureMapsLog, std::string("Global search failed: ") + e.what());
    candidates.clear();
  }
  endTally();
  return candidates;
}

void FeatureMapsRegistrationAlgorithm::applyRegistration(const Eigen::VectorXd& parameters) {
  if (parameters.size() != parameterCount())
    throw std::invalid_argument(fmt::format("{} parameters where {} are needed", parameters.size(), parameterCount()));
  ClFeatureMapsCost& c = cost();
  // The pose change in the world, the same for the data and its feature map.
  const Eigen::Matrix4d change = c.movingPose(parameters) * c.movingPose(Eigen::VectorXd::Zero(parameters.size())).inverse();
  m_moving.setMatrixToWorld(change * m_movingRest);
  m_movingFeatures->setMatrixToWorld(change * m_movingFeaturesRest);
  if (m_deformation && parameters.size() > 6)
    m_deformation->setParameters(parameters.data() + 6);
  m_current = parameters;
}

}  // namespace Velkaron
