/*
 * Sets up the registration of a tracked sweep or 3D ultrasound volume to a CT or MR volume: it
 * sorts the inputs into roles, moves settings in and out, and keeps the deformation on the data in
 * step with the probe compression switch. createCompatible() decides which input plays which part,
 * and the constructor keeps references to them and reads its starting switches from what the data
 * already carry. configure() applies the parameters first, then the older keys and the nested
 * blocks that build on them; configuration() writes the state back. The optimised deformation
 * lives on the image sets (index -1), not in the algorithm, so it outlives this object and is
 * looked up again at each use.
 */
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Table.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/LinkPose.h"
#include "sdk/reg/OptimizerNL.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/GlSweepStretchDeformation.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {

/// Deformation parameters read from a file: a non-empty list of finite numbers; others are
/// logged and left unused, so the deformation keeps its values.
bool usableParameters(const std::vector<double>& parameters, const char* block) {
  // The empty case comes first because all_of is true for an empty list. It is refused silently,
  // whereas a list holding NaN or infinity is refused with a warning.
  if (parameters.empty())
    return false;
  if (std::all_of(parameters.begin(), parameters.end(), [](double v) { return std::isfinite(v); }))
    return true;
  Log::warning(UltrasoundRegistrationAlgorithm::logCategory,
               fmt::format("Ignoring the \"parameters\" of \"{}\": they must be finite numbers", block));
  return false;
}

constexpr const char* kDotProductDeprecated =
    "Dot product similarity has been deprecated and is no longer supported. Use "
    "'UltrasoundDISARegistrationAlgorithm' or the DISA initialization mode instead";
// Both places that create a sweep stretch, configure() and onProbeCompressionChanged(), pass this
// value, so a stretch is built the same way whichever of them makes it.
constexpr double kStretchDistance = 40.0;

/// An image set whose every image is compatible with the first (same size, type, spacing).
bool imagesCompatible(const SharedImageSet& set) {
  // Starts at 1, so a set of one image passes without a comparison, and an empty set passes
  // without its descriptor being read.
  for (int i = 1; i < set.size(); ++i)
    if (!set.descriptor(i).isApprox(set.descriptor(0)))
      return false;
  return true;
}

// Among several matches the earliest in `volumes` wins; null when none has both the kind and the
// modality. The pointer stays owned by the data.
SharedImageSet* firstOf(const std::vector<SharedImageSet*>& volumes, Data::Kind kind, Data::Modality modality) {
  for (SharedImageSet* v : volumes)
    if (v->kind() == kind && v->modality() == modality)
      return v;
  return nullptr;
}

// Recognises the optional third input by exclusion: a single float image whose modality is none of
// those that already have a role or mean labels. The size test stands before descriptor(0), so an
// empty set is turned down without reading an image it does not have.
bool isFloatVolumeCandidate(const SharedImageSet& v) {
  const Data::Modality m = v.modality();
  return v.size() == 1 && m != Data::Modality::CT && m != Data::Modality::MRI && m != Data::Modality::Ultrasound &&
         m != Data::Modality::Label && v.descriptor(0).pixelType() == PixelType::Float;
}

// Null both when the set has no deformation and when it has one of another type, so callers can
// treat the two alike. The returned pointer shares ownership with the set.
std::shared_ptr<GlProbeDeformation> probeDeformationOf(const SharedImageSet& set) {
  return std::dynamic_pointer_cast<GlProbeDeformation>(set.deformation(-1));
}

// The sweep's counterpart of probeDeformationOf(), with the same meaning of null.
std::shared_ptr<GlSweepStretchDeformation> stretchOf(const SharedImageSet& set) {
  return std::dynamic_pointer_cast<GlSweepStretchDeformation>(set.deformation(-1));
}

}  // namespace

// -- sub-configurations --------------------------------------------------------------------

UltrasoundRegistrationAlgorithm::LandmarkWeightingConfig::LandmarkWeightingConfig() {
  // Sets labels and ranges; the default values come from the member initialisers in the header.
  landmarkFWHM.setAttributes("label: 'Full width at half maximum', min: 0, max: 1000, step: 1, decimals: 0, suffix: ' mm'");
  scalingFactor.setAttributes("label: 'Scaling factor', min: 0, max: 1000, step: 0.05, decimals: 2");
}

// Delegates to the default constructor so that the new parameters are bound to this object (each
// is constructed with `this`) and get their attributes; then the bare values are copied. A
// parameter added to the class needs a line here as well, or a copy falls back to its default.
UltrasoundRegistrationAlgorithm::LandmarkWeightingConfig::LandmarkWeightingConfig(const LandmarkWeightingConfig& o)
  : LandmarkWeightingConfig() {
  landmarkFWHM = o.landmarkFWHM.value();
  scalingFactor = o.scalingFactor.value();
}

UltrasoundRegistrationAlgorithm::SegmentationWeightingConfig::SegmentationWeightingConfig() {
  modelPath.setAttributes("label: 'Model path'");
  modelPath.setKind(ParameterBase::KindFilePath);
  maxDistance.setAttributes("label: 'Max distance', min: 0, max: 1000, step: 0.1, decimals: 1, suffix: ' mm'");
  // The same 0 to 1 range is checked by hand in setUseSegmentationWeighting(); change both
  // together.
  strength.setAttributes("label: 'Strength', min: 0, max: 1, step: 0.01, decimals: 2");
  scalingFactor.setAttributes("label: 'Scaling factor', min: 0, max: 1000, step: 0.05, decimals: 2");
}

// Copies by value for the same reason as LandmarkWeightingConfig: the parameters must belong to
// the copy.
UltrasoundRegistrationAlgorithm::SegmentationWeightingConfig::SegmentationWeightingConfig(
    const SegmentationWeightingConfig& o)
  : SegmentationWeightingConfig() {
  modelPath = o.modelPath.value();
  maxDistance = o.maxDistance.value();
  strength = o.strength.value();
  scalingFactor = o.scalingFactor.value();
}

UltrasoundRegistrationAlgorithm::AdvancedConfig::AdvancedConfig() {
  lc2PatchRadius.setAttributes("label: 'LC2 patch radius', min: 1, max: 99, suffix: ' px'");
  considerVolumeMask.setAttributes("label: 'Consider volume mask'");
  extendedSearchSeed.setAttributes("label: 'Extended search seed', min: 0");
  translationSearchDownsampling.setAttributes("label: 'Translation search downsampling', min: 1, max: 8");
}

// Copies by value like the other blocks. Without its line here, an lc2PatchRadius of 5 would come
// out of a copy as the default 3.
UltrasoundRegistrationAlgorithm::AdvancedConfig::AdvancedConfig(const AdvancedConfig& o) : AdvancedConfig() {
  lc2PatchRadius = o.lc2PatchRadius.value();
  considerVolumeMask = o.considerVolumeMask.value();
  extendedSearchSeed = o.extendedSearchSeed.value();
  translationSearchDownsampling = o.translationSearchDownsampling.value();
}

// -- construction and configuration ---------------------------------------------------------

bool UltrasoundRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  // Two inputs are the ultrasound and the CT or MR volume; a third can only be the float volume.
  if (data.size() != 2 && data.size() != 3)
    return false;
  // An ultrasound image set that is not a sweep gives null here. It is not among the volumes
  // either, so the count below turns it down.
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound));
  std::vector<SharedImageSet*> volumes = data.getImages(Data::Kind::Volume);
  for (SharedImageSet* v : data.getImages(Data::Kind::VolumeSet))
    volumes.push_back(v);
  // Each input must be accounted for as the sweep or as a volume. A sweep and a CT give 1 + 1 = 2
  // and pass; two sweeps and a CT give at most 2 against 3 inputs and are refused.
  if (volumes.size() + (sweep ? 1 : 0) != data.size())
    return false;
  // A sweep takes precedence over an ultrasound volume. Given both and a CT, the ultrasound volume
  // finds no role and the float volume test at the end refuses the three.
  SharedImageSet* first = sweep;
  if (!sweep) {
    // Without a sweep a single ultrasound volume is preferred to a volume set.
    first = firstOf(volumes, Data::Kind::Volume, Data::Modality::Ultrasound);
    if (!first)
      first = firstOf(volumes, Data::Kind::VolumeSet, Data::Modality::Ultrasound);
    // The images of a volume set must share one descriptor; a sweep is not held to this.
    if (!first || !imagesCompatible(*first))
      return false;
  }
  SharedImageSet* tomographic = nullptr;
  // The order of the pairs is the order of preference: single volumes before sets, and CT before
  // MR within each. The loop runs through all four, but the test on `tomographic` keeps the first
  // hit.
  for (const auto& [kind, modality] : {std::pair{Data::Kind::Volume, Data::Modality::CT},
                                       std::pair{Data::Kind::Volume, Data::Modality::MRI},
                                       std::pair{Data::Kind::VolumeSet, Data::Modality::CT},
                                       std::pair{Data::Kind::VolumeSet, Data::Modality::MRI}})
    if (!tomographic)
      tomographic = firstOf(volumes, kind, modality);
  if (!tomographic || !imagesCompatible(*tomographic))
    return false;
  const SharedImageSet* floatVolume = nullptr;
  for (SharedImageSet* v : volumes)
    if (isFloatVolumeCandidate(*v))
      floatVolume = v;
  // Three inputs need a float volume and two must not have one. A sweep, a CT and an MR are three
  // inputs without a float volume, so they are refused rather than one of them being dropped
  // silently.
  if ((data.size() == 3) != (floatVolume != nullptr))
    return false;
  // With a null `out` this is a pure check that creates nothing. Otherwise the caller receives the
  // new algorithm as a raw pointer and has to take ownership.
  if (out)
    *out = new UltrasoundRegistrationAlgorithm(*first, *tomographic, floatVolume);
  return true;
}

UltrasoundRegistrationAlgorithm::UltrasoundRegistrationAlgorithm(SharedImageSet& first, SharedImageSet& tomographic,
                                                                 const SharedImageSet* floatVolume)
  : m_tomographic(tomographic), m_floatVolume(floatVolume) {
  // Either m_sweep or m_ultrasoundVolume is set, not both, and later code branches on which one it
  // is. Neither is owned, nor is the CT or MR volume held by reference, so the data must outlive
  // the algorithm.
  m_sweep = dynamic_cast<UltrasoundSweep*>(&first);
  if (!m_sweep && (first.kind() == Data::Kind::Volume || first.kind() == Data::Kind::VolumeSet))
    m_ultrasoundVolume = &first;
  configureDefaults();
  // What sizes the compounded sweep and the volumes the registration runs on: at a hundredth of
  // a millimetre they would take gigabytes and minutes.
  targetVolumeSpacing.setAttributes("min: 0.25, max: 20");
  // This limit multiplies with the one above: the finest compounding spacing is 25 % of 0.25 mm,
  // that is 0.0625 mm.
  relativeSweepSpacingPercent.setAttributes("min: 25, max: 400");
  describeParameters();
  ensureSubConfigurations();
  // Takes over a probe compression already on the volume, so the switch agrees with the data from
  // the start.
  if (probeDeformationOf(m_tomographic))
    probeCompression = true;
  optimizeGatingOffset = first.components().get<GatingMetadata>() != nullptr;
  // A stretch already on the sweep implies slice-based mode, the mode in which probeCompression
  // stands for the stretch. A probe deformation on the volume comes first: with it the stretch is
  // not looked at.
  if (m_sweep && !probeCompression && stretchOf(*m_sweep)) {
    sliceBased = true;
    probeCompression = true;
  }
  // Connected last, so the assignments above do not run the handler, which would act on the
  // deformations they were read from.
  probeCompression.signalValueChanged.connect(this, [this](const bool& on) { onProbeCompressionChanged(on); });
}

UltrasoundRegistrationAlgorithm::~UltrasoundRegistrationAlgorithm() {
  // The registration is released before the volumes it was built on, and the links before the
  // full-size copies they join. The input data are left alone, including a deformation attached to
  // them.
  customWeightingFunction = nullptr;
  m_globalInit.reset();
  m_registrationSettings.reset();
  m_registration.reset();
  m_searchUltrasound.reset();
  m_searchTomographic.reset();
  m_searchWeights.reset();
  m_tomographicLink.reset();
  m_ultrasoundLink.reset();
  m_compounded.reset();
  m_downsampledUltrasound.reset();
  m_weights.reset();
  m_downsampledTomographic.reset();
}

void UltrasoundRegistrationAlgorithm::describeParameters() {
  // One table for the labels and descriptions, so a new top-level parameter needs a row here.
  // transformationMode, resultFilename and caseName are plain members rather than parameters;
  // configuration() describes those by hand.
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&targetVolumeSpacing, "label: 'Volume spacing [mm]', description: 'spacing the volumes are downsampled to for "
                           "the registration; also the base of the compounding spacing of the sweep'"},
    {&relativeSweepSpacingPercent, "label: 'Ultrasound spacing [%]', description: 'spacing of the "
                                   "compounded sweep as a percentage of targetVolumeSpacing'"},
    {&usIsMoving, "label: 'US is moving', description: 'the registration moves the ultrasound; off: it moves the "
                  "CT or MR volume'"},
    {&sliceBased, "label: 'Slice-based', description: 'register the sweep frames by slice-to-volume registration "
                  "instead of a compounded volume'"},
    {&weightingMode, "label: 'Weighting', description: 'weightings of the similarity, a bit set: 1 segmentation "
                     "(block segmentationWeighting), 2 landmarks (block landmarkWeighting), 4 custom; 0 none'"},
    {&landmarkWeighting, "label: 'Landmark weighting', description: 'settings of the landmark weighting: "
                         "landmarkFWHM (mm) and scalingFactor'"},
    {&segmentationWeighting, "label: 'Segmentation weighting', description: 'settings of the segmentation "
                             "weighting: modelPath, maxDistance (mm), strength (0 to 1) and scalingFactor'"},
    {&weightingCombinationMode, "label: 'Weighting combination', description: 'how several weightings combine: 0 "
                                "multiplication, 1 weighted geometric mean, 2 weighted arithmetic mean'"},
    {&initializationMode, "label: 'Initialization', description: 'global initialisation before the passes: 0 "
                          "none, 1 prediction maps, 2 DISA global'"},
    {&probeCompression, "label: 'Probe compression', description: 'also optimise the probe compression of the "
                        "volume (slice-based: the stretch of the sweep)'"},
    {&optimizeGatingOffset, "label: 'Optimize gating offset', description: 'also optimise the gating phase "
                            "offset of gated data'"},
    {&advanced, "label: 'Advanced', description: 'similarity settings: lc2PatchRadius (px), considerVolumeMask, "
                "extendedSearchSeed, translationSearchDownsampling (the translation search compares the volumes "
                "at this many times the spacing of the passes; 1: the same)'"},
  };
  for (const auto& [parameter, text] : texts)
    parameter->setAttributes(text);
}

void UltrasoundRegistrationAlgorithm::ensureSubConfigurations() {
  // The setters reach into these blocks with -> and no check, so each must hold an object before
  // one of them is called.
  landmarkWeighting.emplace();
  segmentationWeighting.emplace();
  advanced.emplace();
}

void UltrasoundRegistrationAlgorithm::declareConfigureOnly(Properties& declarations) const {
  // Covers keys configure() reads by hand; a key added there needs its declaration here. The
  // defaults named in these texts, 1 for the strength and 20 for the distance, are literals in
  // configure() and have to change with them.
  declareKey<std::string>(declarations, "usSegModelPath",
                          "label: 'Segmentation model (older key)', description: 'a model path here switches the "
                          "segmentation weighting on with it, as \"modelPath\" of the block segmentationWeighting'");
  declareKey<double>(declarations, "usSegWeightStrength",
                     "label: 'Segmentation weight strength (older key)', description: 'read with usSegModelPath: "
                     "the weighting strength (default 1)', min: 0, max: 1");
  declareKey<double>(declarations, "usSegWeightMaxDist",
                     "label: 'Segmentation weight distance [mm] (older key)', description: 'read with "
                     "usSegModelPath: the distance from the segmentation at which the weight ends (default 20)', "
                     "min: 0, max: 1000");
  declareKey<bool>(declarations, "dotProductSimilarity",
                   "label: 'Dot product similarity (withdrawn)', description: '1 is refused with an error: "
                   "US.UltrasoundDISARegistration or the DISA initialisation take its place'");
  declareKey<bool>(declarations, "globalInit",
                   "label: 'Global initialisation', description: '1 picks an initialisation when none is chosen: "
                   "DISA Global without passes, Prediction Maps with passes'");
  declareBlock(declarations, "Registration Algorithm",
               fmt::format("description: 'settings copied into every image registration the passes create (its "
                           "Optimizer block, for instance)', {}: 'the image registration of each pass'",
                           kKeysOfAttribute));
  Properties& init = declareBlock(declarations, "Sweep Init 3D",
                                  "description: 'settings of the global initialisation (the keys of "
                                  "US.SweepGlobalInit)'");
  // A temporary initialisation is made just to list its keys. Without a sweep, or when
  // makeGlobalInit() returns null, the block is declared with no keys inside.
  if (const std::unique_ptr<SweepGlobalInitAlgorithm> globalInit = m_sweep ? makeGlobalInit() : nullptr)
    addDeclarations(init, globalInit->declarations());
  for (const char* model : {"ProbeCompressionModel", "SweepStretchModel"})
    declareKey<std::vector<double>>(
      declareBlock(declarations, model,
                   "description: 'the parameters of the deformation the registration optimises (probe compression "
                   "of the volume, or the stretch of the sweep in slice-based mode)'"),
      "parameters", "label: 'Deformation parameters', description: 'the deformation's parameters, as it wrote them'");
}

// The order matters: parameters, then older keys that override them, then transformationMode,
// which the choice of initialisation reads, and last the blocks that touch the data. A null `p`
// changes nothing.
void UltrasoundRegistrationAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  // The older keys read below keep to their declared ranges, as the parameters do.
  Properties accepted;
  // `p` is pointed at the accepted values, so the base class and each read below see the same
  // filtered settings. `accepted` is declared at function level because `p` may refer to it until
  // the end.
  p = &acceptedValues(*this, *p, accepted);
  Algorithm::configure(p);
  ensureSubConfigurations();
  std::string legacyModel;
  // Read after the parameters, so the older key wins over a modelPath in the block. It adds its
  // bit and keeps the others: a weightingMode of 2 (landmarks) becomes 3. Strength and distance
  // are set along with it, to 1 and 20 where their older keys are missing.
  if (p->getParam("usSegModelPath", legacyModel) && !legacyModel.empty()) {
    weightingMode = weightingMode | SegmentationWeighting;
    segmentationWeighting->modelPath = legacyModel;
    segmentationWeighting->strength = p->param<double>("usSegWeightStrength", 1.0);
    segmentationWeighting->maxDistance = p->param<double>("usSegWeightMaxDist", 20.0);
  }
  if (p->param<bool>("dotProductSimilarity", false))
    Log::error(logCategory, kDotProductDeprecated);
  p->getParam("transformationMode", transformationMode);
  p->getParam("resultFilename", resultFilename);
  p->getParam("caseName", caseName);
  // An initialisation chosen explicitly is kept. Otherwise transformationMode 0 gives DisaGlobal,
  // and 3, for instance, gives PredictionMaps. A false value changes nothing here, unlike
  // setGlobalInit(false), which clears the choice.
  if (p->param<bool>("globalInit", false) && initializationMode == None)
    initializationMode = transformationMode == 0 ? DisaGlobal : PredictionMaps;
  // Keeps its own copy, since the passes use it long after `p` may be gone. Without the block,
  // settings from an earlier call stay.
  if (const Properties* settings = p->subProperties("Registration Algorithm"))
    m_registrationSettings = std::make_unique<Properties>(*settings);
  if (!m_sweep)
    return;
  // Replaces any earlier initialisation with a new one before configuring it. When none can be
  // made, m_globalInit ends up null and the block is not applied.
  if (const Properties* init = p->subProperties("Sweep Init 3D"))
    if ((m_globalInit = makeGlobalInit()))
      m_globalInit->configure(init);
  std::vector<double> parameters;
  // The two models exclude each other: with both blocks present the probe compression is used and
  // the stretch block is not read.
  if (const Properties* model = p->subProperties("ProbeCompressionModel")) {
    std::shared_ptr<GlProbeDeformation> deformation = probeDeformationOf(m_tomographic);
    if (!deformation)
      deformation = std::make_shared<GlProbeDeformation>();
    // Unusable parameters leave the deformation with the values it had, or with its defaults when
    // it was just made; it is attached either way.
    if (model->getParam("parameters", parameters) && usableParameters(parameters, "ProbeCompressionModel"))
      deformation->setParameters(parameters);
    deformation->setProbeParameters(m_sweep);
    m_tomographic.setDeformation(deformation, -1);
  } else if (const Properties* model = p->subProperties("SweepStretchModel")) {
    // A stretch already on the sweep is kept rather than rebuilt. It is looked up again below
    // because creating one need not have succeeded.
    if (!stretchOf(*m_sweep))
      GlSweepStretchDeformation::createAndApply(*m_sweep, kStretchDistance, m_floatVolume);
    if (model->getParam("parameters", parameters) && usableParameters(parameters, "SweepStretchModel"))
      if (std::shared_ptr<GlSweepStretchDeformation> stretch = stretchOf(*m_sweep))
        stretch->setParameters(parameters);
  }
}

std::vector<OutputGate::Target> UltrasoundRegistrationAlgorithm::filesToWrite() const {
  return OutputGate::namedBySetting("resultFilename", resultFilename);
}

void UltrasoundRegistrationAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  p->setParam("transformationMode", transformationMode);
  // Every bit set of the three passes lies in 0 to 7; a value beyond names a pass there is not.
  p->setParamAttributes("transformationMode",
                        {{"label", "Passes"},
                         {"description", "a bit set: 1 Translation Search, 2 Local Rigid, 4 Local Affine; a new "
                                         "algorithm runs none: --set transformationMode=3 registers"},
                         {"min", "0"},
                         {"max", std::to_string(kAllPasses)}});
  p->setParam("resultFilename", resultFilename);
  p->setParamAttributes("resultFilename", {{"label", "Result file"},
                                           {"description", "file that receives the result table (; separated: "
                                                           "measures, pose changes, time); empty writes none"}});
  p->setParam("caseName", caseName);
  p->setParamAttributes("caseName", {{"label", "Case name"},
                                     {"description", "the value of the Case column of the result table"}});
  std::vector<double> parameters;
  // Looks at the volume before the sweep, the order in which configure() reads the blocks, so at
  // most one model is written even when both sides carry a deformation.
  if (std::shared_ptr<GlProbeDeformation> deformation = probeDeformationOf(m_tomographic)) {
    deformation->parameters(parameters);
    p->addSubProperties("ProbeCompressionModel")->setParam("parameters", parameters);
  } else if (m_sweep) {
    if (std::shared_ptr<GlSweepStretchDeformation> stretch = stretchOf(*m_sweep)) {
      stretch->parameters(parameters);
      p->addSubProperties("SweepStretchModel")->setParam("parameters", parameters);
    }
  }
}

// Carries the switch over to the data: in slice-based mode it adds or removes the stretch of the
// sweep, otherwise the probe deformation of the CT or MR volume. The value of sliceBased at the
// moment of the switch decides which.
void UltrasoundRegistrationAlgorithm::onProbeCompressionChanged(bool on) {
  if (sliceBased) {
    if (!m_sweep)
      return;
    // Switching on with a stretch already present falls through both branches, which keeps its
    // parameters.
    if (on && !stretchOf(*m_sweep))
      GlSweepStretchDeformation::createAndApply(*m_sweep, kStretchDistance, m_floatVolume);
    else if (!on && m_sweep->deformation(-1))
      GlSweepStretchDeformation::remove(*m_sweep);
    return;
  }
  if (!on) {
    // Drops the set's hold on the deformation. Its parameters are lost unless something else
    // shares ownership, as the start of a run does.
    m_tomographic.setDeformation(nullptr, -1);
    return;
  }
  // An existing deformation is reused so that its parameters survive; its probe settings are taken
  // anew from the ultrasound side in both cases.
  std::shared_ptr<GlProbeDeformation> deformation = probeDeformationOf(m_tomographic);
  if (!deformation) {
    deformation = std::make_shared<GlProbeDeformation>();
    m_tomographic.setDeformation(deformation, -1);
  }
  deformation->setProbeParameters(m_sweep ? static_cast<SharedImageSet*>(m_sweep) : m_ultrasoundVolume);
}

ParametricDeformation* UltrasoundRegistrationAlgorithm::deformation() const {
  // The raw pointer belongs to the data set. Switching probeCompression off can destroy the
  // object, so callers should fetch it again rather than keep it.
  if (auto* d = dynamic_cast<ParametricDeformation*>(m_tomographic.deformation(-1).get()))
    return d;
  if (m_sweep)
    return dynamic_cast<ParametricDeformation*>(m_sweep->deformation(-1).get());
  return nullptr;
}

// -- setters ----------------------------------------------------------------------------------

void UltrasoundRegistrationAlgorithm::setDotProductSimilarity(bool) {
  // Logs the error for true and false alike and changes no setting.
  Log::error(logCategory, kDotProductDeprecated);
}

// Stores the two values and nothing more. They are plain members, so configuration() does not
// write them, unlike the seed in the advanced block.
void UltrasoundRegistrationAlgorithm::setExtendedSearch(double value, int count) {
  m_extendedSearchValue = value;
  m_extendedSearchCount = count;
}

// Switching on keeps a mode that was already chosen. Otherwise the choice depends on
// transformationMode at this moment, so set the passes first: picking them afterwards does not
// turn DisaGlobal into PredictionMaps.
void UltrasoundRegistrationAlgorithm::setGlobalInit(bool on) {
  if (!on)
    initializationMode = None;
  else if (initializationMode == None)
    initializationMode = transformationMode == 0 ? DisaGlobal : PredictionMaps;
}

void UltrasoundRegistrationAlgorithm::setKeepZerosDuringDownsampling(bool keep) {
  if (!keep)
    Log::warning(logCategory, "setKeepZerosDuringDownsampling(false) is deprecated. Keep zeros is always true now.");
}

void UltrasoundRegistrationAlgorithm::setUseSegmentationWeighting(const std::string& modelPath, double maxDistance,
                                                                  double strength) {
  // Written as a negated conjunction so that NaN is refused too: a comparison with NaN is false,
  // which makes the whole condition true. A refused call leaves the mode and the block as they
  // were.
  if (!(strength <= 1.0 && maxDistance > 0.0 && strength >= 0.0)) {
    Log::error(logCategory, "Segmentation weighting maxDistance must be non-negative and strength must be in [0, 1]");
    return;
  }
  weightingMode = weightingMode | SegmentationWeighting;
  segmentationWeighting->modelPath = modelPath;
  segmentationWeighting->strength = strength;
  segmentationWeighting->maxDistance = maxDistance;
}

void UltrasoundRegistrationAlgorithm::setUseLandmarkWeighting(double fwhm) {
  // NaN fails this test and takes the fallback as well.
  if (fwhm > 0.0) {
    weightingMode = weightingMode | LandmarkWeighting;
    landmarkWeighting->landmarkFWHM = fwhm;
    return;
  }
  Log::warning(logCategory, "Landmark weighting FWHM must be positive. Fall back to default weighting.");
  // Clears the whole bit set, not just the landmark bit: a mode of 3 (segmentation and landmarks)
  // becomes 0.
  weightingMode = 0;
}

void UltrasoundRegistrationAlgorithm::setLandmarkWeighting(double fwhm) {
  // A value that is not positive matters only while landmark weighting is on. With mode 1, a width
  // of 0 is ignored and segmentation stays; with mode 3 it is passed on and resets the mode to 0.
  if (fwhm > 0.0 || (weightingMode & LandmarkWeighting))
    setUseLandmarkWeighting(fwhm);
}

bool UltrasoundRegistrationAlgorithm::hasLandmarks() const {
  // The penalty may have points of which none is selected; that counts as no landmarks.
  const PointsOnImage* points = landmarkSource();
  return points && !points->selectedPoints().empty();
}

// The result points into the attached penalty and is good only as long as that penalty lives. Null
// for another penalty or none, and also when the global initialisation has no points.
const PointsOnImage* UltrasoundRegistrationAlgorithm::landmarkSource() const {
  // The penalties that carry points marked on the sweep: the point correspondences and the
  // global initialisation (which has them only with an anatomy as third input).
  if (const auto* correspondences = dynamic_cast<const SweepPointCorrAlgorithm*>(penalty()))
    return &correspondences->sweepPoints();
  if (const auto* init = dynamic_cast<const SweepGlobalInitAlgorithm*>(penalty()))
    return init->sweepPoints();
  return nullptr;
}

std::string UltrasoundRegistrationAlgorithm::inputsChanged() const {
  // Without a pass or an initialisation compute() moves nothing (it warns and names one).
  if (!nothingToDo().empty())
    return "";
  return usIsMoving ? "the pose of the sweep" : "the pose of the volume";
}

std::string UltrasoundRegistrationAlgorithm::nothingToDo() const {
  // An empty string means there is work to do. Either choice is enough: transformationMode 0 with
  // DisaGlobal still registers.
  if (transformationMode != 0 || initializationMode != None)
    return "";
  return std::string("no pass and no initialization chosen, so there is nothing to register: ") + kNoPassHint;
}

}  // namespace Velkaron::US
