/*
 * Replaces the calibration matrices of a list of sweeps with ones looked up in a SweepCalibrator,
 * and keeps the old matrices so they can be put back. The constructor takes that snapshot before
 * anything is applied. compute() then picks one of two paths: a custom key gives the same
 * calibration to every sweep, otherwise each sweep is matched by its own key. Both paths stop at
 * the first sweep that fails and log its key next to the stored ones. The sweeps are held by plain
 * pointer and not deleted here, so they must outlive the algorithm.
 */
#include "us/calibration/ImportCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Velkaron::US {

namespace {
constexpr const char* kImportCalibrationCategory = "ImportCalibrationAlgorithm";

// tracking(-1) asks for the main stream and is called only when the sweep has a stream at all;
// callers test the result for null.
TrackingSequence* importMainTracking(const UltrasoundSweep& sweep) {
  return sweep.numTracking() > 0 ? sweep.tracking(-1) : nullptr;
}
}  // namespace

ImportCalibrationAlgorithm::ImportCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps) {
  for (UltrasoundSweep* sweep : sweeps) {
    if (!sweep)
      continue;
    // The snapshot stays empty for a sweep without a main stream, and resetCalibrations() then
    // leaves that sweep alone.
    Entry entry{sweep, std::nullopt};
    if (const TrackingSequence* tracking = importMainTracking(*sweep))
      entry.saved = tracking->calibration();
    m_sweeps.push_back(entry);
  }
  // Passes the calibrator's change signal on, so listeners need only connect to
  // calibrationDataChanged of this object.
  m_calibrator.calibrationChanged.connect(static_cast<SignalReceiver*>(this),
                                          [this](SweepCalibrator*) { calibrationDataChanged(); });
  // An empty input and one of null pointers alone both end here; the object still exists, and
  // compute() reports NoSweeps. With five sweeps given and two of them null, the warning says 3 of
  // the 5.
  if (m_sweeps.empty())
    Log::log(Log::Error, kImportCalibrationCategory, "No valid sweeps in algorithm input");
  else if (m_sweeps.size() < sweeps.size())
    Log::log(Log::Warning, kImportCalibrationCategory,
             fmt::format("Only {} of the {} given sweeps are valid. Ignoring invalid.", m_sweeps.size(), sweeps.size()));
}

ImportCalibrationAlgorithm::~ImportCalibrationAlgorithm() = default;

bool ImportCalibrationAlgorithm::createCompatible(const DataList& inputs, Algorithm** out) {
  if (inputs.empty())
    return false;
  std::vector<UltrasoundSweep*> sweeps;
  for (Data* item : inputs) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(item);
    if (!sweep)
      return false;
    sweeps.push_back(sweep);
  }
  // With a null out this is a mere test; otherwise the caller receives the new object as a raw
  // pointer.
  if (out)
    *out = new ImportCalibrationAlgorithm(sweeps);
  return true;
}

void ImportCalibrationAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  // Without this block a custom key set earlier stays in force.
  if (const Properties* keyBlock = p->subProperties("ProbeTracker")) {
    ProbeTrackerPair key;
    key.configure(keyBlock);
    m_customKey = key;
  }
  m_calibrator.configure(p);
}

void ImportCalibrationAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  if (m_customKey)
    m_customKey->configuration(p->addSubProperties("ProbeTracker"));
  m_calibrator.configuration(p);
}

void ImportCalibrationAlgorithm::declareConfigureOnly(Properties& declarations) const {
  // Written only once a custom key was used, or a file given.
  Properties& key = declareBlock(declarations, "ProbeTracker",
                                 "description: 'the custom key whose calibration every sweep takes'");
  declareKey<std::string>(key, "probe", "label: Probe, description: 'the probe name of the key'");
  declareKey<std::string>(key, "trackerID", "label: Tracker, description: 'the tracker id of the key'");
  declareKey<std::string>(key, "tracker",
                          "label: 'Tracker (older key)', description: 'read in the place of trackerID'");
  declareKey<std::string>(declarations, "calibrationFile",
                          "label: 'Calibration file', description: 'the calibration file (.vkc) to apply; without "
                          "it the Calibration blocks given here', type: path");
}

void ImportCalibrationAlgorithm::compute() {
  // Error is set up front, so the branch where calibrate() fails needs no status of its own.
  setStatus(Error);
  if (m_sweeps.empty()) {
    Log::log(Log::Error, kImportCalibrationCategory, "No valid sweeps in algorithm input");
    setStatus(NoSweeps);
    return;
  }
  // The key is copied because calibrate(key) assigns m_customKey, and its parameter should not
  // refer to that same member.
  const bool applied = m_customKey ? calibrate(ProbeTrackerPair(*m_customKey)) : calibrate();
  if (applied)
    setStatus(Success);
}

// The text starts with a space, so callers append it straight to the start of their message.
std::string ImportCalibrationAlgorithm::unmatchedDetail(const UltrasoundSweep& sweep) const {
  std::vector<std::string> stored;
  for (const ProbeTrackerPair& key : m_calibrator.calibrationData().knownProbeTrackerPairs())
    stored.push_back("'" + key.string() + "'");
  const std::optional<ProbeTrackerPair> own = SweepCalibrator::findProbeTrackerPair(sweep);
  const std::string ownText = own ? "its key is '" + own->string() + "'" : "it has no tracking stream, so no key";
  const std::string storedText = stored.empty() ? "the calibrations hold no key"
                                                : fmt::format("the calibrations hold {}", fmt::join(stored, ", "));
  return fmt::format(" to sweep '{}': {}; {}", sweep.name(), ownText, storedText);
}

bool ImportCalibrationAlgorithm::calibrate(const ProbeTrackerPair& key) {
  for (const Entry& entry : m_sweeps) {
    if (!m_calibrator.calibrate(*entry.sweep, key)) {
      Log::log(Log::Error, "", "Could not apply calibration " + key.string() + unmatchedDetail(*entry.sweep));
      return false;
    }
  }
  // Reached only after the loop has passed every sweep, so a key that failed here is not stored.
  m_customKey = key;
  return true;
}

bool ImportCalibrationAlgorithm::calibrate() {
  for (const Entry& entry : m_sweeps) {
    if (!m_calibrator.calibrate(entry.sweep)) {
      Log::log(Log::Error, "", "Could not apply calibration" + unmatchedDetail(*entry.sweep));
      return false;
    }
  }
  return true;
}

bool ImportCalibrationAlgorithm::hasMatchingCalibration() {
  // With no sweeps the loop does not run and the answer is true.
  for (const Entry& entry : m_sweeps)
    if (!m_calibrator.hasCalibrationFor(*entry.sweep))
      return false;
  return true;
}

bool ImportCalibrationAlgorithm::sweepProbeNamesConsistent() const {
  // A lone sweep cannot disagree with another, so it counts as consistent even without a key.
  if (m_sweeps.size() < 2)
    return true;
  const std::optional<ProbeTrackerPair> first = SweepCalibrator::findProbeTrackerPair(*m_sweeps.front().sweep);
  if (!first)
    return false;
  // Comparing with the first key is enough to compare them all; one sweep without a key makes the
  // set inconsistent.
  for (size_t i = 1; i < m_sweeps.size(); ++i) {
    const std::optional<ProbeTrackerPair> key = SweepCalibrator::findProbeTrackerPair(*m_sweeps[i].sweep);
    if (!key || !(*key == *first))
      return false;
  }
  return true;
}

void ImportCalibrationAlgorithm::resetCalibrations() {
  for (const Entry& entry : m_sweeps)
    if (TrackingSequence* tracking = importMainTracking(*entry.sweep); tracking && entry.saved)
      tracking->setCalibration(*entry.saved);
}

std::string ImportCalibrationAlgorithm::inputsChanged() const {
  return "the sweeps' calibrations";
}

}  // namespace Velkaron::US
