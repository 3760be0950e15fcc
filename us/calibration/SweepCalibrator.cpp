/*
 * Keeps a store of probe calibrations and writes the one that fits a sweep to the sweep's main
 * tracking stream. A sweep is turned into a probe and tracker key, the key is looked up in the
 * store, then the tracker's default entry is tried, and the matrix found is converted from probe
 * tip to image centre with the sweep's frame geometry. Storing a sweep's calibration runs the same
 * conversion the other way. Changes of the store are passed on as calibrationChanged.
 */
#include "us/calibration/SweepCalibrator.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

namespace Velkaron::US {

namespace {
/// The first UltrasoundMetadata of frame 0's components, or null.
const UltrasoundMetadata* firstFrameMetadata(const UltrasoundSweep& sweep) {
  if (sweep.size() == 0)
    return nullptr;
  return sweep.elementwiseComponents(0).get<UltrasoundMetadata>();
}

// Returns null for a sweep without tracking streams, so that callers can test one pointer instead
// of the stream count.
TrackingSequence* mainTracking(const UltrasoundSweep& sweep) {
  return sweep.numTracking() > 0 ? sweep.tracking(-1) : nullptr;
}
}  // namespace

std::string extractProbeName(const UltrasoundSweep& sweep) {
  // A frame record with an empty probe name does not end the search: the sweep's own metadata is
  // still asked.
  if (const UltrasoundMetadata* perFrame = firstFrameMetadata(sweep))
    if (!perFrame->probe.empty())
      return perFrame->probe;
  if (const auto* own = sweep.components().get<UltrasoundMetadata>())
    return own->probe;
  return {};
}

SweepCalibrator::SweepCalibrator() {
  connectStore();
}

SweepCalibrator::~SweepCalibrator() = default;

void SweepCalibrator::connectStore() {
  // Disconnecting first keeps a single connection however often this runs, so one change of the
  // store is passed on once.
  m_calibrationData.changed.disconnect(static_cast<SignalReceiver*>(this));
  m_calibrationData.changed.connect(static_cast<SignalReceiver*>(this), [this] { calibrationChanged(this); });
}

ProbeTrackerPair SweepCalibrator::findProbeTrackerPair(const UltrasoundSweep& sweep, const TrackingSequence& tracking) {
  std::string probe = extractProbeName(sweep);
  // Without a probe name the tracker id is dropped too. The result is the default key, the same
  // one that probeTrackerPair() gives when the empty probe is forced.
  if (probe.empty())
    return {};
  return ProbeTrackerPair(std::move(probe), tracking.trackerID());
}

std::optional<ProbeTrackerPair> SweepCalibrator::findProbeTrackerPair(const UltrasoundSweep& sweep) {
  const TrackingSequence* tracking = mainTracking(sweep);
  if (!tracking)
    return std::nullopt;
  return findProbeTrackerPair(sweep, *tracking);
}

std::string SweepCalibrator::findProbeName(const UltrasoundSweep& sweep) {
  auto key = findProbeTrackerPair(sweep);
  return key ? key->string() : std::string();
}

std::string SweepCalibrator::findProbeName(const UltrasoundSweep& sweep, const TrackingSequence& tracking) {
  return findProbeTrackerPair(sweep, tracking).string();
}

double SweepCalibrator::findDepth(const UltrasoundSweep* sweep) {
  if (!sweep)
    return 0.0;
  // The fallbacks are applied from weakest to strongest. With a frame height of 80, an end depth
  // of 120 and a geometry depth of 0, the result is 120.
  double depth = sweep->sizeY();
  if (const UltrasoundMetadata* metadata = firstFrameMetadata(*sweep))
    if (metadata->endDepth > 0.0)
      depth = metadata->endDepth;
  const double geometryDepth = sweep->frameGeometry(CoordinateSystem::Image)->depth();
  return geometryDepth > 0.0 ? geometryDepth : depth;
}

Eigen::Matrix4d SweepCalibrator::imageToTipOfProbe(const FrameGeometry& geometry) {
  return geometry.convertTo(CoordinateSystem::Image)->transformation();
}

Eigen::Matrix4d SweepCalibrator::convertImageCenterToTipOfProbe(const Eigen::Matrix4d& C,
                                                                const FrameGeometry& geometry) {
  return C * imageToTipOfProbe(geometry);
}

Eigen::Matrix4d SweepCalibrator::convertImageCenterToTipOfProbe(const Eigen::Matrix4d& C,
                                                                const FrameGeometry& geometry, double a, double b) {
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  // The translation acts in image-centre coordinates, before C. With a = 40 and b = 50 it moves
  // points by 5 along y.
  shift(1, 3) = (b - a) / 2.0;
  return C * shift * imageToTipOfProbe(geometry);
}

Eigen::Matrix4d SweepCalibrator::convertTipOfProbeToImageCenter(const Eigen::Matrix4d& P,
                                                                const FrameGeometry& geometry) {
  return P * imageToTipOfProbe(geometry).inverse();
}

void SweepCalibrator::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("forceEmptyProbe", m_forceEmptyProbe);
  std::string file;
  // The two sources exclude each other: with a "calibrationFile" entry the embedded blocks are not
  // read, even when the file does not load.
  if (p->getParam("calibrationFile", file))
    loadCalibrationData(file);
  else
    m_calibrationData.configure(p);
}

void SweepCalibrator::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("forceEmptyProbe", m_forceEmptyProbe);
  p->setParamAttributes("forceEmptyProbe", {{"label", "Force empty probe"},
                                            {"description", "look the sweeps up under an empty probe name, whatever "
                                                            "probe they name"}});
  // With a path set, the entries themselves are left out, since configure() loads them from the
  // file again. After clearCalibrationDataPath() the store is written in full.
  if (m_calibrationFilePath) {
    p->setParam("calibrationFile", *m_calibrationFilePath);
    p->setParamAttribute("calibrationFile", "type", "path");
    return;
  }
  m_calibrationData.configuration(p);
}

void SweepCalibrator::setCalibrationData(const SweepCalibrationData& data) {
  m_calibrationData = data;
  // The connection is renewed after the assignment and the change is announced here, so listeners
  // learn of the replacement whether or not the assignment signals it.
  connectStore();
  calibrationChanged(this);
}

bool SweepCalibrator::loadCalibrationData(const std::string& path) {
  // Set before the load, so configuration() writes the path back even when the file could not be
  // read this time.
  m_calibrationFilePath = path;
  std::optional<SweepCalibrationData> loaded = SweepCalibrationDataIO::load(path);
  if (!loaded) {
    Log::log(Log::Error, "", "Could not load calibration data file '" + path + "'");
    return false;
  }
  setCalibrationData(*loaded);
  return true;
}

std::optional<ProbeTrackerPair> SweepCalibrator::probeTrackerPair(const UltrasoundSweep& sweep) {
  // The forced key comes before the tracking test, so it is returned even for a sweep without a
  // tracking stream, and nothing is logged.
  if (m_forceEmptyProbe)
    return ProbeTrackerPair();
  if (const TrackingSequence* tracking = mainTracking(sweep))
    return findProbeTrackerPair(sweep, *tracking);
  Log::log(Log::Error, "", "Could not find probe+tracker names");
  return std::nullopt;
}

std::optional<Eigen::Matrix4d> SweepCalibrator::wildcardTipOfProbeCalibration(const UltrasoundSweep* sweep,
                                                                              const ProbeTrackerPair& key) {
  const TrackingSequence* tracking = sweep ? mainTracking(*sweep) : nullptr;
  // A tracker without a name of its own has no default calibration: falling back to its id
  // would let every tracker match the entry of whichever id was stored as "*-<id>".
  if (!tracking || !tracking->trackerID().hasName())
    return std::nullopt;
  // For a tracker named TrackerA the entry looked up is "*-TrackerA".
  const std::string wildcard = "*-" + tracking->trackerID().name();
  std::optional<Eigen::Matrix4d> found = m_calibrationData.tipOfProbeCalibration(ProbeTrackerPair::fromString(wildcard));
  // The insertion succeeds once per wildcard, so calibrating many sweeps of one tracker logs the
  // fallback a single time for this calibrator.
  if (found && m_reportedWildcards.insert(wildcard).second)
    Log::log(Log::Info, "",
             "Exact match " + key.string() +
                 " not found in the calibration database. Using the default calibration provided by the tracking "
                 "stream, named " +
                 wildcard);
  return found;
}

bool SweepCalibrator::calibrateToTipOfProbe(UltrasoundSweep* sweep, const ProbeTrackerPair& key) {
  std::optional<Eigen::Matrix4d> P = m_calibrationData.tipOfProbeCalibration(key);
  if (!P)
    P = wildcardTipOfProbeCalibration(sweep, key);
  if (!P)
    return false;
  TrackingSequence* tracking = mainTracking(*sweep);
  if (!tracking) {
    Log::log(Log::Warning, "", "Can't calibrate, no tracking stream");
    return false;
  }
  // The stored matrix ends at the probe tip, so sweeps with different frame geometries get
  // different image-centre matrices from the same entry.
  const Eigen::Matrix4d C = convertTipOfProbeToImageCenter(*P, sweep->frameGeometry());
  // A stream that already has nearly this matrix is not set again. The result is still true: it
  // tells that a calibration applies, not that something changed.
  if (!SweepCalibrationData::approximatelyEqual(tracking->calibration(), C))
    tracking->setCalibration(C);
  return true;
}

bool SweepCalibrator::calibrate(UltrasoundSweep& sweep, const ProbeTrackerPair& key) {
  if (sweep.numTracking() <= 0)
    return false;
  return calibrateToTipOfProbe(&sweep, key);
}

bool SweepCalibrator::calibrate(UltrasoundSweep* sweep) {
  if (!sweep || sweep->numTracking() <= 0)
    return false;
  std::optional<ProbeTrackerPair> key = probeTrackerPair(*sweep);
  return key && calibrateToTipOfProbe(sweep, *key);
}

bool SweepCalibrator::hasCalibrationFor(const UltrasoundSweep& sweep) {
  if (sweep.numTracking() <= 0)
    return false;
  std::optional<ProbeTrackerPair> key = probeTrackerPair(sweep);
  return key && m_calibrationData.calibrationDataCount(*key) == 1;
}

std::vector<std::string> SweepCalibrator::knownProbes() const {
  std::vector<std::string> names;
  for (const ProbeTrackerPair& key : m_calibrationData.knownProbeTrackerPairs())
    names.push_back(key.string());
  return names;
}

std::optional<Eigen::Matrix4d> SweepCalibrator::tipOfProbeCalibration(const std::string& key) const {
  return m_calibrationData.tipOfProbeCalibration(ProbeTrackerPair::fromString(key));
}

void SweepCalibrator::removeCalibrationData(const std::string& key) {
  m_calibrationData.removeCalibrationData(ProbeTrackerPair::fromString(key));
}

void SweepCalibrator::renameCalibrationData(const std::string& from, const std::string& to) {
  m_calibrationData.renameCalibrationData(ProbeTrackerPair::fromString(from), ProbeTrackerPair::fromString(to));
}

int SweepCalibrator::calibrationDataCount(const std::string& key) const {
  return m_calibrationData.calibrationDataCount(ProbeTrackerPair::fromString(key));
}

void SweepCalibrator::addTipOfProbeCalibration(const Eigen::Matrix4d& P, const std::string& key) {
  m_calibrationData.addTipOfProbeCalibration(P, ProbeTrackerPair::fromString(key));
  // An empty key is accepted, and the message calls its entry the default one.
  Log::log(Log::Info, "SweepCalibrator",
           std::string("Updated ") + (key.empty() ? "default " : "") + "calibration \"" + key + "\"");
}

void SweepCalibrator::addTipOfProbeCalibration(const UltrasoundSweep* sweep) {
  if (!sweep)
    return;
  const TrackingSequence* tracking = mainTracking(*sweep);
  if (!tracking) {
    Log::log(Log::Error, "", "Could not find probe+tracker names");
    return;
  }
  // The key is taken from the sweep directly and not through probeTrackerPair(), so forcing the
  // empty probe affects the lookup but not the name under which a calibration is stored.
  const ProbeTrackerPair key = findProbeTrackerPair(*sweep, *tracking);
  // Converting to the probe tip takes this sweep's frame geometry out of the entry, so it can be
  // applied to sweeps with another one.
  m_calibrationData.addTipOfProbeCalibration(
    convertImageCenterToTipOfProbe(tracking->calibration(), sweep->frameGeometry()), key);
  Log::log(Log::Info, "SweepCalibrator", "Updated calibration \"" + key.string() + "\"");
}

}  // namespace Velkaron::US
