#include "us/io/UltrasoundDataPlus.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/ExtractImagesFromVolumeAlgorithm.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "us/calibration/CalibrationScale.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <fmt/format.h>

#include <exception>
#include <cmath>
#include <limits>
#include <fstream>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Velkaron::US {

namespace {

constexpr std::string_view kFramePrefix = "Seq_Frame";
constexpr std::string_view kTransform = "Transform";
constexpr std::string_view kStatus = "Status";
constexpr std::string_view kProbe = "ProbeToTrackerTransform";
constexpr std::string_view kReference = "ReferenceToTrackerTransform";

// A header line is short; anything longer is not a header line but pixel data (a file whose
// header lacks the line that ends it) and stops the reading rather than filling memory.
constexpr size_t kMaxHeaderText = 1 << 20;

void warn(const std::string& message) { Log::log(Log::Warning, "", message); }
void inform(const std::string& message) { Log::log(Log::Info, "", message); }

/// A per-frame key "Seq_Frame0012_ProbeToTrackerTransform": frame 12, field
/// "ProbeToTrackerTransform".
struct FrameKey {
  long long frame;
  std::string field;
};

std::optional<FrameKey> parseFrameKey(std::string_view key) {
  if (!key.starts_with(kFramePrefix))
    return std::nullopt;
  const std::string_view rest = key.substr(kFramePrefix.size());
  const size_t underscore = rest.find('_');
  if (underscore == std::string_view::npos)
    return std::nullopt;
  const std::optional<unsigned long long> number = NumberText::parseUnsigned(rest.substr(0, underscore));
  if (!number || *number > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return std::nullopt;
  return FrameKey{static_cast<long long>(*number), std::string(rest.substr(underscore + 1))};
}

enum class ReadResult { Pair, End, TooLong };

/// One "key = value" pair: the key is the text up to the next '=' without its space
/// characters (tabs and line ends stay, so a key spanning lines matches nothing); the value
/// is the rest of that line. An empty key has an empty value and nothing more is read.
ReadResult readPair(std::istream& in, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  char c = 0;
  bool sawEquals = false;
  size_t length = 0;
  while (in.get(c)) {
    if (c == '=') {
      sawEquals = true;
      break;
    }
    if (++length > kMaxHeaderText)
      return ReadResult::TooLong;
    if (c != ' ')
      key.push_back(c);
  }
  if (!sawEquals)
    return ReadResult::End;
  if (key.empty())
    return ReadResult::Pair;
  length = 0;
  while (in.get(c) && c != '\n') {
    if (++length > kMaxHeaderText)
      return ReadResult::TooLong;
    value.push_back(c);
  }
  return ReadResult::Pair;
}

/// The per-frame keys of the header, turned into one tracking sequence per tracker.
class TrackingHeaderReader {
public:
  TrackingHeaderReader(UltrasoundDataPlus& sweep, int frames) : m_sweep(sweep), m_frames(frames) {}

  void read(std::istream& in) {
    std::string key, value;
    bool tooLong = false;
    while (m_frame < m_frames && !m_tooManyRepeats) {
      const ReadResult result = readPair(in, key, value);
      if (result == ReadResult::TooLong) {
        tooLong = true;
        break;
      }
      if (result == ReadResult::End || key == "ElementDataFile")
        break;
      // General header keys (in front of the frames, or between them) carry no tracking.
      const std::optional<FrameKey> frameKey = parseFrameKey(key);
      if (!frameKey)
        continue;
      if (frameKey->frame < m_frame) {
        if (!m_warnedOrder)
          warn("Key " + key + " comes after the keys of frame " + std::to_string(m_frame) +
               "; keys of earlier frames are ignored");
        m_warnedOrder = true;
        continue;
      }
      // The first key of a later frame completes the current one; frames skipped in between
      // have no keys and get the trackers' previous poses.
      while (m_frame < frameKey->frame && m_frame < m_frames && !m_tooManyRepeats)
        finishFrame();
      if (m_frame >= m_frames || m_tooManyRepeats)
        break;
      readField(key, frameKey->field, value);
      m_frameHasKeys = true;
    }
    if (m_frameHasKeys && m_frame < m_frames && !m_tooManyRepeats)
      finishFrame();
    hand();
    if (m_tooManyRepeats)
      warn(fmt::format("Header of {} leaves {} tracker(s) without a transform in so many frames that repeating their "
                       "poses would give more samples than the {} transform line(s) present; tracking was read for "
                       "the first {} frame(s) only",
                       m_sweep.path(), m_names.size(), m_transformLines, m_frame));
    if (tooLong)
      warn(fmt::format("Header of {} has a line longer than {} bytes; tracking was read for the first {} frame(s) only",
                       m_sweep.path(), kMaxHeaderText, m_frame));
    reportMissing();
  }

  const std::vector<std::string>& names() const { return m_names; }
  bool hasPose(size_t tracker) const { return m_trackers[tracker].hasPose; }
  bool timestampsUsed() const { return m_timestampsUsed; }

private:
  struct Tracker {
    bool hasPose = false;
    Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
    int missingFrames = 0;
    int firstMissing = -1;
  };

  int trackerIndex(const std::string& name) const {
    const auto it = m_trackerIndex.find(name);
    return it == m_trackerIndex.end() ? -1 : it->second;
  }

  void growFrameLists(size_t count) {
    if (m_matrices.size() < count) {
      m_matrices.resize(count);
      m_quality.resize(count, 0.0);
    }
  }

  void readField(const std::string& key, const std::string& field, const std::string& value) {
    if (field.ends_with(std::string(kTransform) + std::string(kStatus))) {
      const std::string name = field.substr(0, field.size() - kStatus.size());
      const int tracker = trackerIndex(name);
      if (tracker < 0) {
        warn("Found transform status for non-existent tracker: " + name);
        return;
      }
      growFrameLists(static_cast<size_t>(tracker) + 1);
      m_quality[static_cast<size_t>(tracker)] = AsciiText::trimmed(value) == "OK" ? 1.0 : 0.0;
    } else if (field.ends_with(kTransform)) {
      ++m_transformLines;
      int tracker = trackerIndex(field);
      if (tracker < 0) {
        tracker = static_cast<int>(m_names.size());
        m_names.push_back(field);
        m_trackers.emplace_back();
        m_trackerIndex.emplace(field, tracker);
        if (m_sweep.numTracking() < tracker + 1)
          m_sweep.addTracking(std::make_unique<TrackingSequence>());
      }
      bool complete = false;
      const Eigen::Matrix4d matrix = UltrasoundDataPlus::matrixFromString(value, &complete);
      growFrameLists(static_cast<size_t>(tracker) + 1);
      if (!complete) {
        warn(key + " holds fewer than 16 numbers; frame " + std::to_string(m_frame) + " has no pose of " + field);
        return;
      }
      if (!matrix.isIdentity(1e-12))
        m_trackers[static_cast<size_t>(tracker)].hasPose = true;
      m_matrices[static_cast<size_t>(tracker)] = matrix;
    } else if (field == "Timestamp") {
      const std::optional<double> time = TrackingSequenceIO::parseNumber(value);
      if (!time)
        warn(key + " is not a number; frame " + std::to_string(m_frame) + " has no time");
      m_timestamp = time.value_or(-1.0);
    }
  }

  /// One sample per tracker for the current frame; then the next frame starts. A repeated
  /// pose is only made while repeated poses do not outnumber the transform lines read: a
  /// small header naming many trackers and a distant frame would otherwise ask for
  /// trackers x frames samples that the file does not hold (m_tooManyRepeats then ends the
  /// reading before this frame).
  void finishFrame() {
    size_t missing = 0;
    for (size_t j = 0; j < m_names.size(); ++j)
      missing += j >= m_matrices.size() || !m_matrices[j];
    if (m_repeatedSamples + missing > m_transformLines) {
      m_tooManyRepeats = true;
      return;
    }
    m_repeatedSamples += missing;
    const bool timed = m_timestamp >= 0.0;
    m_samples.resize(m_names.size());
    for (size_t j = 0; j < m_names.size(); ++j) {
      Tracker& tracker = m_trackers[j];
      const std::optional<Eigen::Matrix4d> matrix = j < m_matrices.size() ? m_matrices[j] : std::nullopt;
      if (matrix) {
        tracker.previous = *matrix;
        m_samples[j].push_back(
          {*matrix, timed ? m_timestamp : TrackingSequence::kNotGiven, timed ? m_quality[j] : TrackingSequence::kNotGiven});
      } else {
        if (tracker.missingFrames++ == 0)
          tracker.firstMissing = m_frame;
        m_samples[j].push_back({tracker.previous, timed ? m_timestamp : TrackingSequence::kNotGiven, 0.0});
      }
      m_timestampsUsed = m_timestampsUsed || timed;
    }
    ++m_frame;
    m_matrices.clear();
    m_quality.clear();
    m_timestamp = -1.0;
    m_frameHasKeys = false;
  }

  /// Hands the samples to the sequences, each sorted by time once.
  void hand() {
    for (size_t j = 0; j < m_samples.size(); ++j)
      m_sweep.tracking(static_cast<int>(j))->add(std::move(m_samples[j]));
    m_samples.clear();
  }

  void reportMissing() const {
    for (size_t j = 0; j < m_names.size(); ++j)
      if (m_trackers[j].missingFrames > 0)
        warn(fmt::format("Tracker {} has no valid transform in {} frame(s), the first being frame {}; its "
                         "previous pose was repeated there with quality 0",
                         m_names[j], m_trackers[j].missingFrames, m_trackers[j].firstMissing));
  }

  UltrasoundDataPlus& m_sweep;
  const int m_frames;
  int m_frame = 0;
  bool m_frameHasKeys = false;
  bool m_warnedOrder = false;
  bool m_timestampsUsed = false;
  bool m_tooManyRepeats = false;
  size_t m_transformLines = 0;
  size_t m_repeatedSamples = 0;

  std::vector<std::string> m_names;
  std::unordered_map<std::string, int> m_trackerIndex;
  // The samples of each tracker, handed over at the end.
  std::vector<std::vector<TrackingSequence::Sample>> m_samples;
  std::vector<Tracker> m_trackers;
  // The current frame's poses and qualities, by tracker index.
  std::vector<std::optional<Eigen::Matrix4d>> m_matrices;
  std::vector<double> m_quality;
  double m_timestamp = -1.0;
};

std::string joinedVector(const Eigen::Vector3d& v) { return fmt::format("{} {} {}", v[0], v[1], v[2]); }

}  // namespace

UltrasoundDataPlus::UltrasoundDataPlus(const std::string& path) : m_path(path) {
  addTracking(std::make_unique<TrackingSequence>());
}

UltrasoundDataPlus::~UltrasoundDataPlus() = default;

Eigen::Matrix4d UltrasoundDataPlus::matrixFromString(const std::string& text, bool* complete) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  const std::vector<std::string_view> words = Detail::splitBlanks(text);
  int read = 0;
  for (; read < 16 && read < static_cast<int>(words.size()); ++read) {
    const std::optional<double> value = TrackingSequenceIO::parseNumber(words[static_cast<size_t>(read)]);
    if (!value)
      break;
    matrix(read / 4, read % 4) = *value;
  }
  if (complete)
    *complete = read == 16;
  return matrix;
}

void UltrasoundDataPlus::loadTracking() {
  if (const std::optional<std::string> problem = InputFile::problem(m_path)) {
    warn(m_path + " " + *problem + "; its tracking is not read");
    return;
  }
  std::ifstream in(m_path, std::ios::binary);
  if (!in.good())
    return;
  InputFile::skipByteOrderMark(in);
  while (numTracking() >= 1)
    removeTracking(0);

  TrackingHeaderReader reader(*this, size());
  reader.read(in);

  std::vector<std::string> names = reader.names();
  for (size_t j = 0; j < names.size(); ++j)
    tracking(static_cast<int>(j))->setTrackerID(TrackerID(std::to_string(j), "PLUS", names[j]));

  // Trackers that never moved from the identity carry no tracking.
  for (int j = static_cast<int>(names.size()) - 1; j >= 0; --j) {
    if (!reader.hasPose(static_cast<size_t>(j))) {
      removeTracking(j);
      names.erase(names.begin() + j);
    }
  }

  for (int j = 0; j < numTracking(); ++j) {
    const TrackingSequence& sequence = *tracking(j);
    if (sequence.size() != size()) {
      warn("TrackingSequence " + sequence.trackerID().name() + " does not contain the same number of tracking samples (" +
           std::to_string(sequence.size()) + ") as there are images (" + std::to_string(size()) + ").");
      warn("Image timestamps will not be assigned.");
    }
  }

  if (!names.empty() && reader.timestampsUsed() && tracking(0)->size() == size()) {
    const std::vector<double> times = tracking(0)->timestamps();
    for (int i = 0; i < size(); ++i)
      setTimestamp(times[static_cast<size_t>(i)], i);
    setUseTimestamps(true);
  }

  if (names.empty()) {
    warn("Could not load any tracking sequences");
    if (numTracking() == 0)
      addTracking(std::make_unique<TrackingSequence>());
  } else {
    std::string list;
    for (const std::string& name : names)
      list += (list.empty() ? "" : ", ") + name;
    inform("Loaded tracking " + list);
  }

  normalizeCalibration();
  applyReferenceTracking();
}

void UltrasoundDataPlus::normalizeCalibration() {
  TrackingSequence* first = tracking(0);
  if (!first || first->calibration().isIdentity(1e-12))
    return;
  const Eigen::Matrix4d calibration = first->calibration();
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(calibration.topLeftCorner<3, 3>());
  inform("SVD singular values " + joinedVector(svd.singularValues()));

  const CalibrationScale split(calibration);
  if (!split.valid()) {
    warn("Calibration of " + first->trackerID().name() + " has an axis of zero or invalid length; it is kept as it is");
    return;
  }
  if (split.scale() != Eigen::Vector3d::Ones()) {
    inform("Extracted pixel size " + joinedVector(split.scale()));
    setSize(split.scale()[0] * width(), split.scale()[1] * height(), true);
  }

  Eigen::Vector3d t, angles, scale, shear;
  Pose::matToAffine(split.matrix(), t, angles, scale, shear, false);
  inform(fmt::format("Determinant {}", split.matrix().topLeftCorner<3, 3>().determinant()));
  inform("Scale " + joinedVector(scale) + ", shear " + joinedVector(shear));

  Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
  toCentre(0, 3) = sizeX() / 2.0;
  toCentre(1, 3) = sizeY() / 2.0;
  first->setCalibration(Pose::eulerToMat(t, angles) * toCentre);
}

// The probe is made relative to the reference, which removes the reference's motion (a
// marker on the patient). The relative poses are in the reference's coordinates; the
// reference's first pose puts them back where the tracker saw them at the start, so the
// sweep stays in tracker coordinates as before, only steadied.
void UltrasoundDataPlus::applyReferenceTracking() {
  if (numTracking() != 2)
    return;
  TrackingSequence* probe = tracking(0);
  TrackingSequence* reference = tracking(1);
  if (probe->trackerID().name() != kProbe || reference->trackerID().name() != kReference || reference->size() == 0)
    return;
  probe->setRelativeTracking(reference);
  probe->setRegistration(probe->registration() * reference->rawMatrix(0));
}

void UltrasoundDataPlus::load(int, bool, int, bool, bool, Progress* progress) {
  try {
    MetaImageReader(m_path).readInto(*this, progress);
  } catch (const std::exception& error) {
    Log::log(Log::Error, "", error.what());
    return;
  }
  if (size() == 1 && descriptor(0).slices() > 1 && !splitVolume())
    return;
  if (size() >= 1)
    loadTracking();
}

bool UltrasoundDataPlus::splitVolume() {
  ExtractImagesFromVolumeAlgorithm split(this);
  split.inPlace = true;
  split.compute();
  return split.status() == Algorithm::Success;
}

}  // namespace Velkaron::US
