// The passes of UltrasoundRegistrationAlgorithm: the registration and the optimiser of each.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/OptimizingAlgorithm.h"
#include "sdk/reg/ParametricDeformableRegistration.h"
#include "sdk/reg/ParametricImageRegistration.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <cmath>

namespace Velkaron::US {

namespace {

/// The translation search ends once this many evaluations have not raised the best LC2 by
/// more than this share of it.
constexpr int kSearchStallEvaluations = 200;
// With a best LC2 of 0.4, a rise has to exceed 0.0004 to count as progress.
constexpr double kSearchStallGain = 1e-3;

// Indexed by the zero-based pass number, whose bit in transformationMode is 1 << pass: 1, 2 and 4
// in this order.
constexpr const char* kPassNames[] = {"Translation Search", "Local Rigid", "Local Affine"};

// The clamp keeps the index inside the table, so a number out of range still yields a name: 5
// gives "Local Affine".
const char* passName(int pass) {
  return kPassNames[std::clamp(pass, 0, 2)];
}

/// Whether a block or any block below it holds an "Optimizer" block.
bool holdsOptimizerBlock(const Properties& p) {
  // Searches depth first and stops at the first hit. The name of the block passed in is not
  // tested, just the names below it.
  for (const auto& child : p.allSubProperties())
    if (child->name() == "Optimizer" || holdsOptimizerBlock(*child))
      return true;
  return false;
}

}  // namespace

// Passes count from 0 in the code and from 1 in messages: pass 0 reads "pass 1 (Translation
// Search)".
std::string UltrasoundRegistrationAlgorithm::passTitle(int pass) {
  return fmt::format("pass {} ({})", pass + 1, passName(pass));
}

// The names follow the order of the optimiser's entries, and their number serves
// createPassOptimizer as the default dimension. The affine pass with a two-parameter compression
// and the gating offset gives 6 + 6 + 2 + 1 = 15.
std::vector<std::string> UltrasoundRegistrationAlgorithm::passParameterNames(int pass) const {
  std::vector<std::string> names = {"Translation X", "Translation Y", "Translation Z",
                                    "Rotation X",    "Rotation Y",    "Rotation Z"};
  if (pass == 2)
    for (const char* name : {"Scale X", "Scale Y", "Scale Z", "Shear XY", "Shear XZ", "Shear YZ"})
      names.emplace_back(name);
  if (probeCompression) {
    const ParametricDeformation* d = deformation();
    // Without a deformation object two entries are assumed. createPassOptimizer falls back to the
    // same 2, and the two must agree or its count of compression entries no longer fits the names.
    const int c = d ? d->numberOfParameters() : 2;
    for (int i = 1; i <= c; ++i)
      names.push_back("Deformation " + std::to_string(i));
  }
  if (optimizeGatingOffset)
    names.emplace_back("Gating Offset");
  return names;
}

// Builds a fresh optimiser for one pass. An n of 0 takes the dimension from the parameter names;
// the slice registration passes its own n, which may be larger because its vector can hold further
// entries. deformationEntry is the index of the first compression entry there; a negative one
// means the last c entries.
std::shared_ptr<OptimizerNL> UltrasoundRegistrationAlgorithm::createPassOptimizer(int pass, int n,
                                                                                  int deformationEntry) const {
  const std::vector<std::string> names = passParameterNames(pass);
  const int k = static_cast<int>(names.size());
  // The pose entries lead the vector: 6 rigid ones, or 12 once scale and shear join in the affine
  // pass.
  const int e = pass == 2 ? 12 : 6;
  const ParametricDeformation* d = deformation();
  const int c = probeCompression ? (d ? d->numberOfParameters() : 2) : 0;
  if (n == 0)
    n = k;
  auto optimizer = std::make_shared<OptimizerNL>(n, pass == 0 ? OptimizerNL::kDirect : OptimizerNL::kBobyqa);
  // LC2 is a similarity, so the optimiser has to look for its maximum.
  optimizer->setMinimize(false);
  // The names describe a vector of exactly k entries; on a longer one they would label the wrong
  // parameters.
  if (n == k)
    optimizer->setParamNames(names);
  if (pass == 0) {
    optimizer->setTolerance(0.1);
    optimizer->setRelativeTolerance(0.07);
    optimizer->setMaxEval(1000);
    // Only the first three entries, the translations, are searched; rotations and whatever follows
    // keep their values until a local pass.
    std::vector<bool> selection(static_cast<size_t>(n), false);
    for (int j = 0; j < std::min(3, n); ++j)
      selection[static_cast<size_t>(j)] = true;
    optimizer->setSelection(selection);
    // DIRECT divides a box into ever smaller ones, so it cannot start without finite bounds.
    optimizer->setBounds(20.0);
    // DIRECT finds the basin within a few hundred evaluations and then refines its optimum to
    // hundredths of a millimetre, which the local pass after it does anyway.
    optimizer->setStallLimit(kSearchStallEvaluations, kSearchStallGain);
  } else {
    optimizer->setTolerance(0.01);
    if (n > k) {
      // Frees the leading pose entries and the compression entries and holds the rest. For n = 20,
      // e = 6 and c = 2, no given index makes first 18 and selects 0 to 5, 18 and 19; an index of
      // 14 selects 0 to 5, 14 and 15. With c = 0 the second range is empty.
      const int first = deformationEntry < 0 ? n - c : deformationEntry;
      std::vector<bool> selection(static_cast<size_t>(n), false);
      for (int j = 0; j < n; ++j)
        selection[static_cast<size_t>(j)] = j < e || (j >= first && j < first + c);
      optimizer->setSelection(selection);
    }
    if (pass == 1)
      optimizer->setScale(2.0);
    if (m_extendedSearchValue > 0.0 && m_extendedSearchCount >= 2) {
      optimizer->setMode(1, m_extendedSearchValue, m_extendedSearchCount, false);
      // A negative seed would wrap round to a huge unsigned number, so it is raised to 0.
      optimizer->setSeed(static_cast<unsigned long>(std::max(0, advanced->extendedSearchSeed.value())));
    }
  }
  optimizer->setProgress(m_progress, passName(pass));
  optimizer->setIgnoreNonFinite(true);
  // Looks for the bits of the next two passes. In mode 5 (1 + 4) pass 0 finds bit 4 and gets the
  // reporting value 0, while pass 2 finds none and gets 1. Bits beyond 4 name no pass and are
  // refused by compute().
  const bool laterPass = (transformationMode & (1 << (pass + 1))) || (transformationMode & (1 << (pass + 2)));
  optimizer->setReporting(laterPass ? 0 : 1, 1);
  return optimizer;
}

// Makes m_registration ready for one pass and returns it without giving up ownership: the pointer
// holds until a later preparation replaces the registration. Null means there is nothing to
// compare, which runPass turns into an error.
Algorithm* UltrasoundRegistrationAlgorithm::prepareRegAlgorithm(int pass) {
  SharedImageSet* fixed = m_downsampledTomographic ? m_downsampledTomographic.get() : &m_tomographic;
  if (sliceBased)
    return prepareSliceRegistration(pass, fixed);
  const std::optional<ComparedVolumes> volumes = passVolumes(pass);
  if (!volumes)
    return nullptr;
  ImageRegistration* registration = prepareVolumeRegistration(pass, *volumes);
  // A configured optimiser is kept only when the run is a single local pass. In a run of several
  // passes one set of optimiser settings would have to serve them all, so each pass gets its own
  // instead.
  if (m_registrationSettings && (transformationMode == 2 || transformationMode == 4) &&
      holdsOptimizerBlock(*m_registrationSettings) && registration->optimizer()) {
    registration->optimizer()->setProgress(m_progress);
    return registration;
  }
  std::shared_ptr<OptimizerNL> optimizer = createPassOptimizer(pass, 0);
  // On coarser copies the search scores another LC2 than the report tells: its line says which.
  if (volumes->moving == m_searchUltrasound.get())
    optimizer->setProgress(m_progress, fmt::format("{}, LC2 at {:g} mm", passName(pass),
                                                   volumes->moving->descriptor(-1).spacing().maxCoeff()));
  registration->setOptimizer(optimizer);
  return registration;
}

// Picks the images a pass compares, preferring the downsampled copies to the originals. The
// pointers are not owned and last only as long as the members they come from.
std::optional<UltrasoundRegistrationAlgorithm::ComparedVolumes> UltrasoundRegistrationAlgorithm::passVolumes(int pass) {
  SharedImageSet* fixed = m_downsampledTomographic ? m_downsampledTomographic.get() : &m_tomographic;
  SharedImageSet* moving = m_downsampledUltrasound ? m_downsampledUltrasound.get() : m_ultrasoundVolume;
  if (!moving || moving->size() == 0 || fixed->size() == 0)
    return std::nullopt;
  // The translation search scores a thousand poses: on coarser copies each costs a fraction,
  // and its patches cover the same millimetres. The local passes refine at full resolution.
  if (pass == 0 && preProcessSearchVolumes(*moving, *fixed))
    return ComparedVolumes{m_searchUltrasound.get(), m_searchTomographic ? m_searchTomographic.get() : fixed,
                           m_searchWeights ? m_searchWeights->get(-1) : nullptr,
                           searchPatchRadius(*moving, *m_searchUltrasound)};
  // Passes 1 and 2 end here, and so does the translation search when no coarser copies were made.
  return ComparedVolumes{moving, fixed, m_weights ? m_weights->get(-1) : nullptr, advanced->lc2PatchRadius};
}

ImageRegistration* UltrasoundRegistrationAlgorithm::prepareVolumeRegistration(int pass, const ComparedVolumes& volumes) {
  SharedImageSet* moving = volumes.moving;
  SharedImageSet* fixed = volumes.fixed;
  // True when the ultrasound itself is moved. With compression the CT/MR volume moves together
  // with its deformation instead, and runPass hands that motion to the ultrasound afterwards.
  const bool d = usIsMoving && !probeCompression;
  auto* registration = dynamic_cast<ImageRegistration*>(m_registration.get());
  // A registration is reused by the passes that compare the same volumes.
  if (registration &&
      (registration->parametric()->image1() != moving || registration->parametric()->image2() != fixed)) {
    // The raw pointer is cleared along with its owner; left as it was, it would point to a
    // destroyed registration and skip the creation below.
    m_registration.reset();
    registration = nullptr;
  }
  if (!registration) {
    // A deformation on the CT/MR volume takes precedence over gating. The model is fixed at
    // construction, so a reused registration keeps the one it was made with.
    int model = ImageRegistration::ModelLinear;
    if (fixed->deformation(-1))
      model = ImageRegistration::ModelDeformable;
    else if (optimizeGatingOffset && inputSupportsGatingOffsetOptimization())
      model = ImageRegistration::ModelLinearGated;
    m_registration = std::make_unique<ImageRegistration>(moving, fixed, model, !d);
    registration = static_cast<ImageRegistration*>(m_registration.get());
    // A software rasteriser runs the GPU's LC2 on the CPU's cores anyway, through many more
    // steps: there the CPU computes the same value several times faster. A "Registration
    // Algorithm" block that asks for either still decides.
    registration->parametric()->similarityMeasure().useGPU = !GL::ContextManager::get().isSoftwareRenderer();
    // The settings are read at creation only and before the setters below, so the patch size,
    // weights, penalty and mask use set there win over configured values.
    if (m_registrationSettings)
      registration->configure(m_registrationSettings.get());
  }
  registration->setPreprocessingOptions(ImageRegistration::PreprocessingIgnoreZeros);
  ParametricImageRegistration& parametric = *registration->parametric();
  auto* deformable = dynamic_cast<ParametricDeformableRegistration*>(&parametric);
  if (fixed->deformation(-1) && deformable)
    deformable->setUseLinear(true);
  else if (d)
    parametric.setMovingImage(moving);
  Eigen::Matrix4d reference = Eigen::Matrix4d::Identity();
  // Only the translation of the inverse pose is taken, the axes stay unrotated: a pose that merely
  // shifts by (10, 0, 0) gives a reference at (-10, 0, 0).
  reference.block<3, 1>(0, 3) = moving->matrix(-1).inverse().block<3, 1>(0, 3);
  parametric.setReferenceFrame(reference);
  // Set on every call, because the affine pass may reuse the registration of the rigid one, and a
  // later measurement as pass 1 has to switch it off again.
  parametric.setAffine(pass == 2);
  parametric.setGatingParameter(optimizeGatingOffset && inputSupportsGatingOffsetOptimization());
  parametric.setPenalty(penalty());
  parametric.setWeights(volumes.weights, nullptr);
  parametric.similarityMeasure().patchSize = volumes.patchRadius;
  parametric.similarityMeasure().useImg2Mask = advanced->considerVolumeMask.value();
  return registration;
}

// Asks for pass 1 because pass 0 could choose the coarser search copies, whose LC2 is not
// comparable. This may replace m_registration, so pointers to the earlier one must not be used
// afterwards. Without volumes the result is NaN.
double UltrasoundRegistrationAlgorithm::measureAtFullResolution() {
  const std::optional<ComparedVolumes> volumes = passVolumes(1);
  if (!volumes)
    return std::nan("");
  return prepareVolumeRegistration(1, *volumes)->parametric()->currentValue();
}

// In slice mode the name comes from the slice registration, so measureOfRun, which creates it, has
// to run first, as reportRun does.
std::string UltrasoundRegistrationAlgorithm::measureOfRunName() const {
  if (auto* slices = dynamic_cast<const SliceToVolumeRegistrationAlgorithm*>(m_registration.get()); slices && sliceBased)
    return slices->measureName();
  return fmt::format("LC2 of the volumes at {:g} mm", targetVolumeSpacing.value());
}

// Gives the one score by which reportRun compares start and end, so both calls must measure the
// same way. NaN stands for a run that cannot be scored.
double UltrasoundRegistrationAlgorithm::measureOfRun() {
  if (!sliceBased)
    return measureAtFullResolution();
  SharedImageSet* fixed = m_downsampledTomographic ? m_downsampledTomographic.get() : &m_tomographic;
  prepareSliceRegistration(1, fixed);
  auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(m_registration.get());
  return slices ? slices->evaluate() : std::nan("");
}

int UltrasoundRegistrationAlgorithm::searchPatchRadius(const SharedImageSet& full, const SharedImageSet& coarse) const {
  const double ratio = full.descriptor(-1).spacing().x() / coarse.descriptor(-1).spacing().x();
  // Rounds up so that the patch covers at least the same distance: radius 4 at 1 mm becomes ceil(4
  // / 3) = 2 at 3 mm. The 1e-6 keeps a product just above a whole number from gaining an extra
  // voxel, and the radius never falls below 1.
  return std::max(1, static_cast<int>(std::ceil(advanced->lc2PatchRadius * ratio - 1e-6)));
}

// The slice registration is built once and shared by the passes; its options are set at creation,
// while the title and the optimiser change with each pass.
Algorithm* UltrasoundRegistrationAlgorithm::prepareSliceRegistration(int pass, SharedImageSet* fixed) {
  if (!m_sweep || !fixed || fixed->size() == 0)
    return nullptr;
  auto* registration = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(m_registration.get());
  if (!registration) {
    m_registration.reset();
    m_registration = std::make_unique<SliceToVolumeRegistrationAlgorithm>(fixed, m_sweep, nullptr);
    registration = static_cast<SliceToVolumeRegistrationAlgorithm*>(m_registration.get());
    registration->setMoveVolume(!usIsMoving);
    registration->setSingleFrame(false);
    registration->setProgress(m_progress);
    registration->setDownsampling(2);
    registration->setLC2PatchSize(9);
    registration->setPenalty(penalty());
    registration->setMaxFrames(50);
  }
  // Its reports are the run's: one name for the run, the pass told with it.
  registration->setReportTitle("Ultrasound registration, " + passTitle(pass));
  // Every pass its own optimiser: the translation search must not leave the later passes
  // bounded to the translations.
  const int n = registration->createDefaultOptimizer()->dimension();
  // The default optimiser served just to learn the vector's length n, which the slice registration
  // decides; this one takes its place.
  registration->setOptimizer(createPassOptimizer(pass, n, sliceDeformationEntry(*registration, n)));
  return registration;
}

int UltrasoundRegistrationAlgorithm::sliceDeformationEntry(const SliceToVolumeRegistrationAlgorithm& registration,
                                                           int n) const {
  // The sweep's own deformation (the stretch model) sits just before the trailing entries;
  // without one, the trailing "Deformation" and "Compression" drive the volume's compression.
  const int trailing = registration.trailingIndex(n);
  const ParametricDeformation* d = deformation();
  // Without compression the index has no effect, since createPassOptimizer then selects zero
  // compression entries.
  if (!probeCompression || !d)
    return trailing;
  // Compares the objects, not their values: with a trailing index of 17 and two parameters, the
  // sweep's own deformation starts at 15, one held by the CT/MR volume at 17.
  const bool sweepDeformed = m_sweep && m_sweep->deformation(-1).get() == d;
  return sweepDeformed ? trailing - d->numberOfParameters() : trailing;
}

// The optimiser belongs to the current registration and is null before one exists. Read its counts
// before a measurement that may replace the registration, as endPreparedRun does ahead of
// reportRun.
Optimizer* UltrasoundRegistrationAlgorithm::optimizer() const {
  if (auto* registration = dynamic_cast<ImageRegistration*>(m_registration.get()))
    return registration->optimizer();
  if (auto* registration = dynamic_cast<OptimizingAlgorithm*>(m_registration.get()))
    return registration->optimizer();
  return nullptr;
}

// Both sides need more than one image, yet a phase on either side is enough: ten CT phases against
// a single ultrasound volume give false.
bool UltrasoundRegistrationAlgorithm::inputSupportsGatingOffsetOptimization() const {
  if (!m_ultrasoundVolume || m_tomographic.size() <= 1 || m_ultrasoundVolume->size() <= 1)
    return false;
  // CT/MR metadata without a phase does not settle the answer; the ultrasound's metadata is asked
  // next.
  if (const GatingMetadata* gating = m_tomographic.components().get<GatingMetadata>())
    if (gating->hasPhase(m_tomographic.size()))
      return true;
  if (const GatingMetadata* gating = m_ultrasoundVolume->components().get<GatingMetadata>())
    return gating->hasPhase(m_ultrasoundVolume->size());
  return false;
}

}  // namespace Velkaron::US
