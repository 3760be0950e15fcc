/*
 * Registers an ultrasound sweep or 3D ultrasound volume to a fixed volume by comparing feature
 * maps from learned models. compute() first refuses unfit input; prepare() then masks the sweep,
 * infers weights, compounds both and builds the host registration with its feature maps. A local
 * or global search follows, and its pose stands only if its cost is no worse than the start's. For
 * a sweep, the moving volume is a compounded one owned here, to which the host registration and
 * the pose link refer, so it is replaced only through compoundSweeps(), which renews them. Pose
 * changes travel between the sweep and its compounded data through the link.
 */
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PoseSnapshot.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "sdk/reg/LinkPose.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/RegistrationResults.h"
#include "sdk/reg/WorstScore.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/registration/ClProbeDeformation.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundBox.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace Velkaron::US {

namespace {

/// Logs the elapsed time of a step at level 1 and restarts.
class StepTimer {
public:
  // Measures from construction or from the previous lap, on a clock that changes of the system
  // time do not affect.
  void lap(const std::string& message) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - m_start).count();
    Log::log(Log::Debug, UltrasoundDISARegistrationAlgorithm::logCategory, fmt::format("{}{:.1f} ms", message, ms));
    // The reading taken at the top is kept as the new start, so the time spent on logging counts
    // towards the next step and no time is lost between laps.
    m_start = now;
  }

private:
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace

std::unique_ptr<SharedImageSet> UltrasoundDISARegistrationAlgorithm::compoundAtSpacing(UltrasoundSweep& sweep,
                                                                                     double spacing) {
  GlSweepCompounding compounding(sweep);
  compounding.spacing = spacing;
  // The volume's box is laid out in world coordinates, so its grid depends on the sweep's pose at
  // this moment; setRegistration() compounds again for that reason.
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.compute();
  // The list owns what the compounding made. The first image set is taken out and passes to the
  // caller, the rest is destroyed with the list, and null tells the caller that no image came out.
  OwningDataList output = compounding.takeOutput();
  for (size_t i = 0; i < output.size(); ++i)
    if (dynamic_cast<SharedImageSet*>(output[i]))
      return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(output.take(i).release()));
  return nullptr;
}

// Accepts exactly two data: a sweep with one volume, or two volumes of which at least one is
// ultrasound. A null out only asks whether the data fit; otherwise the caller receives a newly
// allocated algorithm.
bool UltrasoundDISARegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 2)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound));
  if (sweep) {
    const std::vector<SharedImageSet*> volumes = data.getImages(Data::Kind::Volume);
    if (volumes.size() != 1)
      return false;
    if (out)
      *out = new UltrasoundDISARegistrationAlgorithm(*sweep, *volumes.front(), nullptr);
    return true;
  }
  auto* first = dynamic_cast<SharedImageSet*>(data[0]);
  auto* second = dynamic_cast<SharedImageSet*>(data[1]);
  if (!first || !second || first->kind() != Data::Kind::Volume || second->kind() != Data::Kind::Volume)
    return false;
  // The ultrasound volume has to come first, as the one that moves. If the first is something else
  // the two are swapped; if both are ultrasound, the order in the data decides.
  if (first->modality() != Data::Modality::Ultrasound) {
    if (second->modality() != Data::Modality::Ultrasound)
      return false;
    std::swap(first, second);
  }
  if (out)
    *out = new UltrasoundDISARegistrationAlgorithm(*first, *second, nullptr);
  return true;
}

UltrasoundDISARegistrationAlgorithm::UltrasoundDISARegistrationAlgorithm(UltrasoundSweep& sweep, SharedImageSet& fixed,
                                                                         SharedImageSet* weights)
    : UltrasoundDISARegistrationAlgorithm(&sweep, nullptr, fixed, weights) {}

UltrasoundDISARegistrationAlgorithm::UltrasoundDISARegistrationAlgorithm(SharedImageSet& ultrasoundVolume,
                                                                         SharedImageSet& fixed, SharedImageSet* weights)
    : UltrasoundDISARegistrationAlgorithm(nullptr, &ultrasoundVolume, fixed, weights) {}

// The two public constructors pass either a sweep or an ultrasound volume, with null for the
// other. With a sweep, m_moving stays null until compoundSweeps() fills it. m_givenWeights keeps
// the caller's weights, so that dropCompoundedWeights() can go back to them after m_weights has
// pointed at compounded ones.
UltrasoundDISARegistrationAlgorithm::UltrasoundDISARegistrationAlgorithm(UltrasoundSweep* sweep,
                                                                         SharedImageSet* ultrasoundVolume,
                                                                         SharedImageSet& fixed, SharedImageSet* weights)
    : m_fixed(fixed), m_sweep(sweep), m_moving(ultrasoundVolume), m_givenWeights(weights), m_weights(weights) {
  setUpParameters();
}

// Users go before what they use: the pose link and the host registration refer to the compounded
// volumes, and the registration's feature maps use the point correspondences as a penalty.
UltrasoundDISARegistrationAlgorithm::~UltrasoundDISARegistrationAlgorithm() {
  m_storedProbeDeformation.reset();
  m_poseLink.reset();
  m_registration.reset();
  m_pointCorrespondences.reset();
  m_compoundedWeights.reset();
  m_weightSweep.reset();
  m_compoundedSweep.reset();
}

void UltrasoundDISARegistrationAlgorithm::setUpParameters() {
  // The compounded sweep, the feature maps and their search grow with the cube of 1 / spacing.
  spacing.setAttributes("suffix: mm, step: 0.1, min: 0.25, max: 20, label: 'Spacing [mm]', description: 'voxel "
                        "spacing of the compounded sweep and of the feature maps; the models the project "
                        "ships were trained at 2 mm: give 2 with them (1 mm costs eight times the memory and "
                        "time)'");
  mode.setAttributes("label: 'Mode', description: '0 local search from the current pose, 1 global search over "
                     "+-20 mm and +-20 degrees about it, its best candidates refined locally'");
  weighting.setAttributes("label: 'Weighting', description: 'which voxels count: 0 Generic (those away from the "
                          "empty surround), 1 Abdominal (learned weights), 2 Brain (a fixed filter)'");
  considerPointCorrespondences.setAttributes("label: 'Point correspondences', description: 'add the point pairs "
                                             "of the sweep as a penalty (sweeps only)'");
  ultrasoundModelPath.setAttributes("label: 'Ultrasound feature model', description: 'model file of the "
                                    "ultrasound features, used with volumeModelPath'");
  volumeModelPath.setAttributes("label: 'Volume feature model', description: 'model file of the volume features; "
                                "set, it replaces both shipped feature models'");
  weightModel.setAttributes("label: 'Weighting model', description: 'model configuration of the weighting, in "
                            "place of the one weighting names'");
  mode.setAttribute("values", "Local Registration, Global Registration");
  mode.setKind(ParameterBase::KindEnumeration);
  weighting.setAttribute("values", "Generic, Abdominal, Brain");
  weighting.setKind(ParameterBase::KindEnumeration);
  probeDeformation.setAttributes("label: 'Probe deformation', description: 'also optimise the probe compression "
                                 "of the volume'");
  for (ParameterBase* path : {static_cast<ParameterBase*>(&ultrasoundModelPath), static_cast<ParameterBase*>(&volumeModelPath),
                              static_cast<ParameterBase*>(&weightModel)}) {
    path->setKind(ParameterBase::KindFilePath);
    path->setAttribute("hidden", "true");
  }
  // An existing host registration learns the new spacing at once, while the compounded sweep keeps
  // its old grid until compoundSweeps() runs again.
  spacing.signalChanged.connect(this, [this] {
    if (m_registration)
      m_registration->spacing = spacing.value();
  });
  // A new weighting needs a new weight sweep; the compounded one goes with it.
  weighting.signalChanged.connect(this, [this] {
    dropCompoundedWeights();
    m_weightSweep.reset();
  });
  // A volume that already carries a probe deformation starts with the option on. It is set before
  // the signal is connected, so the handler does not run for it.
  if (std::dynamic_pointer_cast<GlProbeDeformation>(m_fixed.deformation(-1)))
    probeDeformation = true;
  probeDeformation.signalChanged.connect(this, [this] { onProbeDeformationChanged(); });
}

void UltrasoundDISARegistrationAlgorithm::onProbeDeformationChanged() {
  // Switching off parks the volume's deformation in m_storedProbeDeformation and detaches it;
  // switching on puts the parked one back. With nothing parked, switching on leaves the volume as
  // it is.
  if (probeDeformation.value()) {
    if (m_storedProbeDeformation)
      m_fixed.setDeformation(m_storedProbeDeformation, -1);
    return;
  }
  if (auto current = std::dynamic_pointer_cast<GlProbeDeformation>(m_fixed.deformation(-1))) {
    // The shared pointer is stored before the volume lets go of it, otherwise the deformation
    // could be destroyed here and not be put back later.
    m_storedProbeDeformation = current;
    m_fixed.setDeformation(nullptr, -1);
  }
}

// Torch is preferred over ONNX when both are available. An empty result means that neither is, and
// the callers then set no shipped model.
std::string UltrasoundDISARegistrationAlgorithm::modelExtension() {
  if (ML::Engine::isAvailable("torch"))
    return "-Torch.yaml";
  if (ML::Engine::isAvailable("onnx"))
    return "-ONNX.yaml";
  return "";
}

// An empty result means no weighting model is run. An explicit weightModel wins over the weighting
// setting; Generic needs no model and gives an empty path without an error. Abdominal with Torch
// gives "Models/DISA/Weighting/Abdomen-Torch.yaml".
std::string UltrasoundDISARegistrationAlgorithm::weightModelPath() const {
  if (!weightModel.value().empty())
    return weightModel.value();
  if (weighting.value() != Abdominal && weighting.value() != Brain)
    return "";
  const std::string extension = modelExtension();
  if (extension.empty()) {
    Log::error(logCategory, "Weighting model cannot be used since neither ONNX or Torch engine is available");
    return "";
  }
  return std::string("Models/DISA/Weighting/") + (weighting.value() == Abdominal ? "Abdomen" : "Brain") + extension;
}

// The compounded weight volume is about to go: nothing may keep pointing at it.
void UltrasoundDISARegistrationAlgorithm::dropCompoundedWeights() {
  if (!m_compoundedWeights)
    return;
  // m_weights is redirected first, because the registration below is given its new value. Weights
  // from the caller are not touched.
  if (m_weights == m_compoundedWeights.get())
    m_weights = m_givenWeights;
  if (m_registration && m_registration->weights() == m_compoundedWeights.get())
    m_registration->setMovingVolume(m_registration->movingVolume(), m_weights);
  m_compoundedWeights.reset();
}

// Does nothing for an ultrasound volume given by the caller, which stays in m_moving. For a sweep,
// m_moving is null afterwards if the compounding failed, and the callers test exactly that.
void UltrasoundDISARegistrationAlgorithm::compoundSweeps() {
  if (!m_sweep)
    return;
  // The link refers to the volumes about to be destroyed, so it goes first; linkPoses() makes a
  // new one at the end, when the new volumes exist.
  m_poseLink.reset();
  dropCompoundedWeights();
  // The host registration refers to the compounded sweep: it gets the new one below, or goes.
  const bool registrationOnCompounded =
      m_registration && m_compoundedSweep && &m_registration->movingVolume() == m_compoundedSweep.get();
  // The old volume is released before the new one is made, so the two do not occupy memory
  // together. The comparison above had to come earlier, while the old address still meant
  // something.
  m_compoundedSweep.reset();
  m_moving = nullptr;
  m_compoundedSweep = compoundAtSpacing(*m_sweep, spacing.value());
  if (!m_compoundedSweep) {
    // The registration would keep referring to the volume just destroyed, so without a replacement
    // it goes too.
    if (registrationOnCompounded)
      m_registration.reset();
    Log::error(logCategory, "Sweep compounding failed");
    return;
  }
  m_moving = m_compoundedSweep.get();
  if (m_weightSweep) {
    // The weights are compounded at the same spacing as the sweep. If that fails, m_weights
    // becomes null and the run continues with the generic weighting by intensity.
    m_compoundedWeights = compoundAtSpacing(*m_weightSweep, spacing.value());
    if (!m_compoundedWeights)
      Log::warning(logCategory, "Error in compounding weight sweep. Ignoring weight");
    m_weights = m_compoundedWeights.get();
  }
  if (registrationOnCompounded)
    m_registration->setMovingVolume(*m_moving, m_weights);
  linkPoses();
}

// The result says whether the preparation may go on, not whether there are weights: a model that
// cannot be created gives true and leaves m_weightSweep empty, while one that fails on the sweep
// gives false.
bool UltrasoundDISARegistrationAlgorithm::runWeightingModel(const std::string& path) {
  std::unique_ptr<ML::MachineLearningModel> model;
  try {
    model = ML::MachineLearningModel::create(path, ML::PredictionOutput::Image);
  } catch (const std::exception& e) {
    Log::error(logCategory, "Error in creating weighting model. Using default weight.");
    Log::info(logCategory, e.what());
    return true;
  }
  // A model that loads but fails on the sweep (a preprocessing step refusing its frames, ...)
  // would leave weights that were asked for silently out: the preparation ends with its reason.
  try {
    model->setProgress(progress());
    std::unique_ptr<SharedImageSet> prediction = model->predict(*m_sweep);
    // Ownership is released only once the type is known. A prediction that is no sweep stays with
    // its unique_ptr and is destroyed, which leaves the run without learned weights.
    if (dynamic_cast<UltrasoundSweep*>(prediction.get()))
      m_weightSweep.reset(static_cast<UltrasoundSweep*>(prediction.release()));
    return true;
  } catch (const std::exception& e) {
    Log::error(logCategory, std::string("The weighting model failed: ") + e.what());
    return false;
  }
}

bool UltrasoundDISARegistrationAlgorithm::prepare() {
  StepTimer timer;
  // Masking comes first because both the weighting model and the compounding read the sweep.
  // m_masked keeps later runs of the same algorithm from doing it again.
  if (m_sweep && !m_masked) {
    FrameGeometryPropertiesAlgorithm masking({m_sweep});
    masking.applyFan(FrameGeometryPropertiesAlgorithm::MaskZero);
    m_masked = true;
  }
  timer.lap("Masking time: ");
  const std::string path = weightModelPath();
  // A weight sweep from an earlier run is used again; a change of the weighting setting discards
  // it, and the model then runs anew.
  const bool runWeighting = m_sweep && !m_weightSweep && !path.empty();
  // The preparation's steps: the weights, the compounding and the feature maps. The search
  // after it reports its evaluations as a task of its own.
  std::unique_ptr<ProgressTask> task;
  if (progress())
    task = progress()->addTask(runWeighting ? 3 : 2, "DISA Registration");
  if (runWeighting) {
    if (!runWeightingModel(path))
      return false;
    if (task)
      task->incrementProgress();
  }
  timer.lap("Weight inference time: ");
  compoundSweeps();
  // This is how compoundSweeps() reports its failure, as it returns nothing.
  if (!m_moving) {
    Log::error(logCategory, "Error in compounding sweep");
    return false;
  }
  timer.lap("Compounding time: ");
  if (task)
    task->incrementProgress();
  if (!prepareFeatureMaps())
    return false;
  if (task)
    task->incrementProgress();
  return true;
}

bool UltrasoundDISARegistrationAlgorithm::prepareFeatureMaps() {
  // The host registration is made anew in each preparation, so spacing, weights, model paths,
  // deformation and penalty all have to be set on it again below.
  m_registration = std::make_shared<DescriptorsRegistrationAlgorithm>(m_fixed, *m_moving, m_weights);
  // Exactly one kind of weighting applies: the weight volume if there is one, otherwise the one
  // derived from intensity.
  m_registration->weightByIntensity = (m_weights == nullptr);
  m_registration->setProgress(progress());
  m_registration->spacing = spacing.value();
  // volumeModelPath decides for both models: once it is set, ultrasoundModelPath is used as it
  // stands and the shipped pair is left aside.
  if (!volumeModelPath.value().empty()) {
    m_registration->setModelPaths(volumeModelPath.value(), ultrasoundModelPath.value());
  } else if (const std::string ext = modelExtension(); !ext.empty()) {
    m_registration->setModelPaths("Models/DISA/Features/volume" + ext, "Models/DISA/Features/us" + ext);
  } else {
    Log::warning(logCategory, "Neither ONNX or Torch engine is available!");
  }
  m_registration->compute();
  if (m_registration->status() != Success)
    return false;
  // Without a feature-map algorithm the preparation still succeeds; compute() then skips the
  // search and stores the pose unchanged.
  FeatureMapsRegistrationAlgorithm* features = m_registration->featureMapsAlgorithm();
  if (!features)
    return true;
  if (m_weights)
    features->minimumWeight = 0.05;
  if (probeDeformation.value()) {
    const Eigen::Matrix4d worldToPixel =
        FeatureMapsRegistrationAlgorithm::pixelToWorld(*m_registration->movingFeatures()).inverse();
    // Null if the volume carries no deformation of this type; it is passed on as it is.
    auto* source = dynamic_cast<GlProbeDeformation*>(m_fixed.deformation(-1).get());
    if (m_sweep)
      features->setDeformation(std::make_unique<ClProbeDeformation>(*m_sweep, worldToPixel, source));
    else
      features->setDeformation(std::make_unique<ClProbeDeformation>(*m_moving, worldToPixel, source));
  }
  if (considerPointCorrespondences.value()) {
    // The pairs tie the frames of a sweep to the volume, so asking for them with a plain
    // ultrasound volume ends the preparation with an error, not with a search that leaves them
    // out.
    if (!m_sweep) {
      Log::error(logCategory, "Point correspondences only supported for sweeps, not for volumes");
      return false;
    }
    attachPointCorrespondences(*features);
  }
  return true;
}

// The module stays across preparations (its point sets live in the data anyway); each new
// feature-map registration takes it as its penalty, and the one before is left without.
void UltrasoundDISARegistrationAlgorithm::attachPointCorrespondences(FeatureMapsRegistrationAlgorithm& features) {
  if (!m_pointCorrespondences)
    m_pointCorrespondences = std::make_unique<SweepPointCorrAlgorithm>(*m_sweep, m_fixed, "");
  // Runs in each preparation, since the feature-map registration it was set on before has been
  // replaced.
  m_pointCorrespondences->setRegistrationAlgorithm(&features);
  features.setPointCorrespondencesPenalty(&m_pointCorrespondences->correspondences(), 10.0, 1.0);
}

// For a sweep this is its registration matrix, for a volume its matrix to world. The two are
// written back through different setters, so a value read here belongs to the same input only.
Eigen::Matrix4d UltrasoundDISARegistrationAlgorithm::currentPose() const {
  if (m_sweep)
    return m_sweep->registration();
  return m_moving ? m_moving->matrixToWorld() : Eigen::Matrix4d::Identity();
}

// While it lives, a pose change of the compounded sweep (the registration moves it) reaches
// the sweep and the weight data, and one of the sweep reaches the compounded data. Only data
// that exist are linked.
void UltrasoundDISARegistrationAlgorithm::linkPoses() {
  DataList linked;
  for (Data* item : std::initializer_list<Data*>{m_sweep, m_compoundedSweep.get(), m_weightSweep.get(),
                                                 m_compoundedWeights.get()})
    if (item)
      linked.add(item);
  m_poseLink = std::make_unique<LinkPose>(linked);
}

void UltrasoundDISARegistrationAlgorithm::compute() {
  // Error is set in advance, so each early return below that sets no other status counts as a
  // failure; refused input becomes InvalidInput, and Success is set only at the very end.
  setStatus(Error);
  forgetRegistration();
  SharedImageSet& ultrasound = m_sweep ? static_cast<SharedImageSet&>(*m_sweep) : *m_moving;
  // Both refusals need nothing the preparation makes: they come before its work.
  const bool weighted = m_weights || weighting.value() != Generic || !weightModel.value().empty();
  for (const std::string& refusal : {overlapRefusal(ultrasound, m_fixed), sizeRefusal(weighted)}) {
    if (refusal.empty())
      continue;
    Log::error(logCategory, refusal);
    setStatus(InvalidInput);
    return;
  }
  // The whole run, preparation included, is the report's time.
  RegistrationReport report(logCategory, "DISA registration", ultrasound);
  report.setMoved(m_sweep ? "the sweep moved" : "the ultrasound volume moved");
  if (const auto box = ultrasoundBox(ultrasound))
    report.setUltrasoundBox(*box, true);
  if (!prepare())
    return;
  // A weighting model that could not be made leaves the generic weighting, which counts less.
  if (const std::string refusal = m_weights ? std::string() : sizeRefusal(false); !refusal.empty()) {
    Log::error(logCategory, refusal);
    setStatus(InvalidInput);
    return;
  }
  Eigen::Matrix4d pose = currentPose();
  std::optional<double> costBefore;
  if (FeatureMapsRegistrationAlgorithm* features = m_registration->featureMapsAlgorithm()) {
    // The start's parameters are kept for two uses: the cost before the search, and the way back
    // if the search ends worse.
    const Eigen::VectorXd start = features->currentParameters();
    // A kept start is the data's pose to the bit (the parameters' pose lands within rounding).
    SharedImageSet& moved = m_sweep ? static_cast<SharedImageSet&>(*m_sweep) : *m_moving;
    const PoseSnapshot movedAtStart(moved);
    // Evaluated with the same function as the cost after the search, since only then can the two
    // be compared.
    costBefore = features->evaluate(start, nullptr);
    if (mode.value() == GlobalRegistration) {
      const auto candidates = features->globalSearch();
      if (candidates.empty()) {
        Log::error(logCategory, "Global search failed");
        return;
      }
      // The first candidate of the global search becomes the pose; the others are not used here.
      features->applyRegistration(candidates.front().first);
    } else {
      features->compute();
      if (features->status() != Success) {
        Log::error(logCategory, "Local search failed");
        return;
      }
    }
    double costAfter = features->evaluate(features->currentParameters(), nullptr);
    report.setEvaluations(features->evaluations(), features->searchSeconds());
    // A lower cost is better. From 0.42 to 0.31 the new pose stands; from 0.42 to 0.57 the start
    // ranks above the result and is put back.
    if (WorstScore::ranksAbove(*costBefore, costAfter, ScoreDirection::Minimised)) {
      // By its own measure the search made the pose worse: the start stands.
      features->applyRegistration(start);
      // Comes after applyRegistration(), which sets the parameters back but would leave the pose a
      // rounding error away from the original.
      movedAtStart.restore(moved);
      report.setNote(fmt::format("the search ended worse than it began (cost {:.5g} -> {:.5g}): the start is kept",
                                 *costBefore, costAfter));
      Log::warning(logCategory, fmt::format("The {} search ended at a higher cost than the start ({:.5g} -> {:.5g}); "
                                            "the data stay where they were",
                                            mode.value() == GlobalRegistration ? "global" : "local", *costBefore,
                                            costAfter));
      // The report then shows the same cost before and after, which matches data that did not
      // move.
      costAfter = *costBefore;
    } else if (volumeModelPath.value().empty()) {
      // The trained spacing concerns the shipped models only, so with a model given by path
      // nothing is said. Nor is it said when the start was kept, as a note already explains that
      // result.
      report.addConcern(spacingConcern(spacing.value(), "spacing"));
    }
    // Read again, because the search or the restored start has set the pose since it was first
    // read.
    pose = currentPose();
    report.setMeasure("feature-map cost", costBefore, costAfter);
  }
  // The parameters in use are stored with the result, so an entry in the results list tells which
  // settings led to its pose.
  Properties settings;
  configuration(&settings);
  DataList result;
  if (m_sweep) {
    m_sweep->setRegistration(pose);
    result.add(m_sweep);
  } else {
    m_moving->setMatrixToWorld(pose);
    result.add(m_moving);
  }
  result.add(&m_fixed);
  if (m_results)
    m_results->add(result, mode.value() == GlobalRegistration ? "DISA Global" : "DISA Local", false, settings);
  Log::info(logCategory, fmt::format("DISA {} registration done", mode.value() == GlobalRegistration ? "Global" : "Local"));
  logRegistration(report);
  setStatus(Success);
}

// Compares exactly, so any spacing other than the trained one yields the text and the trained one
// an empty string. The key is the parameter name that the hint tells the user to set.
std::string UltrasoundDISARegistrationAlgorithm::spacingConcern(double spacing, const std::string& key) {
  if (spacing == kTrainedSpacing)
    return {};
  return fmt::format("compared the feature maps at {:g} mm, where the shipped models were trained at {:g} mm (--set "
                     "{}={:g} compares them as they learnt)",
                     spacing, kTrainedSpacing, key, kTrainedSpacing);
}

std::string UltrasoundDISARegistrationAlgorithm::sizeRefusal(bool weighted) const {
  // A sweep is measured along its own axes (its fan and its path), not by the world box its
  // compounded volume fills: a thin sweep turned a few degrees fills a deeper box.
  const std::optional<RegistrationReport::UltrasoundBox> box = ultrasoundBox(m_sweep ? *m_sweep : *m_moving);
  // Without weights only the voxels a few voxels inside the edges count (the feature maps'
  // generic weighting), and those must span what the descriptors compare: a sweep 7 voxels
  // thick kept one layer of voxels, and the run turned the demo's sweep 17 degrees off.
  const int voxels = kMinimumVoxelsAcross + (weighted ? 0 : 2 * DescriptorsRegistrationAlgorithm::kIntensityWeightReach);
  // The needed length grows with the spacing: 10 voxels take 20 mm at 2 mm and 40 mm at 4 mm.
  const double needed = voxels * spacing.value();
  // The shortest side decides, and a side of exactly the needed length passes. An empty string
  // means that the input is accepted.
  if (box && box->extent.minCoeff() >= needed)
    return {};
  const std::string what = m_sweep ? "sweep" : "ultrasound volume";
  const std::string why =
      weighted ? fmt::format("the feature maps at {:g} mm compare {} voxels across, {:g} mm, in each direction",
                             spacing.value(), kMinimumVoxelsAcross, needed)
               : fmt::format("without a weighting the feature maps at {:g} mm count only the voxels {} voxels inside "
                             "its edges, which must span the {} voxels the descriptors compare: {:g} mm in each "
                             "direction",
                             spacing.value(), DescriptorsRegistrationAlgorithm::kIntensityWeightReach,
                             kMinimumVoxelsAcross, needed);
  if (!box)
    return fmt::format("The {} spans nothing in some direction; {}. Nothing was moved", what, why);
  // Each side that is too short is listed with the axis name from ultrasoundBox(), for example
  // "12.0 mm along its path".
  std::vector<std::string> spans;
  for (int axis = 0; axis < 3; ++axis)
    if (box->extent[axis] < needed)
      spans.push_back(fmt::format("{:.1f} mm {}", box->extent[axis], box->axes[size_t(axis)]));
  return fmt::format("The {} spans only {}; {}. {}. Nothing was moved", what, fmt::join(spans, " and "), why,
                     sizeHint(*box, voxels));
}

std::string UltrasoundDISARegistrationAlgorithm::sizeHint(const RegistrationReport::UltrasoundBox& box,
                                                          int voxels) const {
  // The hint names the data that register, never a spacing the models were not trained at:
  // the shipped models register at theirs only, so its length is the one at that spacing.
  const bool otherSpacing = volumeModelPath.value().empty() && spacing.value() != kTrainedSpacing;
  // The length is worked out again at the spacing the hint recommends, so fewer sides may be too
  // short than in the refusal. With 10 voxels, a side of 30 mm fails at 4 mm, which needs 40 mm,
  // but is enough at 2 mm, which needs 20 mm; the hint then asks for the spacing alone.
  const double at = otherSpacing ? kTrainedSpacing : spacing.value();
  const double needed = voxels * at;
  std::vector<std::string> wanted;
  for (int axis = 0; axis < 3; ++axis)
    if (box.extent[axis] < needed)
      wanted.push_back(box.axes[size_t(axis)]);
  std::string frames;
  // An empty selection stands for all frames of the sweep; a volume has none and gets no advice on
  // frames.
  const int selected = !m_sweep ? 0 : m_sweep->selection().isNone() ? m_sweep->size() : m_sweep->selection().size();
  if (m_sweep && box.extent.z() < needed && selected > 1) {
    // A number of frames spans one step less than their count, hence the test for more than one
    // frame above, which also rules out a division by zero.
    const double step = box.extent.z() / (selected - 1);
    // With 11 frames over 10 mm the step is 1 mm, so 20 mm need 20 steps and 21 frames. The small
    // subtraction keeps a quotient that rounding put just above 20 from being raised to 21 steps.
    frames = fmt::format(" (about {} frames at its {:.2g} mm from frame to frame)",
                         static_cast<int>(std::ceil(needed / step - 1e-9)) + 1, step);
  }
  const std::string spacingText =
      otherSpacing ? fmt::format(", at --set spacing={:g}, the spacing the shipped models were trained at", at) : "";
  const std::string what = m_sweep ? "a sweep" : "an ultrasound volume";
  if (wanted.empty())  // long enough at the trained spacing: the spacing alone is missing
    return fmt::format("Give --set spacing={:g}, the spacing the shipped models were trained at", at);
  return fmt::format("Give {} that spans at least {:g} mm {}{}{}", what, needed, fmt::join(wanted, " and "), frames,
                     spacingText);
}

bool UltrasoundDISARegistrationAlgorithm::initializePose() {
  // The whole preparation runs before anything is moved, so a failure leaves the pose as it was.
  if (!prepare())
    return false;
  // The pose before the placement is recorded if it is new, and the placed one is recorded at the
  // end, so both are kept by the host registration.
  if (m_registration->poseHasChanged())
    m_registration->addCurrentPose();
  const Eigen::Vector3d centre = m_fixed.matrixToWorld().block<3, 1>(0, 3);
  if (m_sweep) {
    const Eigen::Matrix4d before = m_sweep->registration();
    Eigen::Matrix4d box;
    Eigen::Vector3d extent;
    m_sweep->localBoundingBox(true, true, box, extent);
    // Combines the inverse of the sweep's box matrix with its present registration, then adds the
    // fixed volume's position to the translation. Both the box and the old registration have to be
    // read before setRegistration() changes them.
    Eigen::Matrix4d placed = box.inverse() * before;
    placed.block<3, 1>(0, 3) += centre;
    m_sweep->setRegistration(placed);  // the pose link moves the compounded data along
  } else {
    Eigen::Matrix4d pose = m_moving->matrixToWorld();
    // A volume keeps its orientation; only its position is replaced by the fixed volume's.
    pose.block<3, 1>(0, 3) = centre;
    m_moving->setMatrixToWorld(pose);
  }
  m_registration->addCurrentPose();
  return true;
}

bool UltrasoundDISARegistrationAlgorithm::setRegistration(const Eigen::Matrix4d& matrix) {
  // A volume given by the caller is refused, because there is no sweep whose registration could be
  // set and nothing to compound again.
  if (!m_sweep) {
    Log::error(logCategory, "setRegistration can only be called if the algorithm was constructed on a sweep");
    return false;
  }
  m_sweep->setRegistration(matrix);
  // Moving the existing volume along would keep a grid laid out for the old pose, so the sweep is
  // compounded again at the new one.
  compoundSweeps();
  if (!m_moving) {
    Log::error(logCategory, "Error in compounding sweep");
    return false;
  }
  if (m_registration)
    m_registration->setMovingVolume(*m_moving, m_weights);
  return true;
}

std::string UltrasoundDISARegistrationAlgorithm::inputsChanged() const {
  return "the registration of the sweep to the volume";
}

}  // namespace Velkaron::US
