#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlGradient.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlNoiseFilter.h"
#include "sdk/gl/GlPolarToCartesian.h"
#include "sdk/gl/GlSeparableConvolutionFilter.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/ClRayModel.h"
#include "us/simulation/ClRayTracing.h"
#include "us/simulation/HybridGeometryTestLines.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>

namespace Velkaron::US {

unsigned char geometryTestMode = 0;

namespace {

constexpr const char* kHybridCategory = "UltrasoundSimulationHybrid";
constexpr const char* kFailedPrefix = "Ultrasound Simulation: Sweep simulation failed! ";
// Envelope work buffers hold scan lines of up to this many samples; longer lines grow them.
constexpr size_t kEnvelopeBufferSize = 8001;
// Largest frame buffer (lines x samples) the pipeline accepts: 64 M values (256 MB).
constexpr long long kLargestFrame = 1LL << 26;
// Largest RF buffer of a sweep (lines x samples x frames, held at once for the sweep-wide
// normalisation): 256 M values (1 GB).
constexpr long long kLargestSweep = 1LL << 28;
// Longest Hilbert filter: ten times what the panel offers; its taps are allocated per run.
constexpr int kLargestHilbertLength = 10000;
// Half size of the Gaussian that smooths the label map for the boundaries between media
// (standard deviation half of it, in voxels).
constexpr int kBoundarySmoothing = 3;
// Longest half pulse along a line, in samples (the pulse of a tiny SxFactor).
constexpr int kLongestPulseReach = 4000;
// Limits of the noise volume setting: below 16 voxels the speckle repeats within a few
// millimetres; 512^3 floats are already 512 MB per volume.
constexpr int kSmallestNoiseVolume = 16;
constexpr int kLargestNoiseVolume = 512;

bool ensureHybridContext() {
  return GL::ContextManager::get().ensureCurrentContext(kHybridCategory, "The simulation");
}

double elapsedMs(std::chrono::steady_clock::time_point& since) {
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - since).count();
  since = now;
  return ms;
}

std::string formatMs(double ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", ms);
  return text;
}

std::string trimmedLower(const std::string& name) {
  const char* blanks = " \t\f\v\r\n";
  const size_t first = name.find_first_not_of(blanks);
  if (first == std::string::npos)
    return {};
  std::string text = name.substr(first, name.find_last_not_of(blanks) - first + 1);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The medium a label name stands for, by the first group of words one of which it contains.
std::optional<Medium> mediumOfName(const std::string& name) {
  struct Group {
    std::vector<const char*> words;
    Medium medium;
  };
  static const std::vector<Group> groups = {
      {{"vessel", "aorta", "vena", "vascu", "vein", "atrium", "atrial", "ventricle", "vena cava", "artery"},
       Medium::Vessel},
      {{"liver"}, Medium::Liver},
      {{"kidney"}, Medium::Kidney},
      {{"bone", "rib", "spine"}, Medium::Bone},
      {{"background"}, Medium::Background},
      {{"myocardium"}, Medium::Muscle},
      {{"fat"}, Medium::Fat},
      {{"tissue", "esophagus"}, Medium::SoftTissue},
  };
  const std::string text = trimmedLower(name);
  for (const Group& group : groups)
    for (const char* word : group.words)
      if (text.find(word) != std::string::npos)
        return group.medium;
  return std::nullopt;
}

Eigen::Vector3d rotated(const Eigen::Matrix4d& m, const Eigen::Vector3d& v) { return m.block<3, 3>(0, 0) * v; }

std::array<float, 3> asFloats(const Eigen::Vector3d& v) {
  return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

// Even spacing of n values over [-extent / 2, extent / 2]; a single value sits in the middle.
double spread(int i, int n, double extent) { return n > 1 ? -extent / 2 + i * extent / (n - 1) : 0.0; }

}  // namespace

// -- construction and compatibility ----------------------------------------------------------

bool UltrasoundSimulationHybrid::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2)
    return false;
  SharedImageSet* volume = nullptr;
  UltrasoundSweep* sweep = nullptr;
  for (size_t i = 0; i < data.size(); ++i) {
    auto* set = dynamic_cast<SharedImageSet*>(data[i]);
    if (!set)
      continue;
    if (auto* s = dynamic_cast<UltrasoundSweep*>(set); s && set->modality() == Data::Modality::Ultrasound)
      sweep = s;
    else if (!volume && set->kind() == Data::Kind::Volume && set->modality() != Data::Modality::Ultrasound &&
             set->modality() != Data::Modality::CT && set->modality() != Data::Modality::MRI)
      volume = set;  // an ultrasound, CT or MR volume is an image, not a map of labels
  }
  if (!volume || (data.size() == 2 && !sweep))
    return false;
  const MemImage* labels = volume->mem(-1);
  if (!labels || labels->descriptor().pixelType() != PixelType::UByte)
    return false;
  if (!out)
    return true;
  try {
    *out = new UltrasoundSimulationHybrid(volume, sweep);
  } catch (const std::runtime_error& e) {
    Log::error("", e.what());
    return false;
  }
  return true;
}

int UltrasoundSimulationHybrid::noiseVolumeSizeSetting() {
  const std::string block = GlobalSettings::settingsName<UltrasoundSimulationHybrid>();
  const std::optional<Properties> settings = GlobalSettings::block(block);
  int size = kDefaultNoiseVolumeSize;
  if (!settings || !settings->getParam("noiseVolumeSize", size))
    return kDefaultNoiseVolumeSize;
  if (size < kSmallestNoiseVolume || size > kLargestNoiseVolume) {
    Log::warning(kHybridCategory, "The setting noiseVolumeSize of " + block + " must lie between " +
                                      std::to_string(kSmallestNoiseVolume) + " and " +
                                      std::to_string(kLargestNoiseVolume) + "; " +
                                      std::to_string(kDefaultNoiseVolumeSize) + " is used");
    return kDefaultNoiseVolumeSize;
  }
  return size;
}

UltrasoundSimulationHybrid::UltrasoundSimulationHybrid(SharedImageSet* labelMap, UltrasoundSweep* sweep,
                                                       int noiseVolumeSize)
  : m_labelMap(labelMap),
    m_inputLabelMap(labelMap),
    m_sweep(sweep),
    m_frameGeometry(std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image)) {
  try {
    if (!labelMap || !labelMap->mem(-1))
      throw std::runtime_error("The hybrid simulation needs a label map");
    if (!sweep)
      m_syntheticAlgorithm = std::make_unique<SyntheticUltrasoundSweepAlgorithm>(labelMap);
    reinitTissues();
    if (!ensureHybridContext())
      throw std::runtime_error("No OpenGL context for the noise volumes");
    if (noiseVolumeSize < 1 || noiseVolumeSize > kLargestNoiseVolume)
      throw std::invalid_argument("The noise volumes must be between 1 and " + std::to_string(kLargestNoiseVolume) +
                                  " voxels wide");
    m_scatterTextures = generateRandomTextures(noiseVolumeSize, noiseVolumeSize, noiseVolumeSize);
    if (!changeLabelMapToTissues())
      throw std::runtime_error("Input labelmap unsuited for UltrasoundSimulationHybrid");
  } catch (const std::exception& e) {
    Log::error("", e.what());
    throw std::runtime_error("Initializing the UltrasoundSimulationHybrid failed!");
  }
}

UltrasoundSimulationHybrid::~UltrasoundSimulationHybrid() {
  if (m_labelMapConnection >= 0 && m_inputLabelMap)
    m_inputLabelMap->signalTransformationChanged.disconnect(m_labelMapConnection);
  disconnectAll();
  removeData();
}

// -- parameters ---------------------------------------------------------------------------------

void UltrasoundSimulationHybrid::configure(const Properties* p) {
  if (!p)
    return;
  const int oldLines = linesCount, oldElevation = elevationRayCount, oldSamples = axialSamplePoints,
            oldReflections = multReflection, oldRuns = convolutionParallelRuns;
  const double oldSpeed = soundSpeed;
  p->getParam("attenuationCoefficient", attenuationCoefficient);
  p->getParam("gain", gain);
  p->getParam("depth", depth);
  p->getParam("elementsHeight", elementsHeight);
  p->getParam("soundSpeed", soundSpeed);
  p->getParam("signalFreq", signalFreq);
  p->getParam("noiseSizeScale", noiseSizeScale);
  p->getParam("noiseIntensityScale", noiseIntensityScale);
  p->getParam("waveWidth", waveWidth);
  p->getParam("SxFactor", SxFactor);
  p->getParam("SyFactor", SyFactor);
  p->getParam("wavePerPulse", wavePerPulse);
  p->getParam("intensityThreshold", intensityThreshold);
  p->getParam("RFNoise", RFNoise);
  p->getParam("TGCScaleFactor", TGCScaleFactor);
  p->getParam("TGCAlpha", TGCAlpha);
  p->getParam("rejectThreshold", rejectThreshold);
  p->getParam("scaleExponent1", scaleExponent1);
  p->getParam("scaleExponent2", scaleExponent2);
  p->getParam("focusDepth", focusDepth);
  p->getParam("reflectFactor", reflectFactor);
  p->getParam("hilbertLength", hilbertLength);
  p->getParam("elevationRayCount", elevationRayCount);
  p->getParam("linesCount", linesCount);
  p->getParam("axialSamplePoints", axialSamplePoints);
  p->getParam("rayCount", rayCount);
  p->getParam("multReflection", multReflection);
  p->getParam("beamSmoothness", beamSmoothness);
  bool notUseConvolution = false;
  if (p->getParam("notUseConvolution", notUseConvolution))
    convolutionParallelRuns = notUseConvolution ? 0 : 2;
  else
    p->getParam("convolutionParallelRuns", convolutionParallelRuns);
  p->getParam("sliceFlipX", sliceFlipX);
  p->getParam("sliceFlipY", sliceFlipY);
  p->getParam("dataFlipX", dataFlipX);
  p->getParam("dataFlipY", dataFlipY);

  if (const Properties* block = p->subProperties("FrameGeometry")) {
    const std::string type = block->param<std::string>("type");
    std::unique_ptr<FrameGeometry> geometry;
    if (type == "Convex")
      geometry = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    else if (type == "Linear")
      geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
    if (geometry) {
      try {
        geometry->configure(block);
        m_frameGeometry = std::move(geometry);
      } catch (const std::exception& e) {
        Log::error(kHybridCategory, std::string("The frame geometry of the configuration is unusable: ") + e.what());
      }
    }
  } else if (const Properties* legacy = p->subProperties("Geometry")) {
    if (m_sweep && m_sweep->size() > 0) {
      ImageDescriptor descriptor(PixelType::UByte, 0, 0, 1);
      if (auto geometry = FrameGeometryUtils::fromUltrasoundGeometryProperties(*legacy, descriptor))
        m_frameGeometry = std::move(geometry);
    } else {
      Log::error(kHybridCategory,
                 "Configuration with old 'Geometry' entry for the outdated UltrasoundGeometry. This requires a valid "
                 "UltrasoundSweep as input.");
    }
  }
  if (const Properties* tissues = p->subProperties("AcousticParameters"))
    configureTissues(tissues);
  if (const Properties* media = p->subProperties("LabelMedia"))
    configureLabelMedia(*media);
  if (m_syntheticAlgorithm) {
    if (const Properties* block = p->subProperties("SyntheticUltrasoundSweepAlgorithm")) {
      m_syntheticAlgorithm->configure(block);
    } else {
      SyntheticUltrasoundSweepAlgorithm& s = *m_syntheticAlgorithm;
      int frames = 0;
      if (p->getParam("frameCount", frames))
        s.frameCount = frames;
      if (p->hasParam("slicesPerp"))
        s.slicesPerpendicular = true;
      if (const Properties* geometry = p->subProperties("FrameGeometry")) {
        s.frameGeometry = geometry->param<std::string>("type") == "Convex" ? SyntheticUltrasoundSweepAlgorithm::Convex
                                                                            : SyntheticUltrasoundSweepAlgorithm::Linear;
        double angle = 0;
        if (geometry->getParam("openingAngle", angle))
          s.angle = angle;
      }
      double value = 0;
      if (p->getParam("depth", value))
        s.depth = value;
      if (p->getParam("probeWidth", value))
        s.probeWidth = value;
      if (p->getParam("duration", value))
        s.sweepDuration = value;
      int pixels = 0;
      if (p->getParam("linesCount", pixels))
        s.pixelsX = pixels;
      if (p->getParam("axialSamplePoints", pixels))
        s.pixelsY = pixels;
    }
  }
  // Ray buffers and tracer are sized by these: a change drops them.
  if (linesCount != oldLines || elevationRayCount != oldElevation || axialSamplePoints != oldSamples ||
      multReflection != oldReflections || soundSpeed != oldSpeed || (convolutionParallelRuns == 0) != (oldRuns == 0))
    removeData();
}

void UltrasoundSimulationHybrid::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("attenuationCoefficient", attenuationCoefficient);
  p->setParam("gain", gain);
  p->setParam("depth", depth);
  p->setParam("elementsHeight", elementsHeight);
  p->setParam("soundSpeed", soundSpeed);
  p->setParam("signalFreq", signalFreq);
  p->setParam("noiseSizeScale", noiseSizeScale);
  p->setParam("noiseIntensityScale", noiseIntensityScale);
  p->setParam("waveWidth", waveWidth);
  p->setParam("SxFactor", SxFactor);
  p->setParam("SyFactor", SyFactor);
  p->setParam("wavePerPulse", wavePerPulse);
  p->setParam("intensityThreshold", intensityThreshold);
  p->setParam("RFNoise", RFNoise);
  p->setParam("TGCScaleFactor", TGCScaleFactor);
  p->setParam("TGCAlpha", TGCAlpha);
  p->setParam("rejectThreshold", rejectThreshold);
  p->setParam("scaleExponent1", scaleExponent1);
  p->setParam("scaleExponent2", scaleExponent2);
  p->setParam("focusDepth", focusDepth);
  p->setParam("reflectFactor", reflectFactor);
  p->setParam("hilbertLength", hilbertLength);
  p->setParam("elevationRayCount", elevationRayCount);
  p->setParam("linesCount", linesCount);
  p->setParam("axialSamplePoints", axialSamplePoints);
  p->setParam("rayCount", rayCount);
  p->setParam("multReflection", multReflection);
  p->setParam("beamSmoothness", beamSmoothness);
  p->setParam("convolutionParallelRuns", convolutionParallelRuns);
  // What sizes the work of a frame (samples, rays, kernel work items): declared ranges, which
  // --set and --config enforce; values configure takes anyway (NaN) end compute with a reason.
  p->setParamAttribute("depth", "min", "1");
  p->setParamAttribute("depth", "max", "500");
  p->setParamAttribute("soundSpeed", "min", "300");
  p->setParamAttribute("soundSpeed", "max", "5000");
  p->setParamAttribute("convolutionParallelRuns", "min", "0");
  p->setParamAttribute("convolutionParallelRuns", "max", "64");
  p->setParam("sliceFlipX", sliceFlipX);
  p->setParam("sliceFlipY", sliceFlipY);
  p->setParam("dataFlipX", dataFlipX);
  p->setParam("dataFlipY", dataFlipY);
  if (m_syntheticAlgorithm)
    m_syntheticAlgorithm->configuration(p->addSubProperties("SyntheticUltrasoundSweepAlgorithm"));
  configurationTissues(p->addSubProperties("AcousticParameters"));
  if (!m_labelMedia.empty()) {
    Properties* media = p->addSubProperties("LabelMedia");
    for (const auto& [label, medium] : m_labelMedia)
      media->setParam("Label_" + std::to_string(label), static_cast<int>(medium));
  }
}

void UltrasoundSimulationHybrid::configureLabelMedia(const Properties& block) {
  bool changed = false;
  for (int label = 0; label < 256; ++label) {
    int medium = 0;
    if (!block.getParam("Label_" + std::to_string(label), medium))
      continue;
    if (medium < 0 || medium >= kMediumCount) {
      Log::error(kHybridCategory, "LabelMedia: Label_" + std::to_string(label) + " names the medium " +
                                      std::to_string(medium) + "; media are numbered 0 to 17");
      continue;
    }
    m_labelMedia[label] = static_cast<Medium>(medium);
    changed = true;
  }
  if (changed)
    changeLabelMapToTissues();
}

void UltrasoundSimulationHybrid::configureTissues(const Properties* p) {
  if (!p)
    return;
  static const char* keys[6] = {"SoundSpeed_m_s",   "AcousticImpedance_g_cm2s", "AttenuationCoeff_dB_MHzcm",
                                "Speckle_m0",       "Speckle_m1",               "Speckle_s0"};
  for (const auto& block : p->allSubProperties()) {
    const std::string& name = block->name();
    const size_t cut = name.find('_');
    const std::string number = name.substr(0, cut);
    const std::string tissueName = cut == std::string::npos ? name : name.substr(cut + 1);
    int medium = -1;
    try {
      size_t used = 0;
      medium = std::stoi(number, &used);
    } catch (const std::exception&) {
      Log::warning("", "Ultrasound simulation skips the tissue block " + name + ": its name does not start with a medium number.");
      continue;
    }
    if (medium < 0 || medium >= kMediumCount) {
      Log::warning("", "Ultrasound simulation skips the tissue block " + name + ": no medium " + std::to_string(medium) + ".");
      continue;
    }
    float values[6];
    bool complete = true;
    for (int i = 0; i < 6; ++i)
      complete = complete && block->getParam(keys[i], values[i]) && std::isfinite(values[i]);
    if (!complete) {
      Log::error("", "Ultrasound simulation could not load tissue acoustic properties. Some properties are missing in " +
                         name + ".");
      continue;
    }
    SimulationMedium& entry = m_tissues[static_cast<Medium>(medium)];
    entry.tissueParameters =
        AcousticTissueParameters(static_cast<Medium>(medium), tissueName, values[0], values[1], values[2]);
    entry.simulationParameters = SimulationParameters(values[3], values[4], values[5]);
  }
}

void UltrasoundSimulationHybrid::configurationTissues(Properties* p) const {
  if (!p)
    return;
  for (const auto& [medium, tissue] : m_tissues) {
    const AcousticTissueParameters& a = tissue.tissueParameters;
    Properties* block = p->addSubProperties(std::to_string(static_cast<int>(a.medium)) + "_" + a.name);
    block->setParam("SoundSpeed_m_s", a.speedOfSound);
    block->setParam("AcousticImpedance_g_cm2s", a.impedance);
    block->setParam("AttenuationCoeff_dB_MHzcm", a.attenuation);
    block->setParam("Speckle_m0", tissue.simulationParameters.m0);
    block->setParam("Speckle_m1", tissue.simulationParameters.m1);
    block->setParam("Speckle_s0", tissue.simulationParameters.s0);
  }
}

void UltrasoundSimulationHybrid::setRayTracingParams(int lines, int elevationRays, int samples, int reflections,
                                                     float threshold, float reflection) {
  if (lines != linesCount || elevationRays != elevationRayCount || samples != axialSamplePoints ||
      reflections != multReflection)
    removeData();
  linesCount = lines;
  elevationRayCount = elevationRays;
  axialSamplePoints = samples;
  multReflection = reflections;
  intensityThreshold = threshold;
  reflectFactor = reflection;
}

void UltrasoundSimulationHybrid::setSimulationParams(double height, double frequency, int gainValue, double speed,
                                                     double focus) {
  if (speed != soundSpeed)
    removeData();
  elementsHeight = height;
  signalFreq = frequency;
  gain = gainValue;
  soundSpeed = speed;
  focusDepth = focus;
}

void UltrasoundSimulationHybrid::setConvolutionParams(double width, double wavesPerPulse, double sizeScale,
                                                      double intensityScale, double sx, double sy, double attenuation,
                                                      double smoothness, int runs) {
  if ((runs >= 1 && convolutionParallelRuns == 0) || (runs == 0 && convolutionParallelRuns >= 1))
    removeData();
  waveWidth = width;
  wavePerPulse = wavesPerPulse;
  noiseSizeScale = sizeScale;
  noiseIntensityScale = intensityScale;
  SxFactor = sx;
  SyFactor = sy;
  attenuationCoefficient = attenuation;
  beamSmoothness = smoothness;
  convolutionParallelRuns = runs;
}

void UltrasoundSimulationHybrid::setPostProcessingParams(double noise, double tgcScale, double tgcAlpha,
                                                         double reject, double exponent1, double exponent2) {
  RFNoise = noise;
  TGCScaleFactor = tgcScale;
  TGCAlpha = tgcAlpha;
  rejectThreshold = reject;
  scaleExponent1 = exponent1;
  scaleExponent2 = exponent2;
}

void UltrasoundSimulationHybrid::setFlip(bool flipSliceX, bool flipSliceY, bool flipDataX, bool flipDataY) {
  sliceFlipX = flipSliceX;
  sliceFlipY = flipSliceY;
  dataFlipX = flipDataX;
  dataFlipY = flipDataY;
}

void UltrasoundSimulationHybrid::setScatterTextures(std::unique_ptr<SharedImageSet> textures) {
  if (!textures || textures->size() != 2)
    throw std::invalid_argument("The scatter textures are two noise volumes");
  for (int i = 0; i < 2; ++i)
    if (!textures->mem(i) || textures->mem(i)->descriptor().pixelType() != PixelType::Float)
      throw std::invalid_argument("The scatter textures are float volumes");
  removeData();
  m_scatterTextures = std::move(textures);
}

const SimulationMedium* UltrasoundSimulationHybrid::tissueProperties(Medium medium) const {
  const auto it = m_tissues.find(medium);
  return it == m_tissues.end() ? nullptr : &it->second;
}

void UltrasoundSimulationHybrid::setTissueProperties(Medium medium, float speedOfSound, float impedance,
                                                     float attenuation, float m0, float m1, float s0) {
  auto it = m_tissues.find(medium);
  if (it == m_tissues.end()) {
    SimulationMedium entry;
    entry.tissueParameters = AcousticTissueParameters(medium, "", speedOfSound, impedance, attenuation);
    entry.simulationParameters = SimulationParameters(m0, m1, s0);
    m_tissues[medium] = entry;
    Log::info("", "Ultrasound Simulation: new tissue type is added to the list!");
  } else {
    AcousticTissueParameters& a = it->second.tissueParameters;
    a.speedOfSound = speedOfSound;
    a.impedance = impedance;
    a.attenuation = attenuation;
    it->second.simulationParameters = SimulationParameters(m0, m1, s0);
  }
  removeData();
}

void UltrasoundSimulationHybrid::reinitTissues() {
  m_tissues.clear();
  for (int m = 1; m < kMediumCount; ++m) {
    const auto medium = static_cast<Medium>(m);
    m_tissues[medium] = SimulationMedium{AcousticTissueParameters(medium), SimulationParameters(medium)};
  }
}

bool UltrasoundSimulationHybrid::changeLabelMapToTissues() {
  MemImage* image = m_inputLabelMap->mem(-1);
  if (!image || image->descriptor().pixelType() != PixelType::UByte)
    return false;
  const auto* acoustic = m_inputLabelMap->components().get<AcousticParametersDataComponent>();
  const bool userTable = !m_labelMedia.empty() || acoustic;
  if (!userTable && m_tissueLabelMap)
    return true;
  if (m_presentLabels.empty())
    m_presentLabels = labelsPresent(*image);
  if (!userTable) {
    // Without a table of the user's, a map whose voxels are all media is used as it is.
    const bool allMedia = std::all_of(m_presentLabels.begin(), m_presentLabels.end(),
                                      [&](int v) { return m_tissues.count(static_cast<Medium>(v)) > 0; });
    if (allMedia)
      return true;
  }
  if (m_tissues.empty())
    return false;
  if (static_cast<int>(m_tissues.rbegin()->first) > 17) {
    Log::error("", "Tissue index exceeds buffer size, aborting");
    return false;
  }
  const std::array<uint8_t, 256> table = labelTable(acoustic);
  if (m_tissueLabelMap && table == m_labelTable)
    return true;
  convertLabels(table);
  return true;
}

std::array<uint8_t, 256> UltrasoundSimulationHybrid::labelTable(const AcousticParametersDataComponent* acoustic) {
  std::array<uint8_t, 256> table;
  table.fill(static_cast<uint8_t>(Medium::Background));
  const auto* names = m_inputLabelMap->components().get<LabelDataComponent>();
  for (int value : m_presentLabels) {
    const std::optional<Medium> medium = mediumOfLabel(value, acoustic, names);
    if (!medium)
      continue;
    const SimulationMedium* tissue = tissueProperties(*medium);
    table[static_cast<size_t>(value)] = tissue ? static_cast<uint8_t>(tissue->tissueParameters.medium) : 0;
  }
  return table;
}

std::optional<Medium> UltrasoundSimulationHybrid::mediumOfLabel(int value, const AcousticParametersDataComponent* acoustic,
                                                                const LabelDataComponent* names) {
  // The user's table first, then the acoustic editor's medium (whose values the simulation
  // then uses for that medium), then the label's name.
  if (auto given = m_labelMedia.find(value); given != m_labelMedia.end())
    return given->second;
  if (acoustic)
    if (const std::optional<AcousticTissueParameters> set = acoustic->acousticParameters(value)) {
      if (set->medium == Medium::UndefinedMedium || static_cast<int>(set->medium) >= kMediumCount)
        return std::nullopt;
      SimulationMedium& tissue = m_tissues[set->medium];
      if (tissue.tissueParameters.medium != set->medium)
        tissue.simulationParameters = SimulationParameters(set->medium);
      tissue.tissueParameters = *set;
      return set->medium;
    }
  const std::optional<LabelDataComponent::LabelConfig> label = names ? names->label(value) : std::nullopt;
  if (label) {
    if (const std::optional<Medium> medium = mediumOfName(label->name)) {
      const SimulationMedium* tissue = tissueProperties(*medium);
      Log::info("", "Using label \"" + label->name + "\" (pixel value " + std::to_string(value) + ") as tissue type \"" +
                        (tissue ? tissue->tissueParameters.name : std::string()) + "\" (pixel value " +
                        std::to_string(static_cast<int>(*medium)) + ")");
      return medium;
    }
  }
  if (m_reportedLabels.insert(value).second) {
    if (label && trimmedLower(label->name).find("label ") == std::string::npos)
      Log::warning("", "No tissue match for label " + label->name + ", simulation might not work correctly");
    else if (!label || label->name.empty())
      Log::warning(kHybridCategory, "Label " + std::to_string(value) +
                                        " has no medium: it is simulated as Background (give it one in the "
                                        "block LabelMedia or with the acoustic properties editor)");
  }
  return std::nullopt;
}

std::vector<int> UltrasoundSimulationHybrid::labelsPresent(const MemImage& image) {
  std::array<bool, 256> seen{};
  const auto* voxels = static_cast<const uint8_t*>(image.data());
  const size_t count = image.descriptor().byteSize();
  for (size_t i = 0; i < count; ++i)
    seen[voxels[i]] = true;
  std::vector<int> present;
  for (int v = 0; v < 256; ++v)
    if (seen[static_cast<size_t>(v)])
      present.push_back(v);
  return present;
}

void UltrasoundSimulationHybrid::convertLabels(const std::array<uint8_t, 256>& table) {
  if (!m_tissueLabelMap) {
    m_tissueLabelMap = m_inputLabelMap->clone();
    SharedImageSet* clone = m_tissueLabelMap.get();
    SharedImageSet* input = m_inputLabelMap;
    m_labelMapConnection = input->signalTransformationChanged.connect(
        this, [clone, input](Data*) { clone->setMatrixToWorld(input->matrixToWorld()); });
  } else {
    // A new table: the tracer, its images and the gradient were made from the old media.
    removeData();
    m_gradientImage.reset();
  }
  m_labelMap = m_tissueLabelMap.get();
  const MemImage* source = m_inputLabelMap->mem(-1);
  MemImage* converted = m_labelMap->mem(-1);
  const auto* in = static_cast<const uint8_t*>(source->data());
  auto* out = static_cast<uint8_t*>(converted->data());
  const long long n = static_cast<long long>(converted->descriptor().byteSize());
#pragma omp parallel for
  for (long long i = 0; i < n; ++i)
    out[i] = table[in[i]];
  m_labelMap->get(-1)->setDirtyMem();
  m_labelTable = table;
}

void UltrasoundSimulationHybrid::setLabelMedium(int label, Medium medium) {
  if (label < 0 || label > 255)
    throw std::invalid_argument("Label values of an 8-bit label map lie between 0 and 255, not " + std::to_string(label));
  m_labelMedia[label] = medium;
  changeLabelMapToTissues();
}

// -- pipeline -----------------------------------------------------------------------------------

std::string UltrasoundSimulationHybrid::invalidSetup() const {
  // A value that is not a number would trace, compress or normalise to NaN: black frames
  // reported as a success.
  const std::pair<const char*, double> reals[] = {
      {"attenuationCoefficient", attenuationCoefficient}, {"depth", depth},
      {"elementsHeight", elementsHeight}, {"soundSpeed", soundSpeed}, {"signalFreq", signalFreq},
      {"noiseSizeScale", noiseSizeScale}, {"noiseIntensityScale", noiseIntensityScale}, {"waveWidth", waveWidth},
      {"SxFactor", SxFactor}, {"SyFactor", SyFactor}, {"wavePerPulse", wavePerPulse},
      {"intensityThreshold", intensityThreshold}, {"RFNoise", RFNoise}, {"TGCScaleFactor", TGCScaleFactor},
      {"TGCAlpha", TGCAlpha}, {"rejectThreshold", rejectThreshold}, {"scaleExponent1", scaleExponent1},
      {"scaleExponent2", scaleExponent2}, {"focusDepth", focusDepth}, {"reflectFactor", reflectFactor},
      {"beamSmoothness", beamSmoothness}, {"lateralWidth", lateralWidth}};
  for (const auto& [key, value] : reals)
    if (!std::isfinite(value))
      return std::string("The parameter ") + key + " must be a finite number";
  if (!(signalFreq > 0) || !(beamSmoothness > 0) || !(noiseSizeScale > 0))
    return "The signal frequency, the beam smoothness and the texture size must be positive";
  if (linesCount < 1 || elevationRayCount < 1 || axialSamplePoints < 1)
    return "The simulation needs at least one scan line, elevation ray and sample";
  if (static_cast<long long>(linesCount) * axialSamplePoints > kLargestFrame)
    return "Too many scan lines and samples for one frame";
  if (m_sweep && static_cast<long long>(linesCount) * axialSamplePoints * sweepFrameCount() > kLargestSweep)
    return "Too many scan lines, samples and frames for one sweep (at most " + std::to_string(kLargestSweep) +
           " values)";
  if (hilbertLength < 0 || hilbertLength > kLargestHilbertLength)
    return "The Hilbert filter length must lie between 0 and " + std::to_string(kLargestHilbertLength);
  if (multReflection < 0 || multReflection > 22 ||
      (static_cast<long long>(linesCount) * elevationRayCount << multReflection) > RayModel::kMaxCapacity)
    return "Too many rays: fewer lines, elevation rays or multiple reflections are needed";
  const FrameGeometry* geometry = m_sweep && m_sweep->size() > 0 ? &m_sweep->frameGeometry() : m_frameGeometry.get();
  if (!geometry)
    return "There is no frame geometry";
  FrameGeometry& g = const_cast<FrameGeometry&>(*geometry);
  if (g.asConvexSteered() || g.isSector() || g.isCircular() || !(g.isLinear() || g.isConvex()))
    return "The hybrid simulation traces linear and convex frame geometries only";
  return {};
}

void UltrasoundSimulationHybrid::compute() {
  setStatus(Error);
  if (!ensureHybridContext())
    return;
  if (!ClEnvironment::hasOpenCL()) {
    Log::error(kHybridCategory, "The hybrid simulation needs OpenCL: " + ClEnvironment::deviceDescription());
    return;
  }
  // Parameters first, so that a bad value is named before the splines are looked at.
  if (const std::string problem = invalidSetup(); !problem.empty()) {
    Log::error(kHybridCategory, problem);
    setStatus(InvalidInput);
    return;
  }
  // What the acoustic editor set on the label map since the last run.
  changeLabelMapToTissues();
  if (m_syntheticAlgorithm) {
    m_syntheticAlgorithm->compute();
    OwningDataList built;
    if (m_syntheticAlgorithm->status() == Success)
      built = m_syntheticAlgorithm->takeOutput();
    std::unique_ptr<UltrasoundSweep> synthetic;
    for (size_t i = 0; i < built.size() && !synthetic; ++i)
      if (dynamic_cast<UltrasoundSweep*>(built[i]))
        synthetic.reset(static_cast<UltrasoundSweep*>(built.take(i).release()));
    if (!synthetic) {
      Log::error(kHybridCategory, "Splines are not defined correctly.");
      return;
    }
    synthetic->setSelection(Selection::fromAll(synthetic->size()));
    m_syntheticSweep = std::move(synthetic);
    m_sweep = m_syntheticSweep.get();
  }
  m_outputSweep.reset();
  if (!m_sweep || m_sweep->size() == 0) {
    Log::error(kHybridCategory, "There is no sweep to simulate");
    return;
  }
  if (const std::string problem = invalidSetup(); !problem.empty()) {
    Log::error(kHybridCategory, problem);
    setStatus(InvalidInput);
    return;
  }
  std::unique_ptr<UltrasoundSweep> result;
  try {
    result = computeSweep();
  } catch (const std::exception& e) {
    Log::error("", kFailedPrefix + std::string(e.what()));
    return;
  }
  if (!result)
    return;
  if (m_frameFailed) {
    Log::error(kHybridCategory, "Some frames could not be simulated; the sweep is not handed out");
    return;
  }
  result->setSelection(Selection::fromAll(result->size()));
  m_outputSweep = std::move(result);
  setStatus(Success);
}

OwningDataList UltrasoundSimulationHybrid::takeOutput() {
  OwningDataList out;
  if (m_outputSweep)
    out.add(std::move(m_outputSweep));
  if (m_currentFrame) {
    auto set = std::make_unique<SharedImageSet>();
    set->setModality(Data::Modality::Ultrasound);
    set->add(m_currentFrame);
    out.add(std::move(set));
    m_currentFrame.reset();
  }
  return out;
}

void UltrasoundSimulationHybrid::prepareFrame(const FrameGeometry& input) {
  FrameGeometry& g = const_cast<FrameGeometry&>(input);
  if (const FrameGeometryLinear* linear = g.asLinear())
    lateralWidth = linear->width();
  else if (const FrameGeometryConvex* convex = g.asConvex())
    lateralWidth = 2 * convex->shortRadius() * std::sin(convex->openingAngle() * M_PI / 180.0);
  m_currentFrame.reset();
}

std::unique_ptr<UltrasoundSweep> UltrasoundSimulationHybrid::computeSweep() {
  if (!m_sweep || m_sweep->size() == 0)
    return nullptr;
  if (const std::string problem = invalidSetup(); !problem.empty())
    throw std::invalid_argument(problem);
  m_frameFailed = false;
  std::unique_ptr<FrameGeometry> geometry = m_sweep->frameGeometry(CoordinateSystem::Image);
  prepareFrame(*geometry);
  auto output = std::make_unique<UltrasoundSweep>();
  TrackingSequence* track = nullptr;
  const TrackingSequence* inputTracking = m_sweep->numTracking() > 0 ? m_sweep->tracking(-1) : nullptr;
  const bool timed = m_sweep->hasTimestamps() && m_sweep->useTimestamps() && inputTracking &&
                     inputTracking->hasTimestamps();
  if (timed) {
    for (int t = 0; t < m_sweep->numTracking(); ++t)
      output->addTracking(std::make_unique<TrackingSequence>(*m_sweep->tracking(t)));
    output->setUseTracking(m_sweep->trackingUsed());
    output->setUseTimestamps(true);
  } else {
    auto sequence = std::make_unique<TrackingSequence>();
    track = sequence.get();
    output->addTracking(std::move(sequence));
    output->setUseTimestamps(false);
  }
  const Eigen::Vector3d extent = m_sweep->descriptor(-1).extent();
  m_currentSlice = Slice(Eigen::Matrix4d::Identity(), extent.x() / 2, extent.y() / 2);
  m_frameGeometry = std::move(geometry);
  depth = m_frameGeometry->depth();
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  if (sliceFlipX)
    flip(0, 0) = -1;
  if (sliceFlipY)
    flip(1, 1) = -1;

  const std::vector<int> frames = framesToSimulate();
  const int n = static_cast<int>(frames.size());
  std::unique_ptr<ProgressTask> task =
      progress() ? progress()->addTask(n, "Computing ultrasound simulation...") : nullptr;
  const size_t frameValues = static_cast<size_t>(linesCount) * static_cast<size_t>(axialSamplePoints);
  m_scanlineBuffer = std::make_unique<TypedImage<float>>(linesCount, axialSamplePoints, std::max(n, 1));
  std::fill_n(static_cast<float*>(m_scanlineBuffer->data()), frameValues * std::max(n, 1), 0.0f);
  std::vector<double> timestamps;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const int index = frames[static_cast<size_t>(i)];
    if (m_sweep->hasTimestamps())
      timestamps.push_back(m_sweep->timestamp(index));
    const Eigen::Matrix4d pose = m_sweep->matrixToWorld(index);
    m_currentSlice = Slice(pose * flip, m_currentSlice.halfWidth(), m_currentSlice.halfHeight());
    if (track)
      track->add(pose);
    simulateFrame(static_cast<float*>(m_scanlineBuffer->data()) + frameValues * static_cast<size_t>(i));
    kept = i + 1;
    if (task) {
      task->setProgress(i + 1);
      if (task->wasCanceled())
        break;
    }
  }
  float* values = static_cast<float*>(m_scanlineBuffer->data());
  if (!(geometryTestMode & 1))
    normalize(values, frameValues * static_cast<size_t>(kept));
  for (int j = 0; j < kept; ++j) {
    scanlinesToFrame(values + frameValues * static_cast<size_t>(j));
    if (m_currentFrame) {
      output->add(m_currentFrame);
      m_currentFrame.reset();
    }
    if (m_sweep->hasTimestamps() && j < static_cast<int>(timestamps.size()))
      output->setTimestamp(timestamps[static_cast<size_t>(j)], output->size() - 1);
  }
  m_scanlineBuffer.reset();
  output->setFrameGeometry(m_frameGeometry->clone());
  bool topDown = true;
  m_sweep->properties().getParam("topDown", topDown);
  output->properties().setParam("topDown", topDown);
  removeData();
  return output;
}

std::vector<int> UltrasoundSimulationHybrid::framesToSimulate() const {
  std::vector<int> frames = m_sweep->selection().selectedIndices();
  if (frames.empty())
    frames = Selection::fromAll(m_sweep->size()).selectedIndices();
  return frames;
}

long long UltrasoundSimulationHybrid::sweepFrameCount() const {
  return m_sweep && m_sweep->size() > 0 ? static_cast<long long>(framesToSimulate().size()) : 0;
}

void UltrasoundSimulationHybrid::simulateOneFrame() {
  const size_t frameValues = static_cast<size_t>(linesCount) * static_cast<size_t>(axialSamplePoints);
  m_scanlineBuffer = std::make_unique<TypedImage<float>>(linesCount, axialSamplePoints, 1);
  float* values = static_cast<float*>(m_scanlineBuffer->data());
  std::fill_n(values, frameValues, 0.0f);
  simulateFrame(values);
  if (!(geometryTestMode & 1))
    normalize(values, frameValues);
  scanlinesToFrame(values);
}

void UltrasoundSimulationHybrid::computeSlice(int frame) {
  if (!m_sweep || m_sweep->size() == 0 || frame < 0 || frame >= m_sweep->size())
    return;
  if (const std::string problem = invalidSetup(); !problem.empty()) {
    Log::error(kHybridCategory, problem);
    return;
  }
  if (!ensureHybridContext())
    return;
  changeLabelMapToTissues();
  m_frameFailed = false;
  std::unique_ptr<FrameGeometry> geometry = m_sweep->frameGeometry(CoordinateSystem::Image);
  prepareFrame(*geometry);
  const Eigen::Vector3d extent = m_sweep->descriptor(-1).extent();
  m_frameGeometry = std::move(geometry);
  depth = m_frameGeometry->depth();
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  if (sliceFlipX)
    flip(0, 0) = -1;
  if (sliceFlipY)
    flip(1, 1) = -1;
  m_currentSlice = Slice(m_sweep->matrixToWorld(frame) * flip, extent.x() / 2, extent.y() / 2);
  simulateOneFrame();
}

void UltrasoundSimulationHybrid::computeSlice(const Slice& slice, const FrameGeometry* geometry) {
  m_lastSlice = slice;
  if (geometry) {
    std::unique_ptr<FrameGeometry> converted = geometry->convertTo(CoordinateSystem::Image);
    m_frameGeometry = converted ? std::move(converted) : geometry->clone();
  }
  if (const std::string problem = invalidSetup(); !problem.empty()) {
    Log::error(kHybridCategory, problem);
    return;
  }
  if (!ensureHybridContext())
    return;
  changeLabelMapToTissues();
  m_frameFailed = false;
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  if (sliceFlipX)
    flip(0, 0) = -1;
  if (sliceFlipY)
    flip(1, 1) = -1;
  m_currentSlice = Slice(slice.pose() * flip, slice.halfWidth(), slice.halfHeight());
  simulateOneFrame();
}

bool UltrasoundSimulationHybrid::sliceChanged(const Slice& slice) const {
  return !(slice.pose() == m_lastSlice.pose() && slice.halfWidth() == m_lastSlice.halfWidth() &&
           slice.halfHeight() == m_lastSlice.halfHeight());
}

bool UltrasoundSimulationHybrid::layOutScanlines(std::vector<Eigen::Vector3d>& origins,
                                                 std::vector<Eigen::Vector3d>& directions) const {
  const int L = linesCount;
  const Eigen::Matrix4d& M = m_currentSlice.pose();
  origins.resize(static_cast<size_t>(L));
  directions.resize(static_cast<size_t>(L));
  FrameGeometry& g = *m_frameGeometry;
  if (const FrameGeometryLinear* linear = g.asLinear()) {
    const double theta = linear->steeringAngle() * M_PI / 180.0;
    const Eigen::Vector3d d = rotated(M, Eigen::Vector3d(std::sin(theta), std::cos(theta), 0));
    const Eigen::Vector2d offset = g.offset();
    for (int i = 0; i < L; ++i) {
      const double x = spread(i, L, lateralWidth);
      const Eigen::Vector3d start(offset.x() + x * std::cos(theta), offset.y() - x * std::sin(theta), 0);
      origins[static_cast<size_t>(i)] = Math::transformPointAffine(M, start);
      directions[static_cast<size_t>(i)] = d;
    }
    return true;
  }
  if (const FrameGeometryConvex* convex = g.asConvex(); convex && !g.asConvexSteered()) {
    Eigen::Vector3d u = m_currentSlice.corner(3) - m_currentSlice.corner(0);
    if (u.norm() > 0)
      u.normalize();
    if (!g.isTopDown())
      u = -u;
    const Eigen::Vector3d k = M.block<3, 1>(0, 2);
    const Eigen::Vector2d apex = convex->apex();
    const Eigen::Vector3d apexWorld = Math::transformPointAffine(M, Eigen::Vector3d(apex.x(), apex.y(), 0));
    const double alpha = convex->openingAngle();
    for (int i = 0; i < L; ++i) {
      // Line 0 leans towards the frame's -x side, as column 0 of the scan conversion does
      // (a turn about the normal by +phi would lean it towards +x, mirroring the fan).
      const double phi = spread(i, L, 2 * alpha) * M_PI / 180.0;
      const Eigen::Vector3d d = Math::rotationMatrix(k, -phi) * u;
      directions[static_cast<size_t>(i)] = d;
      origins[static_cast<size_t>(i)] = apexWorld + convex->shortRadius() * d;
    }
    return true;
  }
  return false;
}

std::vector<float> UltrasoundSimulationHybrid::geometryTestFrame(const std::vector<Eigen::Vector3d>& origins,
                                                                 const std::vector<Eigen::Vector3d>& directions) const {
  const int L = linesCount, S = axialSamplePoints;
  std::vector<float> frame(static_cast<size_t>(L) * S, 0.0f);
  const MemImage& labels = *m_labelMap->mem(-1);
  const ImageDescriptor& d = labels.descriptor();
  const Eigen::Matrix4d fromWorld = m_labelMap->matrixFromWorld(-1);
  for (int i = 0; i < L; ++i)
    for (int k = 0; k < S; ++k) {
      const double t = S > 1 ? depth * k / (S - 1) : 0.0;
      const Eigen::Vector3d world = origins[static_cast<size_t>(i)] + directions[static_cast<size_t>(i)] * t;
      const Eigen::Vector3d image = Math::transformPointAffine(fromWorld, world);
      int voxel[3];
      bool inside = true;
      for (int c = 0; c < 3; ++c) {
        const double pixel = image[c] / d.spacing()[c] + (d.dimensions()[c] - 1) / 2.0;
        voxel[c] = static_cast<int>(pixel + 0.5);
        inside = inside && pixel + 0.5 >= 0 && voxel[c] < d.dimensions()[c];
      }
      if (inside)
        frame[static_cast<size_t>(k) * L + i] = static_cast<float>(labels.valueAsDouble(voxel[0], voxel[1], voxel[2]));
    }
  return frame;
}

void UltrasoundSimulationHybrid::simulateFrame(float* out) {
  const int L = linesCount, S = axialSamplePoints, E = elevationRayCount;
  if (!computeGradient()) {
    Log::error("", "US Simulation failed to create the gradient volume!");
    m_frameFailed = true;
    return;
  }
  parametersChanged();
  rayCount = L * E;
  if (m_rayModel && (m_rayModel->rayCount != rayCount || m_rayModel->lineCount != L ||
                     m_rayModel->sampleCount != S || m_rayModel->passCount != multReflection + 1 ||
                     m_rayModel->depth != depth || m_rayModel->soundSpeed != soundSpeed))
    removeData();
  std::vector<Eigen::Vector3d> origins, directions;
  if (!layOutScanlines(origins, directions)) {
    Log::error(kHybridCategory, "The hybrid simulation traces linear and convex frame geometries only");
    m_frameFailed = true;
    return;
  }
  try {
    if (!m_rayModel)
      m_rayModel = std::make_unique<ClRayModel>(rayCount, multReflection + 1, L, S, depth, soundSpeed, nullptr);
    traceRays(out, origins, directions);
  } catch (const std::exception& e) {
    Log::error("", kFailedPrefix + std::string(e.what()));
    m_currentFrame.reset();
    m_frameFailed = true;
  }
}

void UltrasoundSimulationHybrid::traceRays(float* out, const std::vector<Eigen::Vector3d>& origins,
                                           const std::vector<Eigen::Vector3d>& directions) {
  const int L = linesCount, S = axialSamplePoints, E = elevationRayCount;
  const Eigen::Vector3d k = m_currentSlice.pose().block<3, 1>(0, 2).normalized();
  Eigen::Matrix4d T = m_labelMap->matrixFromWorld(-1);
  T.block<3, 1>(0, 3) += m_labelMap->descriptor(-1).extent() / 2;
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < E; ++j) {
      const Eigen::Vector3d world = origins[static_cast<size_t>(i)] + k * spread(j, E, elementsHeight);
      m_rayModel->setRay(i * E + j, i, asFloats(Math::transformPointAffine(T, world)),
                         asFloats(rotated(T, directions[static_cast<size_t>(i)])), {1, 0, 0, 1});
    }
  // The kernel blurs across the beam in the label volume's axes.
  m_rayModel->elevationAxis = asFloats(rotated(T, k));
  if (geometryTestMode == 1) {
    // The first and the last scan line as the tracer sees them, over their whole depth.
    const size_t last = origins.size() - 1;
    HybridGeometryTestLines::add(progress(), m_inputLabelMap,
                                 {{origins[0], origins[0] + depth * directions[0]},
                                  {origins[last], origins[last] + depth * directions[last]}});
  }
  const std::vector<float> testFrame = (geometryTestMode & 1) ? geometryTestFrame(origins, directions)
                                                              : std::vector<float>();
  auto clock = std::chrono::steady_clock::now();
  if (!m_rayTracing) {
    m_rayTracing = std::make_unique<ClRayTracing>(*m_rayModel, m_tissues);
    m_rayTracing->setBuffers(getClImage(*m_labelMap->get(0)), getClImage(*m_gradientImage),
                             getClImage(*m_scatterTextures->get(0)), getClImage(*m_scatterTextures->get(1)));
  }
  m_rayTracing->setSimulationParam(
      static_cast<float>(intensityThreshold), static_cast<float>(signalFreq), static_cast<float>(noiseSizeScale),
      static_cast<float>(noiseIntensityScale), static_cast<float>(waveWidth), static_cast<float>(wavePerPulse),
      static_cast<float>(SxFactor), static_cast<float>(SyFactor), static_cast<float>(attenuationCoefficient),
      static_cast<float>(focusDepth), static_cast<float>(beamSmoothness), static_cast<float>(reflectFactor),
      convolutionParallelRuns);
  Log::log(Log::Debug, "", "RayTracing : Initializing, " + formatMs(elapsedMs(clock)) + " ms.");
  m_rayTracing->compute(multReflection + 1);
  Log::log(Log::Debug, "",
           "RayTracing : " + std::to_string(2 * m_rayModel->capacity) + " rays, " + formatMs(elapsedMs(clock)) + " ms.");
  if (!m_rayTracing->hasProgram() || !m_rayTracing->result(out)) {
    Log::error("", "Simulation failed!");
    std::fill_n(out, static_cast<size_t>(L) * S, 0.0f);
    removeData();
    m_frameFailed = true;
    return;
  }
  if (geometryTestMode & 1) {
    std::copy(testFrame.begin(), testFrame.end(), out);
    return;
  }
  for (int row = 1; row < S; ++row)
    for (int j = 0; j < L; ++j) {
      const float v = out[static_cast<size_t>(row) * L + j];
      if (!std::isfinite(v))
        Log::error("", "NOT FINITE " + std::to_string(j) + " " + std::to_string(row) + " " + std::to_string(L) + " " +
                           std::to_string(v));
    }
  if (convolutionParallelRuns > 0)
    convolvePulse(out);
  TGC(out);
  compressAndDetect(out);
}

void UltrasoundSimulationHybrid::scanlinesToFrame(const float* values) {
  const int L = linesCount, S = axialSamplePoints;
  const double factor = geometryTestMode ? 1.0 : 255.0;
  std::vector<unsigned char> bytes(static_cast<size_t>(L) * S);
  const long long n = static_cast<long long>(bytes.size());
#pragma omp parallel for
  for (long long i = 0; i < n; ++i)
    bytes[static_cast<size_t>(i)] = Math::castClampRound<unsigned char>(values[i] * factor);
  if (m_frameGeometry->isLinear())
    linearFrame(bytes);
  else if (m_frameGeometry->isConvex() && !m_frameGeometry->asConvexSteered())
    convexFrame(bytes);
}

void UltrasoundSimulationHybrid::linearFrame(const std::vector<unsigned char>& bytes) {
  const int L = linesCount, S = axialSamplePoints;
  auto image = MemImage::create(ImageDescriptor(PixelType::UByte, L, S, 1, 1));
  std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(image->data()));
  image->setSpacing(Eigen::Vector3d(2 * m_currentSlice.halfWidth() / L, 2 * m_currentSlice.halfHeight() / S, 1), true);
  if (dataFlipX)
    ImageProcessing::computeFlipped(*image, 0);
  if (dataFlipY)
    ImageProcessing::computeFlipped(*image, 1);
  m_currentFrame = std::make_shared<SharedImage>(std::move(image));
  m_currentFrame->setMatrix(m_currentSlice.pose());
}

void UltrasoundSimulationHybrid::convexFrame(const std::vector<unsigned char>& bytes) {
  const int L = linesCount, S = axialSamplePoints;
  FrameGeometryConvex& convex = *m_frameGeometry->asConvex();
  auto scanlines = MemImage::create(ImageDescriptor(PixelType::UByte, L, S, 1, 1));
  std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(scanlines->data()));
  scanlines->setSpacing(Eigen::Vector3d(1, depth / S, 1), true);
  m_scanlineImage = std::make_shared<SharedImage>(std::move(scanlines));
  int width = 0, height = 0;
  if (m_syntheticSweep && m_sweep == m_syntheticSweep.get()) {
    width = static_cast<int>(8 * convex.longRadius() * std::sin(convex.openingAngle() * M_PI / 180.0));
    height = S;
  } else {
    width = m_sweep ? m_sweep->descriptor(-1).width() : L;
    height = m_sweep ? m_sweep->descriptor(-1).height() : S;
  }
  width = std::max(width, 1);
  height = std::max(height, 1);
  GlImage in(*m_scanlineImage->mem());
  GlImage frame(PixelType::UByte, width, height);
  frame.setSpacing(2 * m_currentSlice.halfWidth() / width, 2 * m_currentSlice.halfHeight() / height, 1, true);
  GlPolarToCartesian converter;
  converter.setParam(static_cast<float>(2 * convex.openingAngle()), static_cast<float>(convex.shortRadius()), 0.0f);
  converter.setApex(convex.apex());
  converter.compute(in, frame);
  auto image = frame.download();
  if (dataFlipX)
    ImageProcessing::computeFlipped(*image, 0);
  if (dataFlipY)
    ImageProcessing::computeFlipped(*image, 1);
  m_currentFrame = std::make_shared<SharedImage>(std::move(image));
  m_currentFrame->setMatrix(m_currentSlice.pose());
}

bool UltrasoundSimulationHybrid::computeGradient() {
  if (m_gradientImage)
    return true;
  try {
    const MemImage& labels = *m_labelMap->mem(-1);
    auto floats = ImageProcessing::createFloat(labels, 0);
    GlImage copy(*floats);
    GlImage smoothed(PixelType::Float, labels.width(), labels.height(), labels.slices(), 1);
    GlSmoothingFilter smoothing(4);
    smoothing.apply(copy, smoothed);
    GlImage gradient(PixelType::Float, labels.width(), labels.height(), labels.slices(), 4);
    GlGradient().apply(smoothed, gradient);
    auto image = gradient.download();
    // The fourth channel: the label map smoothed lightly, which places the boundaries between
    // media below the voxel grid (the kernel's mediumAt).
    GlImage lightlySmoothed(PixelType::Float, labels.width(), labels.height(), labels.slices(), 1);
    GlSmoothingFilter(kBoundarySmoothing).apply(copy, lightlySmoothed);
    const auto values = lightlySmoothed.download();
    const auto* from = static_cast<const float*>(values->data());
    auto* to = static_cast<float*>(image->data());
    const long long voxels = static_cast<long long>(labels.width()) * labels.height() * labels.slices();
#pragma omp parallel for
    for (long long i = 0; i < voxels; ++i)
      to[4 * i + 3] = from[i];
    image->setSpacing(labels.descriptor().spacing(), labels.descriptor().isMetric());
    m_gradientImage = std::make_shared<SharedImage>(std::move(image));
    Log::info("", "Ultrasound Simulation: Gradient volume is prepared.");
    return true;
  } catch (const std::exception& e) {
    Log::error("", e.what());
    return false;
  }
}

std::unique_ptr<SharedImageSet> UltrasoundSimulationHybrid::generateRandomTextures(int x, int y, int z) const {
  auto set = std::make_unique<SharedImageSet>();
  for (uint32_t volume = 0; volume < 2; ++volume) {
    GlImage image(PixelType::Float, x, y, z, 1);
    GlNoiseFilter noise;
    // Two independent volumes: one decides where scatterers are, the other their amplitude.
    noise.setSeed(volume + 1);
    noise.apply(image, image);
    set->add(std::make_shared<SharedImage>(image.download()));
  }
  return set;
}

ClImage* UltrasoundSimulationHybrid::getClImage(SharedImage& image) {
  auto it = m_clImages.find(&image);
  if (it == m_clImages.end())
    it = m_clImages.emplace(&image, std::make_unique<ClImage>(ClImage::Image, ClImage::ReadWrite, *image.mem())).first;
  return it->second.get();
}

void UltrasoundSimulationHybrid::removeData() {
  m_rayTracing.reset();
  m_rayModel.reset();
  m_scanlineImage.reset();
  m_hilbertInput.clear();
  m_hilbertOutput.clear();
  m_envelope.clear();
  m_hilbertFilter.clear();
  m_clImages.clear();
}

// -- RF post-processing -----------------------------------------------------------------------

std::vector<float> UltrasoundSimulationHybrid::pulseTaps() const {
  // The pulse in samples of echo time: a cosine of the wavelength at the reference speed of
  // sound under a Gaussian of 3 wavePerPulse wavelengths / SxFactor, cut at three widths.
  const double sample = depth / axialSamplePoints;
  const double wavelength = soundSpeed / signalFreq / 1000.0 / sample;
  const double sigma = 3 * wavePerPulse * wavelength / SxFactor;
  const int reach = std::isfinite(sigma) ? static_cast<int>(std::min(std::ceil(3 * std::abs(sigma)),
                                                                     static_cast<double>(kLongestPulseReach)))
                                         : kLongestPulseReach;
  std::vector<float> taps(static_cast<size_t>(2 * reach + 1));
  for (int m = -reach; m <= reach; ++m)
    taps[static_cast<size_t>(m + reach)] =
        static_cast<float>(std::cos(2 * M_PI * m / wavelength) * std::exp(-m * m / (2 * sigma * sigma)));
  return taps;
}

void UltrasoundSimulationHybrid::convolvePulse(float* frame) const {
  const int L = linesCount, S = axialSamplePoints;
  const std::vector<float> taps = pulseTaps();
  const int reach = static_cast<int>(taps.size() / 2);
#pragma omp parallel for
  for (int j = 0; j < L; ++j) {
    std::vector<float> line(static_cast<size_t>(S));
    for (int k = 0; k < S; ++k)
      line[static_cast<size_t>(k)] = frame[static_cast<size_t>(k) * L + j];
    for (int k = 0; k < S; ++k) {
      float sum = 0.0f;
      const int first = std::max(-reach, k - S + 1), last = std::min(reach, k);
      for (int m = first; m <= last; ++m)
        sum += taps[static_cast<size_t>(m + reach)] * line[static_cast<size_t>(k - m)];
      frame[static_cast<size_t>(k) * L + j] = sum;
    }
  }
}

void UltrasoundSimulationHybrid::TGC(float* frame) {
  auto clock = std::chrono::steady_clock::now();
  const int L = linesCount, S = axialSamplePoints;
  const double b = std::exp(signalFreq * (TGCScaleFactor * (-2) * TGCAlpha) * (depth / S / 10));
  const float bf = static_cast<float>(b);
  const float g = 1.0f / (bf * bf);
  std::seed_seq seed{static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::mt19937 random(seed);
  const float noise = static_cast<float>(RFNoise);
  float rowGain = 1.0f;
  for (int k = 1; k < S; ++k) {
    rowGain *= g;
    for (int j = 0; j < L; ++j) {
      const float u = static_cast<float>(random() / 4294967296.0);
      float& v = frame[static_cast<size_t>(k) * L + j];
      v = rowGain * (v + (-noise + 2 * noise * u));
    }
  }
  Log::log(Log::Debug, "", "TGC : " + formatMs(elapsedMs(clock)) + " ms.");
}

void UltrasoundSimulationHybrid::compressAndDetect(float* frame) {
  auto clock = std::chrono::steady_clock::now();
  const int L = linesCount, S = axialSamplePoints;
  std::vector<double> line(static_cast<size_t>(S)), padded;
  for (int j = 0; j < L; ++j) {
    for (int k = 0; k < S; ++k) {
      // |v|^e1 with the sign of v; 0 stays 0 (|0|^(e1 - 1) is infinite for e1 < 1).
      const double v = frame[static_cast<size_t>(k) * L + j];
      line[static_cast<size_t>(k)] = v == 0 ? 0.0 : std::copysign(std::pow(std::abs(v), scaleExponent1), v);
    }
    // The filter leaves half its length at both ends of a line at 0: the line is mirrored
    // over its ends by that much first, so that the first and last rows of a frame keep their
    // echoes instead of turning black.
    const int half = envelope ? std::min(std::max(hilbertLength, 0) / 2, S - 1) : 0;
    if (envelope) {
      padded.assign(static_cast<size_t>(S + 2 * half), 0.0);
      for (int k = 0; k < S + 2 * half; ++k) {
        const int source = std::abs(k - half) >= S ? 2 * (S - 1) - (k - half) : std::abs(k - half);
        padded[static_cast<size_t>(k)] = line[static_cast<size_t>(source)];
      }
      envelopeDetectionConv(padded.data(), static_cast<unsigned>(S + 2 * half),
                            static_cast<unsigned>(std::max(hilbertLength, 0)));
      std::copy_n(padded.begin() + half, S, line.begin());
    }
    for (int k = 0; k < S; ++k) {
      const double r = line[static_cast<size_t>(k)];
      frame[static_cast<size_t>(k) * L + j] = r > rejectThreshold ? static_cast<float>(r) : 0.0f;
    }
  }
  Log::log(Log::Debug, "", "Envelope detection : " + formatMs(elapsedMs(clock)) + " ms.");
}

void UltrasoundSimulationHybrid::envelopeDetectionConv(double* p, unsigned n, unsigned a) {
  const int l = static_cast<int>(a / 2);
  // Sized for the longest line and the longest filter seen so far (the filter of a grown
  // Hilbert length, lines beyond 8000 samples), so no step writes past a buffer.
  const size_t needed = std::max<size_t>(kEnvelopeBufferSize, static_cast<size_t>(n) + 2);
  if (m_hilbertInput.size() < needed) {
    m_hilbertInput.resize(needed, 0.0);
    m_hilbertOutput.resize(needed, 0.0);
    m_envelope.resize(needed, 0.0);
  }
  double* x = m_hilbertInput.data();
  double* y = m_hilbertOutput.data();
  double* e = m_envelope.data();
  for (unsigned k = 1; k <= n; ++k) {
    x[k] = p[k - 1];
    y[k] = 0;
    e[k] = 0;
  }
  // Before the filter is sized: a filter longer than the line is never used, however long.
  if (n < a) {
    Log::error("", "Hilbert transform: Insufficient data. Length of filter is larger than the number of points.");
    return;
  }
  if (m_hilbertFilter.size() < a + 1)
    m_hilbertFilter.resize(a + 1, 0.0);
  double* h = m_hilbertFilter.data();
  for (int k = 1; k <= static_cast<int>(a); ++k)
    h[k] = 1.0 / (M_PI * (k - l - 0.5));
  convolve(x, y, h, static_cast<int>(n), static_cast<int>(a));
  for (int i = l + 1; i <= static_cast<int>(n) - l; ++i)
    e[i] = std::sqrt(x[i] * x[i] + y[i] * y[i]);
  for (unsigned k = 1; k <= n; ++k)
    p[k - 1] = e[k];
}

void UltrasoundSimulationHybrid::convolve(const double* x, double* y, const double* h, int n, int m) {
  if (m == 0) {
    for (int i = 1; i <= n + 1; ++i)
      y[i] = 0;
    return;
  }
  for (int i = 1; i <= n - m + 1; ++i) {
    double sum = 0;
    for (int t = 1; t <= m; ++t)
      sum += x[i - 1 + t] * h[m + 1 - t];
    y[i] = sum;
  }
  if (n != m) {
    for (int i = 1; i <= n - m; ++i)
      y[i] = (y[i] + y[i + 1]) / 2;
    for (int i = n - m; i >= 1; --i)
      y[i + m / 2] = y[i];
  }
  if (m > 1) {
    for (int i = 1; i <= m / 2 && i <= n; ++i)
      y[i] = 0;
    for (int i = std::max(n - m / 2 + 1, 1); i <= n; ++i)
      y[i] = 0;
  }
}

void UltrasoundSimulationHybrid::normalize(float* values, size_t count) const {
  float largest = 0.0f;
  for (size_t i = 0; i < count; ++i)
    if (values[i] > largest)
      largest = values[i];
  const long long n = static_cast<long long>(count);
  if (!(largest > 0.0f) || !std::isfinite(largest)) {
    // Nothing echoed (or only non-finite values): black frames rather than 0 / 0.
    std::fill_n(values, count, 0.0f);
    return;
  }
  const double scale = std::pow(static_cast<double>(largest), scaleExponent2);
#pragma omp parallel for
  for (long long i = 0; i < n; ++i) {
    const double v = values[i];
    values[i] = v > 0 && std::isfinite(v) ? static_cast<float>(std::pow(v, scaleExponent2) / scale) : 0.0f;
  }
}

void UltrasoundSimulationHybrid::logCompress() {
  if (m_scanlineBuffer)
    normalize(static_cast<float*>(m_scanlineBuffer->data()), m_scanlineBuffer->descriptor().byteSize() / sizeof(float));
}

}  // namespace Velkaron::US
