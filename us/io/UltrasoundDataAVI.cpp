#include "us/io/UltrasoundDataAVI.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/FFmpegHelper.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <optional>

namespace Velkaron::US {

namespace {

// The readers of this class log with an empty category, as the other video and file readers do.
constexpr const char* kVideoImportCategory = "";

constexpr double kDefaultSpacing = 0.342;  // mm per pixel when the frame size is not given
constexpr double kTrackingTimeStep = 0.1;  // between text tracking records without times
constexpr int kNameRecords = 101;          // records looked at for the target names

/// The path cut before the last "." of its file name; the whole path without one.
std::string basePath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path;
  return path.substr(0, dot);
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos)
      return parts;
    from = at + 1;
  }
}

// -- the multi-target (CAMP) tracking file ---------------------------------------------------

struct CampEntry {
  std::string name;
  Eigen::Matrix4d pose;
  double quality = 1.0;
  bool valid = false;
};

struct CampRecord {
  double time = 0.0;
  std::vector<CampEntry> entries;  // the entries read without error, in file order
};

/// Reads the records of a CAMP tracking file: after the header comment (up to the first
/// "*/"), records of time, entry count N, an unused integer and N entries of name,
/// translation, quaternion (scalar first), three unused numbers, quality and a valid flag.
/// Reading ends for good at the end of the file or at the first value that does not read;
/// the entries of a record read up to that point are still returned.
class CampReader {
public:
  explicit CampReader(const std::string& path) : m_path(path) {
    if (!TrackingSequenceIO::openable(path))
      return;
    m_in.open(path);
    if (m_in.is_open())
      skipHeader();
  }
  bool isOpen() const { return m_in.is_open(); }

  /// The next record; none at the end or after a read error (then `problem()` says why).
  std::optional<CampRecord> next() {
    if (m_done)
      return std::nullopt;
    CampRecord record;
    auto timeToken = token();
    if (!timeToken) {  // the end of the file
      m_done = true;
      return std::nullopt;
    }
    auto time = TrackingSequenceIO::parseNumber(*timeToken);
    if (!time) {
      ++m_records;
      fail("\"" + *timeToken + "\" is not a record time");
      return std::nullopt;
    }
    record.time = *time;
    ++m_records;
    auto count = integer();
    auto unused = integer();
    if (!count || !unused || *count < 0) {
      fail("a record's entry count does not read as a count");
      return record;
    }
    for (int e = 0; e < *count; ++e) {
      auto entry = readEntry();
      if (!entry) {
        fail("entry " + std::to_string(e + 1) + " of " + std::to_string(*count) + " does not read");
        break;
      }
      record.entries.push_back(std::move(*entry));
    }
    return record;
  }

  /// Why reading stopped before the end; empty when it reached the end.
  const std::string& problem() const { return m_problem; }
  void warnIfStoppedEarly() const {
    if (!m_problem.empty())
      Log::logf(Log::Warning, kVideoImportCategory, "{}: record {}: {}; the rest of the file is ignored", m_path, m_records,
                m_problem);
  }

private:
  void skipHeader() {
    char previous = 0;
    char c = 0;
    while (m_in.get(c)) {
      if (c == '/' && previous == '*')
        return;
      previous = c;
    }
    m_done = true;  // no end of the header comment: nothing to read
  }

  std::optional<std::string> token() {
    std::string t;
    if (!(m_in >> t))
      return std::nullopt;
    return t;
  }
  std::optional<double> number() {
    auto t = token();
    return t ? TrackingSequenceIO::parseNumber(*t) : std::nullopt;
  }
  std::optional<int> integer() {
    auto t = token();
    if (!t)
      return std::nullopt;
    const std::optional<long long> value = NumberText::parseInteger(*t);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(*value);
  }

  std::optional<CampEntry> readEntry() {
    CampEntry entry;
    auto name = token();
    if (!name)
      return std::nullopt;
    entry.name = std::move(*name);
    double v[11];  // tx ty tz, qw qx qy qz, three unused numbers, quality
    for (double& x : v) {
      auto n = number();
      if (!n)
        return std::nullopt;
      x = *n;
    }
    auto valid = integer();
    if (!valid)
      return std::nullopt;

    const Eigen::Quaterniond q(v[3], v[4], v[5], v[6]);
    // A quaternion of length 0 describes no rotation: the entry cannot give a pose.
    entry.valid = *valid != 0 && q.norm() > 0.0;
    Eigen::Matrix4d& m = entry.pose;
    m.setIdentity();
    m.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(v[0], v[1], v[2]);
    entry.quality = v[10];
    return entry;
  }

  void fail(std::string problem) {
    m_problem = std::move(problem);
    m_done = true;
  }

  std::string m_path;
  std::ifstream m_in;
  bool m_done = false;
  int m_records = 0;
  std::string m_problem;
};

/// The fixed calibration and registration of recordings with a CAMP tracking file.
Eigen::Matrix4d campCalibration(double sizeX, double sizeY) {
  Eigen::Matrix4d k;
  k << -0.0870601, 0.989322, -0.116886, 85.7687,  //
      0.987989, 0.0707096, -0.137397, -110.014,   //
      -0.127665, -0.127444, -0.983595, -31.524,   //
      0, 0, 0, 1;
  Eigen::Matrix4d f;
  f << 1, 0, 0, sizeX / 2,  //
      0, -1, 0, sizeY / 2,  //
      0, 0, -1, 0,          //
      0, 0, 0, 1;
  return k * f;
}

Eigen::Matrix4d campRegistration() {
  Eigen::Matrix4d g;
  g << 0.5745, -0.1365, -0.807, -156.9327,  //
      -0.8185, -0.0926, -0.567, -77.9847,   //
      0.0027, 0.9863, -0.1649, 22.1541,     //
      0, 0, 0, 1;
  return g;
}

void logSequence(const std::string& target, const TrackingSequence& sequence) {
  const auto times = sequence.timestamps();
  auto [first, last] = std::minmax_element(times.begin(), times.end());
  Log::logf(Log::Info, kVideoImportCategory, "Tracking sequence {}: {} samples from time {} to {}", target, sequence.size(),
            times.empty() ? 0.0 : *first, times.empty() ? 0.0 : *last);
}

/// Frames are matched to samples by index when there are no times: after keeping only every
/// n-th video frame, only every n-th record belongs to a kept frame.
void keepEveryNthSample(TrackingSequence& sequence, long long n) {
  std::vector<TrackingSequence::Sample> kept;
  // The index in 64 bits: a stride near INT_MAX must not wrap it around.
  for (long long i = 0; i < sequence.size(); i += n) {
    const int k = static_cast<int>(i);
    kept.push_back({sequence.rawMatrix(k), sequence.timestamp(k), sequence.quality(k)});
  }
  Log::logf(Log::Info, kVideoImportCategory, "Kept every {}th of {} tracking records, as for the frames", n, sequence.size());
  sequence.clear();
  sequence.add(std::move(kept));
}

/// Refuses a video whose kept frames would take more memory than a video is loaded into
/// (FFmpegHelper::VideoCapture::kMaxLoadedBytes), before any frame is decoded. False (logged)
/// when refused.
bool framesFitTheLimit(const std::string& path, long long frames, long long stride, int width, int height,
                       int channels, bool downsample) {
  const long long kept = (frames + stride - 1) / stride;
  const long long keptWidth = downsample ? (width + 1) / 2 : width;
  const long long keptHeight = downsample ? (height + 1) / 2 : height;
  const std::optional<std::string> problem =
      FFmpegHelper::VideoCapture::loadLimitProblem(kept, keptWidth, keptHeight, channels);
  if (!problem)
    return true;
  Log::logf(Log::Error, kVideoImportCategory, "{}: {}; skip frames or downsample to load it", path, *problem);
  return false;
}

void warnMissingRecords(const std::string& path, int missing, int records, const std::string& what) {
  if (missing > 0)
    Log::logf(Log::Warning, kVideoImportCategory, "{}: {} of {} tracking records have no valid {}; they give no pose", path,
              missing, records, what);
}

}  // namespace

UltrasoundDataAVI::UltrasoundDataAVI(std::string videoPath) : m_videoPath(std::move(videoPath)) {}

UltrasoundDataAVI::~UltrasoundDataAVI() = default;

void UltrasoundDataAVI::load(int skip, bool downsample, bool flip, double sizeX, double sizeY, Progress* progress) {
  // A negative skip would make the stride zero or negative: read every frame instead. In 64
  // bits: skip + 1 overflows an int for a skip of INT_MAX.
  m_frameStride = static_cast<long long>(std::max(skip, 0)) + 1;

  std::unique_ptr<FFmpegHelper::VideoCapture> capture;
  try {
    capture = std::make_unique<FFmpegHelper::VideoCapture>(m_videoPath, true, 0);
  } catch (const std::runtime_error& e) {
    Log::error(kVideoImportCategory, std::string("Failed to create video capture: ") + e.what());
    return;
  }
  const int w = capture->width();
  const int h = capture->height();
  const int n = capture->frameCount();
  if (n == 0)
    return;
  if (!framesFitTheLimit(m_videoPath, n, m_frameStride, w, h, m_color ? 3 : 1, downsample))
    return;

  const bool sizeGiven = std::isfinite(sizeX) && std::isfinite(sizeY) && sizeX > 0 && sizeY > 0;
  const Eigen::Vector3d spacing = sizeGiven ? Eigen::Vector3d(sizeX / w, sizeY / h, 1.0)
                                            : Eigen::Vector3d(kDefaultSpacing, kDefaultSpacing, 1.0);
  const std::string base = basePath(m_videoPath);
  const auto videoTimes = TrackingSequenceIO::loadTimes(base + "-VT.txt");
  const bool crop = std::any_of(m_cropping.begin(), m_cropping.end(), [](int c) { return c != 0; });

  const int firstFrame = size();  // frames of an earlier load stay in front
  std::vector<double> frameTimes;
  int decoded = 0;
  {
    std::unique_ptr<ProgressTask> task = progress ? progress->addTask(n, "Loading...") : nullptr;
    for (int i = 0; i < n; ++i) {
      if (task) {
        task->setProgress(i);
        if (task->wasCanceled())
          break;
      }
      // Every frame is decoded, in order; only every m_frameStride-th is kept.
      auto frame = std::make_unique<TypedImage<unsigned char>>(w, h, 1, m_color ? 3 : 1);
      try {
        if (!capture->readNextFrameResized(*frame)) {
          Log::logf(Log::Warning, kVideoImportCategory, "{}: the video ended after {} of {} frames", m_videoPath, i, n);
          break;
        }
      } catch (const std::runtime_error& e) {
        Log::logf(Log::Warning, kVideoImportCategory, "{}: frame {} cannot be decoded ({}); the frames before it are kept",
                  m_videoPath, i, e.what());
        break;
      }
      ++decoded;
      if (i % m_frameStride != 0)
        continue;

      frame->setSpacing(spacing, true);
      std::unique_ptr<MemImage> image = std::move(frame);
      if (crop) {
        auto cropped = ImageProcessing::createCropped(*image, Eigen::Vector3i(w, h, 1),
                                                      Eigen::Vector3i(m_cropping[0], m_cropping[2], 0));
        if (cropped)
          image = std::move(cropped);
        else
          Log::logf(Log::Warning, kVideoImportCategory, "{}: the cropping {} {} leaves nothing of a {} x {} frame; not cropped",
                    m_videoPath, m_cropping[0], m_cropping[2], w, h);
      }
      if (downsample)  // halves the frame and doubles its spacing: the physical size stays
        image = ImageProcessing::createDownsampled(*image, 2, 2, 1, false, ImageProcessing::ReductionMode::Average);
      if (flip)
        ImageProcessing::computeFlipped(*image, 1);
      add(std::make_shared<SharedImage>(std::move(image)));
      if (videoTimes && static_cast<size_t>(i) < videoTimes->size())
        frameTimes.push_back((*videoTimes)[static_cast<size_t>(i)]);
    }
  }

  // One time per frame, or none at all.
  const int loaded = size() - firstFrame;
  if (static_cast<int>(frameTimes.size()) == loaded)
    for (int k = 0; k < loaded; ++k)
      setTimestamp(frameTimes[static_cast<size_t>(k)], firstFrame + k);

  if (size() == 0)
    return;
  const bool timesForAll = videoTimes && videoTimes->size() >= static_cast<size_t>(decoded);
  Log::info(kVideoImportCategory, "Loaded " + std::to_string(loaded) + " video frame" + (timesForAll ? "s with timestamps" : "s"));

  if (m_trackingMode == TrackingCAMP) {
    loadTrackingCAMP();
  } else if (m_trackingMode == TrackingText || !m_trackingFiles.empty()) {
    // Listed files are text tracking files: no need to guess from the default file, which
    // may not even exist.
    loadTrackingText();
  } else {
    if (!TrackingSequenceIO::openable(base + ".txt"))
      return;
    std::ifstream probe(base + ".txt");
    std::string firstLine;
    if (!probe.is_open())
      return;
    std::getline(probe, firstLine);
    if (firstLine.find("Tracking") != std::string::npos)
      loadTrackingCAMP();
    else
      loadTrackingText();
  }
}

void UltrasoundDataAVI::loadTrackingText() {
  setUseTimestamps(false);
  const bool listed = !m_trackingFiles.empty();
  const std::vector<std::string> files = listed ? splitAt(m_trackingFiles, '?')
                                                : std::vector<std::string>{basePath(m_videoPath) + ".txt"};
  for (const std::string& file : files) {
    auto sequence = std::make_unique<TrackingSequence>("");
    const auto result =
        TrackingSequenceIO::loadText(file, TrackingSequenceIO::timesPathFor(file), *sequence, kTrackingTimeStep);
    if (!result.opened) {
      // The default file is optional; a file the user named is worth a word.
      if (listed)
        Log::logf(Log::Warning, kVideoImportCategory, "Cannot open tracking file {}; it and the files after it are not read",
                  file);
      return;
    }
    const bool byTime = result.timesFromFile && hasTimestamps();
    if (!byTime && m_frameStride > 1)
      keepEveryNthSample(*sequence, m_frameStride);
    addTracking(std::move(sequence));
    if (byTime)
      setUseTimestamps(true);
    Log::info(kVideoImportCategory, "Loaded " + std::to_string(tracking(numTracking() - 1)->size()) + " tracking sample" +
                             (result.timesFromFile ? "s with timestamps" : "s"));
  }
}

void UltrasoundDataAVI::loadTrackingCAMP() {
  const Eigen::Matrix4d calibration = campCalibration(sizeX(), sizeY());
  const Eigen::Matrix4d registration = campRegistration();

  const std::string timesFile = m_videoPath + ".ts";
  getVideoTimestampsFromFile(timesFile);
  if (!hasTimestamps()) {
    Log::warning(kVideoImportCategory, "Could not read video timestamps from file " + timesFile);
    return;
  }
  Log::info(kVideoImportCategory, "Read " + std::to_string(size()) + " video timestamps");
  setUseTimestamps(true);

  const std::string file =
      (m_videoPath.size() >= 4 ? m_videoPath.substr(0, m_videoPath.size() - 4) : m_videoPath) + ".txt";
  std::vector<std::string> names;
  getTargetNamesFromFile(file, names);
  if (names.empty()) {
    Log::warning(kVideoImportCategory, "Could not read tracking target names");
    return;
  }
  std::string list = "Tracking target names: ";
  for (const std::string& name : names)
    list += name + " ";
  Log::info(kVideoImportCategory, list);

  if (names.size() == 2) {
    auto sequence = std::make_unique<TrackingSequence>("");
    getTrackingDataFromFileRelative(file, names[1], names[0], *sequence);
    logSequence(names[1] + " in " + names[0], *sequence);
    sequence->setCalibration(calibration);
    sequence->setRegistration(registration);
    addTracking(std::move(sequence));
    return;
  }
  for (const std::string& name : names) {
    auto sequence = std::make_unique<TrackingSequence>("");
    getTrackingDataFromFile(file, name, *sequence);
    if (sequence->size() == 0) {
      Log::warning(kVideoImportCategory, "Error reading tracking sequence " + name);
      continue;
    }
    logSequence(name, *sequence);
    addTracking(std::move(sequence));
  }
  if (numTracking() == 2) {
    setUseTracking(1);
    tracking(1)->setCalibration(calibration);
    tracking(1)->setRegistration(registration);
  }
}

bool UltrasoundDataAVI::getVideoTimestampsFromFile(const std::string& path) {
  const auto times = TrackingSequenceIO::loadTimes(path);
  if (!times)
    return false;
  // Video frame i*stride became frame i; it takes that video frame's time.
  const size_t stride = static_cast<size_t>(m_frameStride);
  const size_t frames = static_cast<size_t>(size());
  if (frames > 0 && (frames - 1) * stride >= times->size()) {
    Log::logf(Log::Warning, kVideoImportCategory, "{}: {} video timestamps are too few for {} frames{}; they are not used", path,
              times->size(), frames, stride > 1 ? " (every " + std::to_string(stride) + "th video frame)" : "");
    return false;
  }
  for (size_t k = 0; k < frames; ++k)
    setTimestamp((*times)[k * stride], static_cast<int>(k));
  return true;
}

bool UltrasoundDataAVI::getTargetNamesFromFile(const std::string& path, std::vector<std::string>& names) {
  CampReader reader(path);
  if (!reader.isOpen())
    return false;
  for (int r = 0; r < kNameRecords; ++r) {
    auto record = reader.next();
    if (!record)
      break;
    for (const CampEntry& entry : record->entries)
      if (std::find(names.begin(), names.end(), entry.name) == names.end())
        names.push_back(entry.name);
  }
  return true;
}

bool UltrasoundDataAVI::getTrackingDataFromFile(const std::string& path, const std::string& target,
                                                TrackingSequence& sequence) {
  CampReader reader(path);
  if (!reader.isOpen())
    return false;
  int records = 0;
  int missing = 0;
  std::vector<TrackingSequence::Sample> samples;
  while (auto record = reader.next()) {
    ++records;
    bool found = false;
    for (const CampEntry& entry : record->entries)
      if (entry.name == target && entry.valid) {
        samples.push_back({entry.pose, record->time, entry.quality});
        found = true;
      }
    missing += !found;
  }
  sequence.add(std::move(samples));
  reader.warnIfStoppedEarly();
  warnMissingRecords(path, missing, records, "pose of " + target);
  return true;
}

bool UltrasoundDataAVI::getTrackingDataFromFileRelative(const std::string& path, const std::string& target,
                                                        const std::string& reference, TrackingSequence& sequence) {
  CampReader reader(path);
  if (!reader.isOpen())
    return false;
  int records = 0;
  int missing = 0;
  std::vector<TrackingSequence::Sample> samples;
  while (auto record = reader.next()) {
    ++records;
    const CampEntry* targetEntry = nullptr;
    const CampEntry* referenceEntry = nullptr;
    for (const CampEntry& entry : record->entries) {  // a later entry of the same name wins
      if (!entry.valid)
        continue;
      if (entry.name == target)
        targetEntry = &entry;
      if (entry.name == reference)
        referenceEntry = &entry;
    }
    if (!targetEntry || !referenceEntry) {
      ++missing;
      continue;
    }
    samples.push_back({referenceEntry->pose.inverse() * targetEntry->pose, record->time, targetEntry->quality});
  }
  sequence.add(std::move(samples));
  reader.warnIfStoppedEarly();
  warnMissingRecords(path, missing, records, "pose of both " + target + " and " + reference);
  return true;
}

}  // namespace Velkaron::US
