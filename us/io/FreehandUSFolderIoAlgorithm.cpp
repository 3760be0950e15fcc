#include "us/io/FreehandUSFolderIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/core/QtHelpers.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/CsvParser.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageSetIoAlgorithm.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/VideoIoAlgorithm.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace Velkaron::US {

namespace {

constexpr const char* kFolderIoCategory = "US.FreehandUSFolderIo";
constexpr double kFolderIoPi = 3.141592653589793;

/// A tracker name as part of a file name: characters that separate folders or that file
/// systems refuse become '_', so the file stays in the export folder.
std::string fileNameSafe(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  }
  return safe;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// The last component of a folder path up to its first dot ("/data/scan_07/" gives "scan_07").
std::string folderBaseName(const std::string& folder) {
  std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (!path.has_filename())
    path = path.parent_path();
  const std::string name = path.filename().string();
  return name.substr(0, name.find('.'));
}

/// The text as a number, blanks around it allowed; none when it is not one.
std::optional<double> numberInText(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return TrackingSequenceIO::parseNumber(text);
}

/// Thrown for a value of a recording's side file that does not read; the loader turns it
/// into its failure message.
struct RecordingFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void failOnValue(const std::string& path, unsigned line, const std::string& what, const char* text) {
  throw RecordingFileError("'" + path + "', line " + std::to_string(line) + ": " + what + " \"" +
                           std::string(text ? text : "") + "\" is not a number");
}

/// The comma-separated rows "id,ts" (no header line) of a frame-time file.
template <typename SetTime>
void readFrameTimeRows(const std::string& path, int frames, SetTime&& setTime) {
  io::CSVReader<2, io::trim_chars<' ', '\t'>, io::double_quote_escape<',', '"'>, io::throw_on_overflow,
                io::empty_line_comment>
      in(path);
  in.set_header("id", "ts");
  char* idText = nullptr;
  char* timeText = nullptr;
  while (in.read_row(idText, timeText)) {
    const std::optional<long long> id = Detail::parseInteger(idText ? idText : "");
    if (!id)
      failOnValue(path, in.get_file_line(), "frame id", idText);
    if (*id < 1 || *id > frames)
      continue;
    const std::optional<double> time = TrackingSequenceIO::parseNumber(timeText ? timeText : "");
    if (!time)
      failOnValue(path, in.get_file_line(), "frame time", timeText);
    setTime(static_cast<int>(*id - 1), *time);
  }
}

/// The sums of "scan_geometry.txt": depth, width and angle span (metres, radians).
struct ScanGeometrySums {
  double depth = 0.0;
  double width = 0.0;
  double angleSpan = 0.0;
};

ScanGeometrySums readScanGeometrySums(const std::string& path) {
  io::CSVReader<2, io::trim_chars<' ', '\t'>, io::double_quote_escape<'=', '"'>, io::throw_on_overflow,
                io::empty_line_comment>
      in(path);
  in.set_header("name", "value");
  ScanGeometrySums sums;
  std::string name;
  char* valueText = nullptr;
  while (in.read_row(name, valueText)) {
    const std::optional<double> value = TrackingSequenceIO::parseNumber(valueText ? valueText : "");
    if (!value)
      failOnValue(path, in.get_file_line(), "the value of " + name, valueText);
    // The angle span pairs the start line's angle with the stop depth's, as the recorder writes them.
    if (name == "StartDepth")
      sums.depth -= *value;
    else if (name == "StopDepth")
      sums.depth += *value;
    else if (name == "StartLineX")
      sums.width -= *value;
    else if (name == "StopLineX")
      sums.width += *value;
    else if (name == "StartLineAngle")
      sums.angleSpan -= *value;
    else if (name == "StopDepthAngle")
      sums.angleSpan += *value;
  }
  return sums;
}

}  // namespace

FreehandUSFolderIoAlgorithm::FreehandUSFolderIoAlgorithm(UltrasoundSweep* sweepToSave)
    : IoAlgorithm(sweepToSave ? IoMode::Write : IoMode::Read, Folder), m_sweepToSave(sweepToSave) {
  skip.setAttributes("label: 'Number of Frames to skip', useroption: r, min: 0, max: 999");
  downsample.setAttributes("label: 'Downsample images', useroption: r");
  flip.setAttributes("label: 'Flip images vertically', useroption: r");
  crop.setAttributes("label: 'Crop images', useroption: r");
}

FreehandUSFolderIoAlgorithm::~FreehandUSFolderIoAlgorithm() = default;

bool FreehandUSFolderIoAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  UltrasoundSweep* sweep = nullptr;
  if (data.size() == 1) {
    sweep = dynamic_cast<UltrasoundSweep*>(data[0]);
    if (!sweep || sweep->kind() != Data::Kind::ImageSet || sweep->modality() != Data::Modality::Ultrasound)
      return false;
  } else if (!data.empty()) {
    return false;
  }
  if (out)
    *out = new FreehandUSFolderIoAlgorithm(sweep);
  return true;
}

void FreehandUSFolderIoAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  IoAlgorithm::configure(p);
  if (skip.value() < 0)
    skip = 0;
}

void FreehandUSFolderIoAlgorithm::compute() {
  setStatus(Success);
  if (location().empty()) {
    Log::log(Log::Error, kFolderIoCategory, "No folder given (the location is empty)");
    setStatus(Error);
    return;
  }
  try {
    if (ioMode() == IoMode::Write)
      exportSweep();
    else
      importFolder();
  } catch (const std::exception& error) {
    Log::log(Log::Error, kFolderIoCategory, error.what());
    setStatus(Error);
  }
}

// -- export ----------------------------------------------------------------------------------

void FreehandUSFolderIoAlgorithm::saveTrackingFile(const TrackingSequence& sequence, const std::string& path) {
  try {
    TrackingSequenceIO::save(sequence, path);
  } catch (const std::exception& error) {
    Log::log(Log::Error, kFolderIoCategory, error.what());
    setStatus(Error);
  }
}

void FreehandUSFolderIoAlgorithm::exportSweep() {
  if (!m_sweepToSave)
    return;
  const UltrasoundSweep& sweep = *m_sweepToSave;
  const std::string folder = location();
  std::error_code ignored;  // a folder that cannot be made shows in the writes below
  std::filesystem::create_directories(folder, ignored);

  for (int k = 0; k < sweep.numTracking(); ++k) {
    const TrackingSequence& sequence = *sweep.tracking(k);
    const std::string& name = sequence.trackerID().name();
    const std::string suffix = name.empty() ? std::string() : "-" + fileNameSafe(name);
    saveTrackingFile(sequence, folder + "/Tracking" + std::to_string(k + 1) + suffix + ".txt");
  }

  const TrackingSequence* used = sweep.tracking(-1);
  if (sweep.hasTimestamps() && sweep.useTimestamps() && used && used->hasTimestamps()) {
    TrackingSequence framePoses;
    for (int i = 0; i < sweep.size(); ++i)
      framePoses.add(sweep.matrix(i), sweep.timestamp(i));
    saveTrackingFile(framePoses, folder + "/Tracking-Sweep.txt");
  }

  DataList frames;
  frames.add(m_sweepToSave);
  Properties videoSettings;
  videoSettings.setParam("location", folder + "/Sweep.mkv");
  int videoStatus = Success;
  AlgorithmUtils::execute<VideoIoAlgorithm>(frames, videoSettings, &videoStatus);
  if (videoStatus != Success)
    setStatus(Error);  // the video writer has named the file and the reason
}

// -- import ----------------------------------------------------------------------------------

void FreehandUSFolderIoAlgorithm::importFolder() {
  const std::string folder = location();
  if (!QtHelpers::filesInFolder(folder, {"US-Acq_*.mhd"}).empty())
    Log::log(Log::Error, "", "Sintef format detected, use SintefSweepIoAlgorithm instead!");
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::path(folder) / "scan_geometry.txt", error)) {
    setStatus(Error);
    return;
  }
  const bool loaded = loadTimestampedPNGOrAVIUltrasound(folder);
  if (loaded && m_sweep) {
    const std::string name = folderBaseName(folder);
    m_sweep->properties().setParam("name", name);
    m_sweep->setName(name);
    Selection all = m_sweep->selection();
    all.setAll(m_sweep->size());
    m_sweep->setSelection(all);
  }
  setStatus(loaded ? Success : Error);
}

bool FreehandUSFolderIoAlgorithm::loadTimestampedPNGOrAVIUltrasound(const std::string& folder) {
  if (!loadFrames(folder))
    return false;
  convertFramesToGrayscale();

  std::string timesPath;
  std::string posePath;
  for (const std::string& csv : QtHelpers::filesInFolder(folder, {"*.csv"})) {
    if (lowerCase(csv).ends_with("timestamps.csv"))
      timesPath = csv;
    else
      posePath = csv;
  }
  if (timesPath.empty() || posePath.empty())
    Log::log(Log::Warning, "", "FreehandUSFolderIoAlgorithm: Could not find timestamps and/or tracking CSV file.");

  try {
    if (!readFrameTimes(timesPath) || !readTracking(posePath) || !applyScanGeometry(folder + "/scan_geometry.txt"))
      return false;
  } catch (const std::exception& error) {
    Log::log(Log::Error, kFolderIoCategory, std::string("Cannot import the recording: ") + error.what());
    return false;
  }
  m_sweep->properties().setParam("topDown", flip.value());
  return true;
}

bool FreehandUSFolderIoAlgorithm::loadFrames(const std::string& folder) {
  const std::string video = folder + "/data.avi";
  Properties settings;
  OwningDataList loaded;
  std::error_code error;
  if (std::filesystem::is_regular_file(video, error)) {
    settings.setParam("location", video);
    loaded = AlgorithmUtils::execute<VideoIoAlgorithm>(DataList(), settings);
  } else {
    settings.setParam("location", folder);
    loaded = AlgorithmUtils::execute<ImageSetIoAlgorithm>(DataList(), settings);
  }
  std::unique_ptr<SharedImageSet> frames = loaded.extractFirstImage(Data::Kind::Any, Data::Modality::None);
  if (!frames)
    return false;
  auto sweep = std::make_unique<UltrasoundSweep>();
  sweep->swapWithImageSet(*frames);
  m_sweep = std::move(sweep);
  return true;
}

void FreehandUSFolderIoAlgorithm::convertFramesToGrayscale() {
  UltrasoundSweep& sweep = *m_sweep;
  const int frames = sweep.size();
  std::atomic<bool> failed{false};
  // Frames are independent; each iteration replaces only its own frame.
#pragma omp parallel for schedule(static)
  for (int i = 0; i < frames; ++i) {
    try {
      SharedImage& frame = *sweep.get(i);
      frame.setMem(ImageProcessing::createGrayscale(*frame.mem(), -1, 0));
    } catch (...) {  // nothing may leave a parallel region
      failed = true;
    }
  }
  if (failed)
    throw std::runtime_error("Cannot convert the frames of the recording to grey values");
}

bool FreehandUSFolderIoAlgorithm::readFrameTimes(const std::string& path) {
  UltrasoundSweep& sweep = *m_sweep;
  const int frames = sweep.size();
  if (path.empty()) {
    for (int k = 0; k < frames; ++k)
      sweep.setTimestamp(static_cast<double>(k), k);
    sweep.setUseTimestamps(false);
    return true;
  }
  std::ifstream in(path);
  std::string line;
  // A file that cannot be read counts as an empty one-per-line file.
  const bool commaForm = std::getline(in, line) && line.find(',') != std::string::npos;
  if (commaForm) {
    in.close();
    readFrameTimeRows(path, frames, [&](int frame, double time) { sweep.setTimestamp(time, frame); });
  } else {
    in.clear();
    in.seekg(0);
    for (int k = 0; std::getline(in, line); ++k) {
      const std::optional<double> time = numberInText(line);
      if (!time) {
        Log::log(Log::Error, kFolderIoCategory,
                 "Cannot import the recording: '" + path + "', line " + std::to_string(k + 1) + ": frame time \"" +
                     line + "\" is not a number");
        return false;
      }
      if (k < frames)
        sweep.setTimestamp(*time, k);
    }
  }
  sweep.setUseTimestamps(true);
  return true;
}

bool FreehandUSFolderIoAlgorithm::readTracking(const std::string& posePath) {
  auto sequence = std::make_unique<TrackingSequence>();
  if (posePath.empty()) {
    for (int k = 0; k < m_sweep->size(); ++k)
      sequence->add(Eigen::Matrix4d::Identity());
  } else {
    TrackingSequenceIO::load(*sequence, posePath,
                             {"actual_TCP_pose_x", "actual_TCP_pose_y", "actual_TCP_pose_z", "actual_TCP_pose_rx",
                              "actual_TCP_pose_ry", "actual_TCP_pose_rz"},
                             "pc_timestamp", "", 0, false, 1000.0, true);
  }
  m_sweep->addTracking(std::move(sequence));
  return true;
}

bool FreehandUSFolderIoAlgorithm::applyScanGeometry(const std::string& path) {
  const ScanGeometrySums sums = readScanGeometrySums(path);
  if (!(sums.angleSpan > 0.0 && sums.depth > 0.0 && sums.width != 0.0))
    return true;
  UltrasoundSweep& sweep = *m_sweep;
  const double a = sums.angleSpan / 2.0;          // half the opening angle
  const double depthMm = 1000.0 * sums.depth;
  // The radius at which the chord of the frame's width spans the angle.
  const double r = std::abs(1000.0 * sums.width / 2.0) / std::sin(a);
  // From a half angle of pi on, the sine is zero or negative (in floating point a tiny
  // positive rest at pi itself): no circle carries the chord.
  if (!(a < kFolderIoPi && std::isfinite(r) && r > 0.0)) {
    Log::log(Log::Warning, kFolderIoCategory,
             "'" + path + "': an angle span of " + Detail::numberToText(sums.angleSpan) +
                 " rad gives no positive radius; spacing, fan and calibration stay as loaded");
    return true;
  }
  const double height = sweep.height();
  const double width = sweep.width();
  const double s = (depthMm + r * (1.0 - std::cos(a))) / height;
  for (int i = 0; i < sweep.size(); ++i)
    sweep.get(i)->setSpacing(Eigen::Vector3d(s, s, 1.0), true);

  const bool topDown = r * std::cos(a) / s + height > height / 2.0;
  const double d = topDown ? -r / s : r / s;
  const Eigen::Vector2d offset(width / 2.0, -(r * std::cos(a)) / s - d);
  sweep.setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, sweep.descriptor(-1), offset,
                                                          a * 180.0 / kFolderIoPi, r / s, r / s + depthMm / s, topDown));

  Eigen::Matrix4d calibration;
  calibration << 0, 0, 1, 0,  //
      1, 0, 0, 0,             //
      0, 1, 0, depthMm - sweep.sizeY() / 2.0, 0, 0, 0, 1;
  if (TrackingSequence* used = sweep.tracking(-1))
    used->setCalibration(calibration);
  return true;
}

OwningDataList FreehandUSFolderIoAlgorithm::takeOutput() {
  OwningDataList output;
  if (m_sweep)
    output.add(std::move(m_sweep));
  return output;
}

}  // namespace Velkaron::US
