/*
 * Keeps one checked rigid matrix per probe and tracker and moves the whole set from and to
 * properties. A new matrix enters through checkAndAddMatrix, whether it comes from
 * addTipOfProbeCalibration or from a block in read; copying, renaming and append only move
 * matrices that passed it before. The public calls that edit the store emit the changed signal
 * after their work, so listeners see the finished state. Reading first looks through all blocks
 * for repeated keys, then stores them one by one and reports on each.
 */
#include "us/calibration/SweepCalibrationData.h"

#include "sdk/core/KeysGivenOnce.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertyValue.h"

#include <Eigen/Core>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Velkaron::US {

namespace {
constexpr const char* kCalibrationDataCategory = "SweepCalibrationData";
// Squared because nearReference compares squared norms and takes no root: against the 3x3
// identity, whose squared norm is 3, a squared difference of up to 3e-24 passes.
constexpr double kCalibrationRelativePrecisionSquared = 1e-24;

/// The test of approximatelyEqual against a fixed reference of known squared norm.
bool nearReference(const Eigen::MatrixXd& value, const Eigen::MatrixXd& reference, double referenceNormSquared) {
  const double difference = (value - reference).squaredNorm();
  // A NaN makes the difference NaN and the comparison false. An infinite element makes the
  // difference infinite while the finite reference norm caps the right side, so it fails too.
  return difference <= kCalibrationRelativePrecisionSquared * std::min(value.squaredNorm(), referenceNormSquared);
}

/// Throws std::runtime_error when two "Calibration" blocks of `p` give one probe and tracker:
/// the store keeps one matrix per key. Checked before anything is stored, so a refused file
/// changes nothing. The blocks are named by their count from 1, as they share one name.
void refuseKeysGivenTwice(const Properties& p) {
  KeysGivenOnce<ProbeTrackerPair> keys;
  int blockNumber = 0;
  for (const auto& block : p.allSubProperties()) {
    ++blockNumber;
    // The same name rule as in read(): any name beginning with these 11 letters counts, and substr
    // returns a shorter name whole. The number is raised before this test, so it counts the
    // skipped blocks as well.
    if (block->name().substr(0, 11) != "Calibration" || !block->hasParam("mat"))
      continue;
    const Properties* keyBlock = block->subProperties("ProbeTracker");
    if (!keyBlock)
      continue;
    ProbeTrackerPair key;
    key.configure(keyBlock);
    keys.add(key, fmt::format("the calibration for \"{}\"", key.string()),
             {fmt::format("block {}", blockNumber), block->sourceLine()});
  }
}

}  // namespace

SweepCalibrationData::SweepCalibrationData(const SweepCalibrationData& other)
    : Configurable(), m_calibrations(other.m_calibrations) {}

SweepCalibrationData& SweepCalibrationData::operator=(const SweepCalibrationData& other) {
  // The target keeps its own listeners, and they are not told of the new content.
  m_calibrations = other.m_calibrations;
  return *this;
}

SweepCalibrationData::~SweepCalibrationData() = default;

bool SweepCalibrationData::approximatelyEqual(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return nearReference(a, b, b.squaredNorm());
}

bool SweepCalibrationData::checkAndAddMatrix(const Eigen::Matrix4d& m, const ProbeTrackerPair& key) {
  const Eigen::RowVector4d bottom = m.row(3);
  if (!nearReference(bottom, Eigen::RowVector4d(0, 0, 0, 1), 1.0)) {
    Log::log(Log::Error, kCalibrationDataCategory,
             "Calibration matrix for \"" + key.string() + "\" is not a valid transformation matrix:\n" +
                 PropertyValue<Eigen::Matrix4d>::toText(m));
    return false;
  }
  // A rotation times its transpose is the identity. A block scaled by 1.001 gives 1.002001 on the
  // diagonal, a squared difference of about 1.2e-5 against the 3e-24 allowed, and is refused.
  const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
  // The rotation test fails for any NaN or infinity in the block; the translation is free
  // but must be a finite number, or every pose it enters becomes NaN.
  if (!nearReference(rotation.transpose() * rotation, Eigen::Matrix3d::Identity(), 3.0) || !m.allFinite()) {
    Log::log(Log::Error, kCalibrationDataCategory,
             "Calibration matrix for \"" + key.string() + "\" is not a valid rigid transformation:\n " +
                 PropertyValue<Eigen::Matrix4d>::toText(m));
    return false;
  }
  // Replaces an earlier matrix of the key without emitting changed, which is left to the callers
  // so that read() can store many blocks and emit once.
  m_calibrations.insert_or_assign(key, m);
  return true;
}

bool SweepCalibrationData::addTipOfProbeCalibration(const Eigen::Matrix4d& m, const ProbeTrackerPair& key) {
  if (!checkAndAddMatrix(m, key))
    return false;
  changed();
  return true;
}

std::optional<Eigen::Matrix4d> SweepCalibrationData::tipOfProbeCalibration(const ProbeTrackerPair& key) const {
  auto it = m_calibrations.find(key);
  if (it == m_calibrations.end())
    return std::nullopt;
  return it->second;
}

void SweepCalibrationData::removeCalibrationData(const ProbeTrackerPair& key) {
  m_calibrations.erase(key);
  changed();
}

void SweepCalibrationData::renameCalibrationData(const ProbeTrackerPair& from, const ProbeTrackerPair& to) {
  auto it = m_calibrations.find(from);
  if (it != m_calibrations.end()) {
    // Copied because erase ends the life of the entry. Erasing before inserting also keeps the
    // matrix when both keys are equal.
    const Eigen::Matrix4d matrix = it->second;
    m_calibrations.erase(it);
    m_calibrations.insert_or_assign(to, matrix);
  }
  changed();
}

std::vector<ProbeTrackerPair> SweepCalibrationData::knownProbeTrackerPairs() const {
  std::vector<ProbeTrackerPair> keys;
  keys.reserve(m_calibrations.size());
  for (const auto& entry : m_calibrations)
    keys.push_back(entry.first);
  return keys;
}

int SweepCalibrationData::calibrationDataCount(const ProbeTrackerPair& key) const {
  return m_calibrations.count(key) ? 1 : 0;
}

void SweepCalibrationData::append(const SweepCalibrationData& other) {
  for (const auto& entry : other.m_calibrations)
    m_calibrations.insert(entry);  // keeps an entry already present
  changed();
}

bool SweepCalibrationData::operator==(const SweepCalibrationData& other) const {
  // Must come first: std::equal gets no end for the second map and would run past it if that map
  // were shorter.
  if (m_calibrations.size() != other.m_calibrations.size())
    return false;
  return std::equal(m_calibrations.begin(), m_calibrations.end(), other.m_calibrations.begin(),
                    [](const auto& a, const auto& b) {
                      return a.first == b.first && approximatelyEqual(a.second, b.second);
                    });
}

void SweepCalibrationData::configure(const Properties* p) {
  if (p)
    read(*p);
}

std::vector<SweepCalibrationData::BlockRead> SweepCalibrationData::read(const Properties& p) {
  // Has to run before the loop: its exception then leaves the store as it was and no signal is
  // emitted.
  refuseKeysGivenTwice(p);
  std::vector<BlockRead> blocks;
  bool metLegacyBlock = false;
  for (const auto& block : p.allSubProperties()) {
    // Added before any test can skip the block, so result i belongs to child i. The reference
    // holds only until the next emplace_back, which may move the elements.
    BlockRead& outcome = blocks.emplace_back(BlockRead{BlockReading::NotCalibration, {}});
    if (block->name().substr(0, 11) != "Calibration")
      continue;
    outcome.reading = BlockReading::WithoutMatrix;
    Eigen::Matrix4d matrix;
    if (!block->getParam("mat", matrix))
      continue;
    const Properties* keyBlock = block->subProperties("ProbeTracker");
    if (!keyBlock) {
      outcome.reading = BlockReading::Legacy;
      metLegacyBlock = true;
      continue;
    }
    ProbeTrackerPair& key = outcome.key;
    key.configure(keyBlock);
    // Not addTipOfProbeCalibration, which would emit for every block. The key is filled in before
    // this test so that a refused block still reports it.
    if (!checkAndAddMatrix(matrix, key)) {
      outcome.reading = BlockReading::Refused;
      Log::log(Log::Error, kCalibrationDataCategory,
               "Could not configure " + key.string() + " calibration\n" + PropertyValue<Eigen::Matrix4d>::toText(matrix));
      continue;
    }
    outcome.reading = BlockReading::Stored;
    Log::log(Log::Debug, kCalibrationDataCategory,
             "Configured " + key.string() + " calibration\n" + PropertyValue<Eigen::Matrix4d>::toText(matrix));
  }
  if (metLegacyBlock)
    Log::log(Log::Warning, kCalibrationDataCategory,
             "Configuration contains legacy calibrations without probe-tracker pair, which are no longer "
             "supported. Please update the configuration!");
  // Emitted even when no block was stored.
  changed();
  return blocks;
}

void SweepCalibrationData::configuration(Properties* p) const {
  if (!p)
    return;
  for (const auto& [key, matrix] : m_calibrations) {
    Properties* block = p->addSubProperties("Calibration");
    block->setParam("mat", matrix);
    key.configuration(block->addSubProperties("ProbeTracker"));
  }
}

}  // namespace Velkaron::US
