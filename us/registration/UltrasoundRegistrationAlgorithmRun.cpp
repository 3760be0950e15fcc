// The run of UltrasoundRegistrationAlgorithm: preparation of the volumes, initial placement,
// the passes and the result row.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Table.h"
#include "sdk/core/Timer.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/DataPose.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/PoseSnapshot.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/DataList.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/LinkPose.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/WorstScore.h"
#include "us/registration/RegistrationSweepCompounding.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/UltrasoundBox.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron::US {

namespace {

constexpr const char* kSkinSegmentationId = "Seg.SkinSegmentation";
constexpr const char* kPlacementStep = "the placement on the sweep's middle frame";

/// Resamples a set to per-axis target spacings; null when it fails.
std::unique_ptr<SharedImageSet> resampled(const SharedImageSet& set, const Eigen::Vector3d& spacing) {
  ImageResamplingAlgorithm resampler(&set);
  resampler.setTargetSpacing(spacing);
  resampler.preserveExtent = true;
  resampler.compute();
  if (resampler.status() != Algorithm::Success)
    return nullptr;
  OwningDataList out = resampler.takeOutput();
  return out.extractFirstImage();
}

/// Gives `resampled` the mask of `source` (its current image), resampled to its spacing.
void followMask(const SharedImageSet& source, SharedImageSet& resampled) {
  const Mask* mask = source.mask(-1);
  if (!mask)
    return;
  const SharedImage& image = *source.get(-1);
  auto maskImage = std::make_unique<TypedImage<uint8_t>>(image.width(), image.height(), image.slices());
  maskImage->setSpacing(image.descriptor().spacing(), image.descriptor().isMetric());
  for (int z = 0; z < image.slices(); ++z)
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        maskImage->at(x, y, z) = mask->maskValue(Eigen::Vector3i(x, y, z), Eigen::Vector4f::Zero()) ? 1 : 0;
  std::unique_ptr<MemImage> coarse =
      ImageProcessing::createResampledToSpacing<unsigned char>(*maskImage, resampled.descriptor(-1).spacing());
  auto typed = std::make_unique<TypedImage<uint8_t>>(coarse->width(), coarse->height(), coarse->slices());
  typed->setSpacing(coarse->descriptor().spacing(), coarse->descriptor().isMetric());
  std::copy_n(static_cast<const uint8_t*>(coarse->data()),
              static_cast<size_t>(coarse->width()) * coarse->height() * coarse->slices(), typed->pointer());
  resampled.setMask(std::make_shared<ExplicitMask>(std::move(typed)), -1);
}

bool sameGrid(const ImageDescriptor& a, const ImageDescriptor& b) {
  return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices();
}

/// Takes a data item out of a link that may be gone already.
void unlink(LinkPose* link, Data* data) {
  if (link && data)
    link->remove(data);
}

/// Covered volume in millilitres of the non-zero voxels of an 8-bit image.
double nonZeroVolume(const SharedImage& image) {
  const MemImage& mem = *image.mem();
  const size_t count = static_cast<size_t>(mem.width()) * mem.height() * mem.slices() * mem.channels();
  const auto* data = static_cast<const uint8_t*>(mem.data());
  const size_t nonZero = static_cast<size_t>(std::count_if(data, data + count, [](uint8_t v) { return v != 0; }));
  const Eigen::Vector3d s = mem.descriptor().spacing();
  return static_cast<double>(nonZero) * s.x() * s.y() * s.z() / 1000.0;
}

/// The names of the point sets a data item holds; none when it has no point storage.
std::optional<std::vector<std::string>> pointSetNames(const SharedImageSet& data) {
  const auto* storage = data.components().get<PointsStorageComponent>();
  return storage ? std::optional(storage->names()) : std::nullopt;
}

/// Removes the point sets that `data` gained since it held `before` and that stayed empty, and
/// the point storage when it came with them and holds nothing else: sets made only to look
/// for point pairs are no change to the data.
void dropEmptyPointSetsAddedSince(SharedImageSet& data, const std::optional<std::vector<std::string>>& before) {
  auto* storage = data.components().get<PointsStorageComponent>();
  if (!storage)
    return;
  for (const std::string& name : storage->names()) {
    const bool wasThere = before && std::find(before->begin(), before->end(), name) != before->end();
    if (!wasThere && storage->get(name)->empty())
      storage->remove(name);
  }
  if (!before && storage->names().empty())
    data.components().remove(storage);
}

}  // namespace

void UltrasoundRegistrationAlgorithm::compute() {
  forgetRegistration();
  if (!m_sweep && !m_ultrasoundVolume) {
    setStatus(IncompleteInput);
    Log::error(logCategory, "Ultrasound registration needs a sweep or an ultrasound volume");
    return;
  }
  if (m_tomographic.size() == 0) {
    setStatus(IncompleteInput);
    Log::error(logCategory, "Ultrasound registration needs a CT or MR volume");
    return;
  }
  // A bit of no pass would compound and prepare for nothing, then fail as a run that changed
  // nothing: refused before the work, as configure() refuses it.
  if (transformationMode < 0 || transformationMode > kAllPasses) {
    setStatus(InvalidInput);
    Log::error(logCategory, fmt::format("transformationMode {} names no pass: it is a bit set of 1 Translation "
                                        "Search, 2 Local Rigid and 4 Local Affine, from 0 to {}",
                                        transformationMode, kAllPasses));
    return;
  }
  const SharedImageSet& ultrasound = m_sweep ? static_cast<const SharedImageSet&>(*m_sweep) : *m_ultrasoundVolume;
  if (const std::string refusal = overlapRefusal(ultrasound, m_tomographic); !refusal.empty()) {
    setStatus(InvalidInput);
    Log::error(logCategory, refusal);
    return;
  }
  // Compounding, the GPU similarity and the slice renderings all need GL; on the command line
  // no window made a context yet.
  if (!GL::ContextManager::get().ensureCurrentContext(logCategory, "Ultrasound registration")) {
    setStatus(Error);
    return;
  }
  if (!prepareVolumes()) {
    setStatus(Error);
    return;
  }
  // Without a step that registers, the placement would be all the run changed: the volumes are
  // prepared (a panel hands them out) and nothing moves.
  if (!nothingToDo().empty()) {
    setStatus(Success);
    Log::warning(logCategory, std::string("No pass and no initialization chosen: nothing to register, so nothing was "
                                          "moved. ") + kNoPassHint);
    return;
  }
  RunStart start = runStart();
  runRegistration(start);
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::compoundSweep() {
  if (!m_sweep || m_sweep->size() == 0)
    return nullptr;
  return US::compoundSweep(*m_sweep, targetVolumeSpacing, relativeSweepSpacingPercent);
}

bool UltrasoundRegistrationAlgorithm::prepareData() {
  if (!prepareVolumes())
    return false;
  m_preparedStart.emplace(runStart());
  initTransform();
  m_preparedStart->report.endStep(kPlacementStep);
  return true;
}

void UltrasoundRegistrationAlgorithm::beginPreparedRun() {
  if (!m_preparedStart)
    m_preparedStart.emplace(runStart());
}

void UltrasoundRegistrationAlgorithm::endPreparedRun(int status, const std::string& step) {
  if (!m_preparedStart)
    return;
  forgetRegistration();
  RunStart start = std::move(*m_preparedStart);
  m_preparedStart.reset();
  setStatus(status);
  if (status != Success) {
    restoreRunStart(start);
    Log::error(logCategory, fmt::format("{} ended with status {}: the data go back where the run began", step,
                                        statusText(status)));
    return;
  }
  start.report.endStep(step);
  const Optimizer* used = optimizer();
  m_evaluations = used ? used->numberOfEvaluations() : 0;
  m_searchSeconds = used ? used->runSeconds() : 0.0;
  reportRun(start);
}

bool UltrasoundRegistrationAlgorithm::undoPreparedRun() {
  if (!m_preparedStart)
    return false;
  // The poses only: what else a run may change (the compression, the gating offsets) the
  // placement leaves alone, and the panel's sliders may have set since.
  m_preparedStart->tomographicPose.restore(m_tomographic);
  m_preparedStart->ultrasoundPose.restore(*m_preparedStart->ultrasound);
  m_preparedStart.reset();
  return true;
}

bool UltrasoundRegistrationAlgorithm::prepareVolumes() {
  // A pending run names the copies made here: a new preparation puts back its placement.
  undoPreparedRun();
  const double spacing = targetVolumeSpacing;
  if (!std::isfinite(spacing) || spacing <= 0.0 || relativeSweepSpacingPercent <= 0) {
    Log::error(logCategory, fmt::format("The target spacing must be a positive number of millimetres and the sweep "
                                        "spacing a positive percentage (given {} mm, {} %)",
                                        spacing, relativeSweepSpacingPercent.value()));
    return false;
  }
  m_ultrasoundLink = std::make_unique<LinkPose>(DataList{});
  m_registration.reset();
  m_searchUltrasound.reset();
  unlink(m_tomographicLink.get(), m_searchTomographic.get());
  m_searchTomographic.reset();
  m_searchWeights.reset();
  if (!m_ultrasoundVolume || m_ultrasoundVolume->size() == 1)
    m_downsampledUltrasound.reset();
  if (m_sweep) {
    m_ultrasoundVolume = nullptr;
    m_compounded.reset();
    if (!sliceBased || initializationMode != None) {
      m_compounded = compoundSweep();
      if (!m_compounded) {
        Log::error(logCategory, "Compounding the sweep gave no volume");
        return false;
      }
      m_ultrasoundVolume = m_compounded.get();
      m_ultrasoundLink->add(m_sweep);
    }
  }
  if (!sliceBased)
    preProcessReferenceVolume();
  preProcessReferenceWeights();
  preProcessTomographicVolume();
  if (m_downsampledUltrasound && m_ultrasoundVolume)
    m_downsampledUltrasound->setFocus(m_ultrasoundVolume->focus());
  return true;
}

void UltrasoundRegistrationAlgorithm::preProcessReferenceVolume() {
  if (!m_ultrasoundVolume || m_ultrasoundVolume->size() == 0)
    return;
  m_ultrasoundLink->add(m_ultrasoundVolume);
  const double s = targetVolumeSpacing * relativeSweepSpacingPercent * 0.01;
  if (!(s > m_ultrasoundVolume->descriptor(-1).spacing().x()))
    return;
  if (m_downsampledUltrasound && m_downsampledUltrasound->size() >= 2 &&
      m_downsampledUltrasound->descriptor(-1).spacing().maxCoeff() == s) {
    if (optimizeGatingOffset)
      syncGatingMetadata(m_downsampledUltrasound.get(), m_ultrasoundVolume);
    m_ultrasoundLink->add(m_downsampledUltrasound.get());
    return;
  }
  m_downsampledUltrasound = resampled(*m_ultrasoundVolume, Eigen::Vector3d::Constant(s));
  if (!m_downsampledUltrasound)
    return;
  followMask(*m_ultrasoundVolume, *m_downsampledUltrasound);
  m_ultrasoundLink->add(m_downsampledUltrasound.get());
}

void UltrasoundRegistrationAlgorithm::preProcessTomographicVolume() {
  m_tomographicLink.reset();
  m_downsampledTomographic.reset();
  if (m_tomographic.size() == 0)
    return;
  // Downsample only the axes finer than the target; a volume already as coarse stays itself.
  const Eigen::Vector3d spacing = m_tomographic.descriptor(-1).spacing();
  const Eigen::Vector3d target = spacing.cwiseMax(Eigen::Vector3d::Constant(targetVolumeSpacing));
  if (target == spacing)
    return;
  m_downsampledTomographic = resampled(m_tomographic, target);
  if (!m_downsampledTomographic)
    return;
  m_tomographicLink = std::make_unique<LinkPose>(DataList{&m_tomographic, m_downsampledTomographic.get()});
  m_downsampledTomographic->setDeformation(m_tomographic.deformation(-1), -1);
  m_downsampledTomographic->setFocus(m_tomographic.focus());
}

bool UltrasoundRegistrationAlgorithm::preProcessSearchVolumes(SharedImageSet& moving, SharedImageSet& fixed) {
  const int factor = advanced->translationSearchDownsampling;
  if (m_searchUltrasound)
    return true;
  // Gated sets compare image by image: their search stays on the full sets.
  if (factor <= 1 || moving.size() != 1 || fixed.size() != 1)
    return false;
  const double s = targetVolumeSpacing * relativeSweepSpacingPercent * 0.01;
  const Eigen::Vector3d movingSpacing = moving.descriptor(-1).spacing();
  const Eigen::Vector3d fixedSpacing = fixed.descriptor(-1).spacing();
  const Eigen::Vector3d movingTarget = movingSpacing.cwiseMax(Eigen::Vector3d::Constant(factor * s));
  const Eigen::Vector3d fixedTarget = fixedSpacing.cwiseMax(Eigen::Vector3d::Constant(factor * targetVolumeSpacing));
  if (movingTarget == movingSpacing)
    return false;  // the ultrasound is that coarse already: nothing to gain
  // Made apart first and kept only when every copy could be made, so that no link ever holds
  // a copy that is dropped again.
  std::unique_ptr<SharedImageSet> ultrasound = resampled(moving, movingTarget);
  if (!ultrasound)
    return false;
  followMask(moving, *ultrasound);
  std::unique_ptr<SharedImageSet> weights;
  if (m_weights && m_weights->size() > 0) {
    weights = resampled(*m_weights, movingTarget);
    if (!weights || !sameGrid(weights->descriptor(-1), ultrasound->descriptor(-1)))
      return false;
  }
  std::unique_ptr<SharedImageSet> tomographic;
  if (fixedTarget != fixedSpacing) {
    tomographic = resampled(fixed, fixedTarget);
    if (!tomographic)
      return false;
    tomographic->setDeformation(fixed.deformation(-1), -1);
  }
  m_searchUltrasound = std::move(ultrasound);
  m_searchWeights = std::move(weights);
  m_searchTomographic = std::move(tomographic);
  m_ultrasoundLink->add(m_searchUltrasound.get());
  if (m_searchTomographic) {
    if (!m_tomographicLink)
      m_tomographicLink = std::make_unique<LinkPose>(DataList{&m_tomographic});
    m_tomographicLink->add(m_searchTomographic.get());
  }
  return true;
}

void UltrasoundRegistrationAlgorithm::initTransform() {
  if (!m_sweep || m_sweep->size() == 0 || m_tomographic.size() == 0)
    return;
  // The middle frame's centre in the volume's image coordinates (millimetres from its centre).
  const Eigen::Matrix4d m = m_sweep->matrix(m_sweep->size() / 2);
  const Eigen::Matrix4d r = m_tomographic.matrix(-1);
  const Eigen::Matrix4d p = r.inverse() * m;
  const Eigen::Vector3d e = m_tomographic.descriptor(-1).extent();
  if (std::abs(p(0, 3) / e.x()) <= 0.5 && std::abs(p(1, 3) / e.y()) <= 0.5 && std::abs(p(2, 3) / e.z()) <= 0.5)
    return;
  // The volume goes where the middle frame is (its centre on the frame's centre), or, with the
  // ultrasound moving, the ultrasound side takes the inverse motion and the volume stays.
  DataPose::applyWorldChange(m_tomographic, m * r.inverse());
  if (usIsMoving && m_ultrasoundVolume)
    restorePose(m_tomographic, r, *m_ultrasoundVolume);
  else if (usIsMoving)
    restorePose(m_tomographic, r, *m_sweep);
}

void UltrasoundRegistrationAlgorithm::restorePose(SharedImageSet& set, const Eigen::Matrix4d& pose,
                                                  SharedImageSet& other) const {
  const LinkPose link(DataList{&set, &other});
  DataPose::applyWorldChange(set, pose * set.matrix(-1).inverse());
}

UltrasoundRegistrationAlgorithm::RunStart UltrasoundRegistrationAlgorithm::runStart() {
  // The ultrasound's input: the sweep, which its compounding follows, or the volume given.
  SharedImageSet& ultrasound = m_sweep ? static_cast<SharedImageSet&>(*m_sweep) : ultrasoundSide();
  // Measured on what the user sees move: with the ultrasound moving, the sweep's frames (which
  // follow the compounded volume the passes move), not that internal volume's one centre.
  RegistrationReport report(logCategory, "Ultrasound registration", usIsMoving && m_sweep ? *m_sweep : *movingData());
  report.setMoved(usIsMoving ? "the ultrasound moved" : RegistrationReport::volumeMoved(m_tomographic));
  if (const auto box = ultrasoundBox(ultrasound))
    report.setUltrasoundBox(*box, usIsMoving);
  RunStart start{PoseSnapshot(m_tomographic), PoseSnapshot(ultrasound), &ultrasound, nullptr, {}, {},
                 movingData()->matrix(-1), measureOfRun(), std::move(report)};
  if (ParametricDeformation* d = deformation()) {
    start.deformation = d == m_tomographic.deformation(-1).get() ? m_tomographic.deformation(-1) : m_sweep->deformation(-1);
    d->parameters(start.deformationParameters);
  }
  for (SharedImageSet* set : {&m_tomographic, m_downsampledTomographic.get(), m_ultrasoundVolume,
                              m_downsampledUltrasound.get(), static_cast<SharedImageSet*>(m_sweep)}) {
    if (!set)
      continue;
    const auto* gating = set->components().get<GatingMetadata>();
    start.gatingOffsets.emplace_back(set, gating ? std::optional<double>(gating->offset()) : std::nullopt);
  }
  return start;
}

void UltrasoundRegistrationAlgorithm::restoreRunStart(const RunStart& start) {
  // Exactly: undoing the moves lands within rounding of the start, which a saved file shows
  // as a change.
  start.tomographicPose.restore(m_tomographic);
  start.ultrasoundPose.restore(*start.ultrasound);  // its compounding follows through the link
  if (auto* d = dynamic_cast<ParametricDeformation*>(start.deformation.get()))
    d->setParameters(start.deformationParameters);
  // A slice-based pass gives the sweep a gating component when it had none.
  for (const auto& [set, offset] : start.gatingOffsets) {
    if (offset)
      set->components().getOrCreate<GatingMetadata>()->setOffset(*offset);
    else
      set->components().erase<GatingMetadata>();
  }
}

SharedImageSet& UltrasoundRegistrationAlgorithm::ultrasoundSide() const {
  return m_ultrasoundVolume ? *m_ultrasoundVolume : static_cast<SharedImageSet&>(*m_sweep);
}

SharedImageSet* UltrasoundRegistrationAlgorithm::movingData() const {
  if (!usIsMoving)
    return &m_tomographic;
  return m_ultrasoundVolume ? m_ultrasoundVolume : static_cast<SharedImageSet*>(m_sweep);
}

void UltrasoundRegistrationAlgorithm::syncGatingMetadata(SharedImageSet* target, const SharedImageSet* source) const {
  if (!target || !source)
    return;
  GatingMetadata* to = target->components().get<GatingMetadata>();
  const GatingMetadata* from = source->components().get<GatingMetadata>();
  if (to && from && to != from)
    to->assign(*from);
}

OwningDataList UltrasoundRegistrationAlgorithm::outputPreProcessed() {
  OwningDataList out;
  if (m_compounded) {
    unlink(m_ultrasoundLink.get(), m_compounded.get());
    unlink(m_ultrasoundLink.get(), m_ultrasoundVolume);
    if (m_ultrasoundVolume == m_compounded.get())
      m_ultrasoundVolume = nullptr;
    out.add(std::move(m_compounded));
  }
  if (m_downsampledUltrasound) {
    unlink(m_ultrasoundLink.get(), m_downsampledUltrasound.get());
    out.add(std::move(m_downsampledUltrasound));
  }
  if (m_downsampledTomographic) {
    unlink(m_tomographicLink.get(), m_downsampledTomographic.get());
    out.add(std::move(m_downsampledTomographic));
  }
  return out;
}

void UltrasoundRegistrationAlgorithm::runRegistration(RunStart& start) {
  setStatus(Error);
  Timer timer;
  m_results = std::make_unique<Table>(false, true);
  Table& table = *m_results;
  table.addColumn("Case", caseName);
  const Eigen::Vector3d spacing = m_tomographic.descriptor(-1).spacing();
  table.addColumn("Vol-SX", spacing.x());
  table.addColumn("Vol-SY", spacing.y());
  table.addColumn("Vol-SZ", spacing.z());
  const bool writeResults = !resultFilename.empty();
  RegistrationReport& report = start.report;
  m_evaluations = 0;
  m_searchSeconds = 0.0;
  initTransform();
  report.endStep(kPlacementStep);
  bool initialized = false;
  if (m_ultrasoundVolume) {
    const Eigen::Matrix4d u0 = m_ultrasoundVolume->matrix(-1);
    initialized = runInitialization();
    if (initializationMode != None && !usIsMoving)
      restorePose(*m_ultrasoundVolume, u0, m_tomographic);  // the CT/MR volume carries the initialisation
    if (m_ultrasoundVolume->get(-1) && m_ultrasoundVolume->descriptor(-1).pixelType() == PixelType::UByte)
      table.addColumn("US Volume", nonZeroVolume(*m_ultrasoundVolume->get(-1)));
  }
  if (initializationMode != None) {
    // Told here, once the data that carry it are known: the initialisation moves the sweep,
    // and the CT/MR volume takes the motion over unless the ultrasound is the moving side.
    const std::string step = initializationMode == DisaGlobal ? "DISA initialization" : "prediction-map initialization";
    const RegistrationReport::Movement moved = report.endStep("the " + step);
    if (initialized && initializationMode == DisaGlobal)
      if (const std::string concern =
              UltrasoundDISARegistrationAlgorithm::spacingConcern(targetVolumeSpacing.value(), "targetVolumeSpacing");
          !concern.empty())
        report.addConcern("in the " + step + " " + concern);
    Log::info(logCategory, fmt::format("The {} ({}): {}", step,
                                       usIsMoving ? "the ultrasound moved" : RegistrationReport::volumeMoved(m_tomographic),
                                       moved.text()));
    double t = 0, r = 0;
    Pose::distance(start.movingPose, movingData()->matrix(-1), t, r, nullptr, false);
    table.addColumn("Inter-RelTrans", t);
    table.addColumn("Inter-RelRot", r);
  }
  if (transformationMode == 0 && !initialized) {
    restoreRunStart(start);
    Log::error(logCategory, "The initialization failed and no pass follows: nothing was registered, and the data stay "
                            "where they were");
    return;
  }
  setStatus(Success);
  bool firstPassRun = false;
  for (int pass = 0; pass < 3; ++pass) {
    if (!(transformationMode & (1 << pass)))
      continue;
    if (!runPass(pass, firstPassRun))
      return;
    report.endStep(passTitle(pass));
  }
  const bool keepsStart = reportRun(start);
  double t = 0, r = 0;
  Pose::distance(start.movingPose, movingData()->matrix(-1), t, r, nullptr, false);
  table.addColumn("RelTrans", t);
  table.addColumn("RelRot", r);
  table.addColumn("Time", timer.elapsedMilliseconds() / 1000.0);
  if (!writeResults)
    return;
  // The row of a start kept would stand for a registration that changed nothing.
  if (keepsStart) {
    Log::info(logCategory, fmt::format("The result file {} is not written: the registration kept its start",
                                       resultFilename));
    return;
  }
  if (!mayWriteOwnFiles()) {
    Log::info(logCategory, fmt::format("The result file {} is not written: the caller fails an implausible result",
                                       resultFilename));
    return;
  }
  try {
    table.save(resultFilename, true, ';');
  } catch (const std::exception& e) {
    Log::error(logCategory, fmt::format("Cannot write the result file {}: {}", resultFilename, e.what()));
    setStatus(Error);
  }
}

bool UltrasoundRegistrationAlgorithm::reportRun(RunStart& start) {
  RegistrationReport& report = start.report;
  const double measureAtEnd = measureOfRun();
  // Where the run started, by its own measure: a placement, initialisation and passes that end
  // worse by that measure have made the data's placement worse, and the start stands. An end
  // that scores no number ranks below a start that does (WorstScore).
  const bool keepsStart = WorstScore::ranksAbove(start.measure, measureAtEnd, ScoreDirection::Maximised);
  if (keepsStart) {
    restoreRunStart(start);
    report.forgetSteps();
    report.setNote(fmt::format("the registration ended worse than it began (LC2 {:.5g} -> {:.5g}): the start is kept",
                               start.measure, measureAtEnd));
    Log::warning(logCategory, fmt::format("The registration ended at a lower LC2 than the start ({:.5g} -> {:.5g}); "
                                          "the data stay where they were",
                                          start.measure, measureAtEnd));
  }
  // Both measured at full resolution: a search on coarser copies scores another LC2.
  if (std::isfinite(start.measure) && std::isfinite(measureAtEnd))
    report.setMeasure(measureOfRunName(), start.measure, std::max(start.measure, measureAtEnd));
  report.setEvaluations(m_evaluations, m_searchSeconds);
  logRegistration(report);
  return keepsStart;
}

bool UltrasoundRegistrationAlgorithm::runInitialization() {
  if (initializationMode == DisaGlobal)
    return runDisaInitialization();
  if (initializationMode == PredictionMaps)
    return runPredictionMapInitialization();
  return false;
}

bool UltrasoundRegistrationAlgorithm::runDisaInitialization() {
  SharedImageSet* weights = weightingMode != 0 ? m_weights.get() : nullptr;
  std::unique_ptr<UltrasoundDISARegistrationAlgorithm> disa =
      m_sweep ? std::make_unique<UltrasoundDISARegistrationAlgorithm>(*m_sweep, m_tomographic, weights)
              : std::make_unique<UltrasoundDISARegistrationAlgorithm>(*m_ultrasoundVolume, m_tomographic, weights);
  disa->setProgress(m_progress);
  disa->setLogsReport(false);
  disa->spacing = targetVolumeSpacing.value();
  disa->mode = UltrasoundDISARegistrationAlgorithm::GlobalRegistration;
  disa->probeDeformation = probeCompression.value();
  disa->considerPointCorrespondences = true;
  // Its point correspondences make the point sets they look for; left empty, they would be
  // all that a run whose start was kept changed in the data.
  const std::optional<std::vector<std::string>> sweepSets = m_sweep ? pointSetNames(*m_sweep) : std::nullopt;
  const std::optional<std::vector<std::string>> tomographicSets = pointSetNames(m_tomographic);
  disa->compute();
  const int status = disa->status();
  disa.reset();
  if (m_sweep)
    dropEmptyPointSetsAddedSince(*m_sweep, sweepSets);
  dropEmptyPointSetsAddedSince(m_tomographic, tomographicSets);
  if (status != Success)
    Log::warning(logCategory, fmt::format("Initialization failed: the DISA registration ended with status {}; "
                                          "continuing without",
                                          status));
  return status == Success;
}

bool UltrasoundRegistrationAlgorithm::runPredictionMapInitialization() {
  SweepGlobalInitAlgorithm* init = globalInitAlgorithm();
  if (!init) {
    Log::warning(logCategory, "Initialization by prediction maps needs a sweep; continuing without");
    return false;
  }
  init->setProgress(m_progress);
  init->setLogsReport(false);
  init->usePredMap = true;
  // The skin surface needs the skin segmentation of another plug-in; without it the step
  // would fail the whole initialisation, so the prediction maps run alone.
  const bool skin = FactoryRegistry::instance().algorithmDescriptor(kSkinSegmentationId) != nullptr;
  if (!skin)
    Log::info(logCategory, "No skin segmentation available: initializing by prediction maps without the skin surface");
  init->useSkinSurface = skin;
  init->compute();
  if (init->status() != Success)
    Log::warning(logCategory, fmt::format("Initialization failed: the global initialization ended with status {}; "
                                          "continuing without",
                                          init->status()));
  return init->status() == Success;
}

SweepGlobalInitAlgorithm* UltrasoundRegistrationAlgorithm::globalInitAlgorithm() {
  if (!m_sweep)
    return nullptr;
  if (!m_globalInit && (m_globalInit = makeGlobalInit())) {
    m_globalInit->usePredMap = true;
    m_globalInit->useSkinSurface = true;
  }
  return m_globalInit.get();
}

std::unique_ptr<SweepGlobalInitAlgorithm> UltrasoundRegistrationAlgorithm::makeGlobalInit() const {
  try {
    return std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, m_tomographic, nullptr);
  } catch (const std::exception& e) {
    Log::error(logCategory, fmt::format("Cannot create the global initialization: {}", e.what()));
    return nullptr;
  }
}

bool UltrasoundRegistrationAlgorithm::runPass(int pass, bool& firstPassRun) {
  Algorithm* registration = prepareRegAlgorithm(pass);
  if (!registration) {
    setStatus(Error);
    Log::error(logCategory, fmt::format("Pass {} cannot be prepared", pass + 1));
    return false;
  }
  Log::info(logCategory, fmt::format("Computing pass {}", pass + 1));
  const Eigen::Matrix4d mRef = m_tomographic.matrix(-1);
  registration->compute();
  setStatus(registration->status());
  if (status() != Success)
    return false;
  if (optimizeGatingOffset) {
    syncGatingMetadata(m_ultrasoundVolume, m_downsampledUltrasound.get());
    syncGatingMetadata(&m_tomographic, m_downsampledTomographic.get());
  }
  if (!sliceBased && usIsMoving && probeCompression && m_tomographic.matrix(-1) != mRef) {
    // The CT/MR volume moved with its deformation: hand the motion to the ultrasound side.
    if (m_ultrasoundVolume)
      restorePose(m_tomographic, mRef, *m_ultrasoundVolume);
  }
  if (auto* passOptimizer = dynamic_cast<OptimizerNL*>(optimizer())) {
    if (!resultFilename.empty() && dynamic_cast<ImageRegistration*>(registration)) {
      if (!firstPassRun)
        m_results->addColumn("SM-Init", passOptimizer->startValue());
      m_results->addColumn(fmt::format("SM-Opt{}", pass + 1), passOptimizer->bestValue());
      if (penalty())
        m_results->addColumn("Error", passOptimizer->error(0));
    }
    m_evaluations += passOptimizer->numberOfEvaluations();
    m_searchSeconds += passOptimizer->runSeconds();
  }
  firstPassRun = true;
  return true;
}

}  // namespace Velkaron::US
