#include "us/io/FreehandUSFolderIoAlgorithm.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/KeysGivenOnce.h"
#include "sdk/core/Log.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/Properties.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/QtHelpers.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/CsvReader.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageSetIoAlgorithm.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/VideoIoAlgorithm.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/io/FramePoseDifferences.h"
#include "us/io/FrameTimeConflicts.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <vector>
#include <stdexcept>
#include <system_error>

namespace Velkaron::US {

namespace {

constexpr const char* kFolderIoCategory = "US.FreehandUSFolderIo";
constexpr double kFolderIoPi = 3.141592653589793;
constexpr const char* kScanGeometryFile = "scan_geometry.txt";
/// The frames of a recording, read before those of an export.
constexpr const char* kRecordingVideo = "data.avi";
/// What an export writes for the import: its frames, frame times and poses.
constexpr const char* kExportVideo = "Sweep.mkv";
constexpr const char* kExportFrameTimes = "timestamps.csv";
constexpr const char* kExportPoses = "poses.csv";
/// Every frame's own pose with its time: the import prefers it to the tool poses, which it can
/// only find by time.
constexpr const char* kExportFramePoses = "Tracking-Sweep.txt";
/// What names a file of an earlier export that an export removes, at the gate.
constexpr const char* kEarlierExportFile = "the setting location: a file of the earlier export there, which this one removes";
/// The import takes its frame times and poses from the folder's CSV files.
constexpr const char* kCsvPattern = "*.csv";
constexpr const char* kPixelSizeX = "PixelSizeX";
constexpr const char* kPixelSizeY = "PixelSizeY";
/// Where the export's fan sits: the centre of its upper arc, from the frame's centre.
constexpr const char* kFanOffsetX = "FanOffsetX";
constexpr const char* kFanOffsetY = "FanOffsetY";
/// The tool-pose columns of a recording's pose CSV (metres, rotation vectors in radians).
constexpr const char* kPoseColumns[] = {"actual_TCP_pose_x",  "actual_TCP_pose_y",  "actual_TCP_pose_z",
                                        "actual_TCP_pose_rx", "actual_TCP_pose_ry", "actual_TCP_pose_rz"};
constexpr const char* kTimeColumn = "pc_timestamp";
/// The longest frame-time line read: a number takes a few dozen characters.
constexpr size_t kMaxFrameTimeLineChars = 4096;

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

std::string lowerCase(const std::string& text) { return AsciiText::lower(text); }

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
  const auto blank = [](char c) { return AsciiText::isSpace(c); };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return TrackingSequenceIO::parseNumber(text);
}

/// Thrown for a value of a recording's side file that does not read; the loader turns it
/// into its failure message.
struct RecordingFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void failOnValue(const std::string& path, unsigned line, const std::string& what, const std::string& text) {
  throw RecordingFileError("'" + path + "', line " + std::to_string(line) + ": " + what + " \"" + text +
                           "\" is not a number");
}

/// Lines, entries and values a warning lists at most; the rest it counts. A file of millions
/// of repeated rows costs no more memory than a few.
constexpr size_t kMaxListed = 10;

/// Where a recording's side file gives an entry: the first lines (at most kMaxListed) with
/// their values, and how often, what they add up to and the last value.
struct GivenLines {
  std::vector<int> lines;
  std::vector<double> values;
  size_t count = 0;
  double sum = 0.0;
  double last = 0.0;

  void add(int line, double value) {
    if (lines.size() < kMaxListed) {
      lines.push_back(line);
      values.push_back(value);
    }
    ++count;
    sum += value;
    last = value;
  }
};

/// The first kMaxListed lines of a kind, and how many there are.
struct CountedLines {
  std::vector<int> lines;
  size_t count = 0;

  void add(int line) {
    if (lines.size() < kMaxListed)
      lines.push_back(line);
    ++count;
  }
};

/// "'<path>': " and the entries given more than once, each as keyGivenTwiceText says it and
/// how the file format counts it (`counted(key, lines)`); empty when every entry is given once. At most
/// ten entries are listed.
template <typename Key, typename KeyText, typename Counted>
std::string givenTwiceWarning(const std::string& path, const std::map<Key, GivenLines>& entries, KeyText&& keyText,
                              Counted&& counted) {
  std::vector<std::string> texts;
  size_t doubled = 0;
  for (const auto& [key, given] : entries) {
    if (given.count < 2)
      continue;
    if (++doubled > kMaxListed)
      continue;
    std::vector<InputPlace> places;
    for (const int line : given.lines)
      places.push_back({"", line});
    texts.push_back(keyGivenTwiceText(keyText(key), places, given.count) + ", " + counted(key, given));
  }
  if (doubled == 0)
    return {};
  if (doubled > kMaxListed)
    texts.push_back(fmt::format("and {} more", doubled - kMaxListed));
  return fmt::format("'{}': {}", path, fmt::join(texts, "; "));
}

/// "0.065 + 0.065 = 0.13": how the values of a name given more than once add up ("0.1 + ... +
/// 0.1 = 500" beyond the values listed).
std::string sumText(const GivenLines& given) {
  std::vector<std::string> terms;
  for (const double value : given.values)
    terms.push_back(NumberText::format(value));
  if (given.count > given.values.size())
    terms.push_back("...");
  // The terms as the file gives them; their sum is for a person to read, not to be read back.
  return fmt::format("{} = {}", fmt::join(terms, " + "), NumberText::forPerson(given.sum));
}

/// The one warning for the rows of a frame-time file that set no frame's time.
void warnOfIgnoredFrameTimes(const std::string& path, const CountedLines& ignored, const std::string& why) {
  if (ignored.count > 0)
    Log::log(Log::Warning, kFolderIoCategory,
             fmt::format("'{}': {}", path, ignoredText(fmt::format("{} frame-time row(s)", ignored.count), ignored.lines,
                                                       why, ignored.count)));
}

/// The comma-separated rows "id,ts" (no header line) of a frame-time file. Every row reads
/// (a row that does not fails the import); rows naming no frame are ignored and the last row
/// of a frame sets its time, as the format defines, each with a warning.
template <typename SetTime>
void readFrameTimeRows(const std::string& path, int frames, SetTime&& setTime) {
  CsvReader in(InputFile::readText(path, TrackingSequenceIO::kMaxFileBytes), path, ',');
  in.setColumns({"id", "ts"});
  std::map<long long, GivenLines> rowsOfFrame;
  CountedLines outside;
  while (in.readRow()) {
    const std::string& idText = *in.field(0);
    const std::optional<long long> id = NumberText::parseInteger(idText);
    if (!id)
      failOnValue(path, in.line(), "frame id", idText);
    if (*id < 1 || *id > frames) {
      outside.add(static_cast<int>(in.line()));
      continue;
    }
    const std::string& timeText = *in.field(1);
    const std::optional<double> time = TrackingSequenceIO::parseNumber(timeText);
    if (!time)
      failOnValue(path, in.line(), "frame time", timeText);
    rowsOfFrame[*id].add(static_cast<int>(in.line()), *time);
    setTime(static_cast<int>(*id - 1), *time);
  }
  warnOfIgnoredFrameTimes(path, outside, fmt::format("frame ids outside 1..{}", frames));
  const std::string doubled = givenTwiceWarning(
      path, rowsOfFrame, [](long long id) { return fmt::format("frame id {}", id); },
      [](long long, const GivenLines& given) {
        return "the last sets its time: " + NumberText::format(given.last) + " s";
      });
  if (!doubled.empty())
    Log::log(Log::Warning, kFolderIoCategory, doubled);
}

/// What "scan_geometry.txt" describes: the sums of depth, width and angle span (metres,
/// radians), and the pixel size and the fan's offset when the file gives them (metres; folders
/// this algorithm exports carry them so that a re-import keeps the frames' spacing and the fan
/// where they were).
struct ScanGeometrySums {
  double depth = 0.0;
  double width = 0.0;
  double angleSpan = 0.0;
  double pixelSizeX = 0.0;
  double pixelSizeY = 0.0;
  double fanOffsetX = std::numeric_limits<double>::quiet_NaN();
  double fanOffsetY = std::numeric_limits<double>::quiet_NaN();

  bool hasPixelSize() const {
    return std::isfinite(pixelSizeX) && std::isfinite(pixelSizeY) && pixelSizeX > 0.0 && pixelSizeY > 0.0;
  }
  bool hasFanOffset() const { return std::isfinite(fanOffsetX) && std::isfinite(fanOffsetY); }
  /// The centre of the fan's upper arc from the frame's centre (millimetres).
  Eigen::Vector2d fanOffsetMm() const { return Eigen::Vector2d(1000.0 * fanOffsetX, 1000.0 * fanOffsetY); }
  /// Whether the sums describe a convex fan; without one spacing, fan and calibration stay.
  bool describesFan() const { return angleSpan > 0.0 && depth > 0.0 && width != 0.0; }
  double halfAngle() const { return angleSpan / 2.0; }
  double depthMm() const { return 1000.0 * depth; }
  /// The radius at which the chord of the frame's width spans the angle (millimetres).
  double radiusMm() const { return std::abs(1000.0 * width / 2.0) / std::sin(halfAngle()); }
  /// From a half angle of pi on, the sine is zero or negative (in floating point a tiny
  /// positive rest at pi itself): no circle carries the chord.
  bool radiusValid() const {
    const double r = radiusMm();
    return halfAngle() < kFolderIoPi && std::isfinite(r) && r > 0.0;
  }
  /// The tracking calibration of a fan of this depth on frames `sizeYMm` high: the image
  /// plane's x along the tool's y, the depth along its z.
  Eigen::Matrix4d calibration(double sizeYMm) const {
    Eigen::Matrix4d calibration;
    calibration << 0, 0, 1, 0,  //
        1, 0, 0, 0,             //
        0, 1, 0, depthMm() - sizeYMm / 2.0, 0, 0, 0, 1;
    return calibration;
  }
};

/// The fan a scan geometry with a pixel size gives frames of `frame` (`sizeY` millimetres
/// high): a convex fan of radii r and r + D around its apex, at the offset the file gives, else
/// with its inner corners on the frame's upper edge, centred. Millimetres.
std::unique_ptr<FrameGeometry> fanInMillimetres(const ScanGeometrySums& sums, const ImageDescriptor& frame,
                                                double sizeY) {
  const double a = sums.halfAngle();
  const double r = sums.radiusMm();
  const Eigen::Vector2d offset =
      sums.hasFanOffset() ? sums.fanOffsetMm() : Eigen::Vector2d(0.0, r * (1.0 - std::cos(a)) - sizeY / 2.0);
  return FrameGeometryUtils::createConvex(CoordinateSystem::Image, frame, offset, a * 180.0 / kFolderIoPi, r,
                                          r + sums.depthMm(), true);
}

/// The names "scan_geometry.txt" gives: the six of the fan (each adds to or takes from its
/// sum), then the pixel size and the fan's offset an export writes.
constexpr const char* kScanGeometryNames[] = {"StartDepth",     "StopDepth",  "StartLineX",  "StopLineX",
                                              "StartLineAngle", "StopDepthAngle", kPixelSizeX, kPixelSizeY,
                                              kFanOffsetX,      kFanOffsetY};
/// The names that are set, not summed: their last line counts.
bool isSetNotSummed(const std::string& name) {
  return name == kPixelSizeX || name == kPixelSizeY || name == kFanOffsetX || name == kFanOffsetY;
}
/// How far (in edits) an ignored name may be from a read one for the warning to name it.
constexpr size_t kNearNameEdits = 2;

void addToScanGeometry(ScanGeometrySums& sums, const std::string& name, double value) {
  // The angle span pairs the start line's angle with the stop depth's, as the recorder writes them.
  if (name == "StartDepth")
    sums.depth -= value;
  else if (name == "StopDepth")
    sums.depth += value;
  else if (name == "StartLineX")
    sums.width -= value;
  else if (name == "StopLineX")
    sums.width += value;
  else if (name == "StartLineAngle")
    sums.angleSpan -= value;
  else if (name == "StopDepthAngle")
    sums.angleSpan += value;
  else if (name == kPixelSizeX)
    sums.pixelSizeX = value;
  else if (name == kPixelSizeY)
    sums.pixelSizeY = value;
  else if (name == kFanOffsetX)
    sums.fanOffsetX = value;
  else if (name == kFanOffsetY)
    sums.fanOffsetY = value;
}

/// The names of a file's lines that no reading uses: the first kMaxListed names with their
/// lines, and how many lines name others.
struct IgnoredNames {
  std::map<std::string, CountedLines> names;
  size_t otherLines = 0;

  void add(const std::string& name, int line) {
    // The longest name a warning repeats: a line of one endless word is named by its start.
    constexpr size_t kMaxNameChars = 64;
    const std::string shown = name.size() > kMaxNameChars ? name.substr(0, kMaxNameChars) + "..." : name;
    if (names.size() < kMaxListed || names.count(shown))
      names[shown].add(line);
    else
      ++otherLines;
  }
};

/// "'<path>': StopDepht (line 3) is ignored: ...; ..." for the lines whose name is none of
/// those read; empty when there are none.
std::string ignoredNamesWarning(const std::string& path, const IgnoredNames& ignored) {
  const std::vector<std::string> known(std::begin(kScanGeometryNames), std::end(kScanGeometryNames));
  std::vector<std::string> texts;
  for (const auto& [name, lines] : ignored.names) {
    const std::string what = name.empty() ? std::string("a value without a name")
                             : lines.count == 1 ? name
                                                : fmt::format("{} lines naming {}", lines.count, name);
    const std::string nearest = name.empty() ? std::string() : NearestName::within(name, known, kNearNameEdits);
    texts.push_back(ignoredText(what, lines.lines,
                                nearest.empty() ? std::string("no such name is read")
                                                : "no such name is read (did you mean " + nearest + "?)",
                                lines.count));
  }
  if (ignored.otherLines > 0)
    texts.push_back(fmt::format("and {} more line(s) naming no name read", ignored.otherLines));
  return texts.empty() ? std::string() : fmt::format("'{}': {}", path, fmt::join(texts, "; "));
}

/// Reads "scan_geometry.txt" as its format defines: a name given more than once counts each
/// time, other names are ignored; each is warned about, so that neither goes unnoticed.
ScanGeometrySums readScanGeometrySums(const std::string& path) {
  CsvReader in(InputFile::readText(path, TrackingSequenceIO::kMaxFileBytes), path, '=');
  in.setColumns({"name", "value"});
  ScanGeometrySums sums;
  std::map<std::string, GivenLines> given;
  IgnoredNames ignored;
  while (in.readRow()) {
    const std::string& name = *in.field(0);
    const std::string& valueText = *in.field(1);
    const std::optional<double> value = TrackingSequenceIO::parseNumber(valueText);
    if (!value)
      failOnValue(path, in.line(), "the value of " + name, valueText);
    const int line = static_cast<int>(in.line());
    if (std::find(std::begin(kScanGeometryNames), std::end(kScanGeometryNames), name) == std::end(kScanGeometryNames)) {
      ignored.add(name, line);
      continue;
    }
    given[name].add(line, *value);
    addToScanGeometry(sums, name, *value);
  }
  // The pixel size and the fan's offset are set, not summed: their last line counts.
  const std::string doubled = givenTwiceWarning(
      path, given, [](const std::string& name) { return name; },
      [](const std::string& name, const GivenLines& lines) {
        if (isSetNotSummed(name))
          return "the last counts: " + NumberText::format(lines.last);
        return "each counts: " + sumText(lines);
      });
  if (!doubled.empty())
    Log::log(Log::Warning, kFolderIoCategory, doubled);
  if (const std::string unknown = ignoredNamesWarning(path, ignored); !unknown.empty())
    Log::log(Log::Warning, kFolderIoCategory, unknown);
  return sums;
}

/// The scan geometry an export writes for `sweep`: its fan (inner radius, depth and opening
/// of a convex geometry; depth and width otherwise, without angles) and its pixel size.
ScanGeometrySums scanGeometryOf(const UltrasoundSweep& sweep) {
  ScanGeometrySums sums;
  const Eigen::Vector3d spacing = sweep.descriptor(0).spacing();
  sums.pixelSizeX = spacing.x() / 1000.0;
  sums.pixelSizeY = spacing.y() / 1000.0;
  const std::unique_ptr<FrameGeometry> fan = sweep.frameGeometry().convertTo(CoordinateSystem::Image);
  if (const FrameGeometryConvex* convex = fan->asConvex()) {
    const double a = convex->openingAngle() * kFolderIoPi / 180.0;
    sums.depth = (convex->longRadius() - convex->shortRadius()) / 1000.0;
    sums.width = 2.0 * convex->shortRadius() * std::sin(a) / 1000.0;
    sums.angleSpan = 2.0 * a;
    sums.fanOffsetX = convex->offset().x() / 1000.0;
    sums.fanOffsetY = convex->offset().y() / 1000.0;
  } else {
    sums.depth = fan->depth() / 1000.0;
    sums.width = sweep.sizeX() / 1000.0;
  }
  return sums;
}

void writeScanGeometry(const ScanGeometrySums& sums, std::ostream& out) {
  // Plain decimals, as a recorder writes them, each reading back exactly.
  const auto line = [&out](const char* name, double value) { out << name << '=' << NumberText::decimal(value) << '\n'; };
  line("StartDepth", 0.0);
  line("StopDepth", sums.depth);
  line("StartLineX", -sums.width / 2.0);
  line("StopLineX", sums.width / 2.0);
  line("StartLineAngle", -sums.angleSpan / 2.0);
  line("StopDepthAngle", sums.angleSpan / 2.0);
  line(kPixelSizeX, sums.pixelSizeX);
  line(kPixelSizeY, sums.pixelSizeY);
  if (sums.hasFanOffset()) {
    line(kFanOffsetX, sums.fanOffsetX);
    line(kFanOffsetY, sums.fanOffsetY);
  }
}

/// "a convex fan 45 mm deep at (0, -23) mm": the kind of `fan` (in millimetres), its size and
/// where it sits (its offset).
std::string fanText(const FrameGeometry& fan) {
  const char* kind = fan.isConvex()                     ? "a convex fan"
                     : fan.asConvexSteered() != nullptr ? "a steered convex fan"
                     : fan.isLinear()                   ? "a linear field"
                     : fan.isSector()                   ? "a sector fan"
                     : fan.isCircular()                 ? "a circular field"
                                                        : "a field";
  const std::string width = fan.isLinear() ? NumberText::forPerson(fan.asLinear()->width()) + " mm wide and " : "";
  const Eigen::Vector2d at = fan.offset();
  return fmt::format("{}{} {}{} mm deep at ({}, {}) mm", kind, fan.isTopDown() ? "" : " opening upwards", width,
                     NumberText::forPerson(fan.depth()), NumberText::forPerson(at.x(), at.norm()),
                     NumberText::forPerson(at.y(), at.norm()));
}

/// The fan an import of the export's folder gives its frames: the convex fan "scan_geometry.txt"
/// describes, else the default a sweep takes, a linear field over the whole frame.
std::unique_ptr<FrameGeometry> fanOnImport(const UltrasoundSweep& sweep, const ScanGeometrySums& sums) {
  if (sums.describesFan() && sums.radiusValid())
    return fanInMillimetres(sums, sweep.descriptor(-1), sweep.sizeY());
  return FrameGeometryUtils::entireImage(sweep.descriptor(-1));
}

/// Warns, naming `path`, when an import of the export gives the sweep's fan back elsewhere or
/// in another shape: "scan_geometry.txt" carries a convex fan opening downwards, the depth and
/// width of others, and the import reads only the first.
void warnOfAFanThatComesBackElsewhere(const UltrasoundSweep& sweep, const ScanGeometrySums& sums,
                                      const std::string& path) {
  // Far below any pixel, far above the rounding of millimetres to metres and back.
  constexpr double kToleranceMm = 1e-6;
  const std::unique_ptr<FrameGeometry> fan = sweep.frameGeometry().convertTo(CoordinateSystem::Image);
  const std::unique_ptr<FrameGeometry> back = fanOnImport(sweep, sums)->convertTo(CoordinateSystem::Image);
  if (fan->isTopDown() == back->isTopDown() && fan->isSimilar(back.get(), false, kToleranceMm))
    return;
  const double moved = (fan->offset() - back->offset()).norm();
  Log::log(Log::Warning, kFolderIoCategory,
           fmt::format("'{}' cannot hold the sweep's fan as it is, {}: an import of the folder gives the frames {}{}",
                       path, fanText(*fan), fanText(*back),
                       moved > kToleranceMm ? ", " + NumberText::forPerson(moved) + " mm away" : std::string()));
}

/// The frame times of `sweep`, one per line, as the import reads them back.
void writeFrameTimes(const UltrasoundSweep& sweep, std::ostream& out) {
  for (int i = 0; i < sweep.size(); ++i)
    out << NumberText::format(sweep.timestamp(i)) << '\n';
}

/// The tool poses that give, with the calibration the import sets for `sums`, the sweep's
/// frame poses again: metres and rotation vectors, at the frame times (or frame indices).
void writeToolPoses(const UltrasoundSweep& sweep, const ScanGeometrySums& sums, bool withTimes, std::ostream& out) {
  const Eigen::Matrix4d toTool = sums.describesFan() && sums.radiusValid()
                                     ? Eigen::Matrix4d(sums.calibration(sweep.sizeY()).inverse())
                                     : Eigen::Matrix4d::Identity();
  out << kTimeColumn;
  for (const char* column : kPoseColumns)
    out << ',' << column;
  out << '\n';
  for (int i = 0; i < sweep.size(); ++i) {
    const Eigen::Matrix4d tool = sweep.matrix(i) * toTool;
    const Eigen::AngleAxisd rotation(Eigen::Matrix3d(tool.topLeftCorner<3, 3>()));
    const Eigen::Vector3d position = tool.topRightCorner<3, 1>() / 1000.0;
    const Eigen::Vector3d turn = rotation.angle() * rotation.axis();
    out << NumberText::format(withTimes ? sweep.timestamp(i) : static_cast<double>(i));
    for (const double value : {position.x(), position.y(), position.z(), turn.x(), turn.y(), turn.z()})
      out << ',' << NumberText::format(value);
    out << '\n';
  }
}

/// Appends the tool poses of a recording's pose CSV to `sequence`, in the order of its rows.
void loadToolPoses(TrackingSequence& sequence, const std::string& path) {
  TrackingSequenceIO::load(sequence, path, std::vector<std::string>(std::begin(kPoseColumns), std::end(kPoseColumns)),
                           kTimeColumn, "", 0, false, 1000.0, true);
}

/// Whether the tool poses `rows` are one per frame, each at its frame's time, as an export
/// writes them: then row k is frame k's pose.
bool onePosePerFrame(const TrackingSequence& rows, const UltrasoundSweep& sweep) {
  if (rows.size() != sweep.size())
    return false;
  for (int i = 0; i < sweep.size(); ++i)
    if (rows.timestamp(i) != sweep.timestamp(i))
      return false;
  return true;
}

}  // namespace

FreehandUSFolderIoAlgorithm::FreehandUSFolderIoAlgorithm(UltrasoundSweep* sweepToSave)
    : IoAlgorithm(sweepToSave ? IoMode::Write : IoMode::Read, Folder), m_sweepToSave(sweepToSave) {
  skip.setAttributes("label: 'Number of Frames to skip', useroption: r, min: 0, max: 999, description: 'kept for "
                     "the import panel; every frame is read and written'");
  downsample.setAttributes("label: 'Downsample images', useroption: r, description: 'kept for the import panel; "
                           "frames are read and written as they are'");
  flip.setAttributes("label: 'Flip images vertically', useroption: r, description: 'whether the frames are "
                     "stored top row first: the property topDown of the sweep read'");
  crop.setAttributes("label: 'Crop images', useroption: r, description: 'kept for the import panel; frames are "
                     "read and written as they are'");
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

namespace {

/// The file of tracking sequence k (0-based) of an export: "Tracking1-Probe.txt".
std::string trackingFileName(int k, const TrackingSequence& sequence) {
  const std::string& name = sequence.trackerID().name();
  const std::string suffix = name.empty() ? std::string() : "-" + fileNameSafe(name);
  return "Tracking" + std::to_string(k + 1) + suffix + ".txt";
}

/// The names of the files an export of `sweep` writes into its folder, in the order written.
std::vector<std::string> exportFileNames(const UltrasoundSweep& sweep) {
  std::vector<std::string> names;
  for (int k = 0; k < sweep.numTracking(); ++k)
    names.push_back(trackingFileName(k, *sweep.tracking(k)));
  names.push_back(kExportFramePoses);
  names.push_back(kScanGeometryFile);
  if (sweep.hasTimestamps())
    names.push_back(kExportFrameTimes);
  names.push_back(kExportPoses);
  names.push_back(kExportVideo);
  return names;
}

bool isNameIn(const std::vector<std::string>& names, const std::string& path) {
  return std::find(names.begin(), names.end(), std::filesystem::path(path).filename().string()) != names.end();
}

/// Whether `name` is one an export gives a tracking sequence: "Tracking<k>.txt" or
/// "Tracking<k>-<tracker>.txt", k = 1, 2, ... (not "Tracking-Sweep.txt").
bool isTrackingFileName(const std::string& name) {
  constexpr std::string_view prefix = "Tracking";
  constexpr std::string_view suffix = ".txt";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t digits = std::find_if_not(middle.begin(), middle.end(), AsciiText::isDigit) - middle.begin();
  if (digits == 0 || middle.front() == '0')
    return false;
  return digits == middle.size() || (middle[digits] == '-' && digits + 1 < middle.size());
}

/// Whether `path` is a file an export wrote in the tracking-file format: a regular file (no
/// link, which may name a file elsewhere) that begins as TrackingSequenceIO writes one.
bool isExportedTrackingFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)) &&
         TrackingSequenceIO::isSequenceFile(path);
}

/// The files of `folder` that an earlier export wrote and an export of `sweep` would not write
/// again: they go with the export, which replaces the earlier one whole. Only files their name
/// and content prove to be an export's: tracking files "Tracking<k>[-<tracker>].txt" in the
/// tracking-file format, and "timestamps.csv" beside the "Tracking-Sweep.txt" every export
/// writes. A user's notes and another recording's files are no export's.
std::vector<std::string> filesOfTheEarlierExport(const std::string& folder, const UltrasoundSweep& sweep) {
  const std::vector<std::string> written = exportFileNames(sweep);
  std::vector<std::string> earlier;
  for (const std::string& file : QtHelpers::filesInFolder(folder, {"Tracking*.txt"}))
    if (!isNameIn(written, file) && isTrackingFileName(std::filesystem::path(file).filename().string()) &&
        isExportedTrackingFile(file))
      earlier.push_back(file);
  const std::string frameTimes = folder + "/" + kExportFrameTimes;
  std::error_code error;
  if (!isNameIn(written, frameTimes) &&
      std::filesystem::is_regular_file(std::filesystem::symlink_status(frameTimes, error)) &&
      isExportedTrackingFile(folder + "/" + kExportFramePoses))
    earlier.push_back(frameTimes);
  return earlier;
}

/// The files of `folder` an import reads (a recording's video, image frames, CSV files) that
/// an export of `sweep` would neither replace nor remove as an earlier export's: beside the
/// export, the import would take them for the sweep's frames, times or poses, and they may
/// belong to another recording.
std::vector<std::string> filesTheExportWouldNotReplace(const std::string& folder, const UltrasoundSweep& sweep) {
  std::vector<std::string> files = QtHelpers::filesInFolder(folder, {kCsvPattern});
  const std::vector<std::string> images = ImageSetIoAlgorithm::imageFilesIn(folder);
  files.insert(files.end(), images.begin(), images.end());
  std::error_code error;
  if (std::filesystem::exists(folder + "/" + kRecordingVideo, error))
    files.push_back(folder + "/" + kRecordingVideo);
  const std::vector<std::string> written = exportFileNames(sweep);
  const std::vector<std::string> removed = filesOfTheEarlierExport(folder, sweep);
  std::erase_if(files, [&](const std::string& file) {
    return isNameIn(written, file) || std::find(removed.begin(), removed.end(), file) != removed.end();
  });
  return files;
}

}  // namespace

std::vector<OutputGate::Target> FreehandUSFolderIoAlgorithm::filesToWrite() const {
  std::vector<OutputGate::Target> files;
  if (ioMode() != IoMode::Write || !m_sweepToSave || location().empty())
    return files;
  const std::string& folder = location();
  OutputGate::Target folderTarget{folder, "the setting location", true};
  if (const std::vector<std::string> foreign = filesTheExportWouldNotReplace(folder, *m_sweepToSave); !foreign.empty())
    folderTarget.refused = fmt::format(
        "it holds recording files the export would not replace, which an import of the folder would read with the "
        "sweep's: '{}'; export into another folder",
        fmt::join(foreign, "', '"));
  files.push_back(std::move(folderTarget));
  for (const std::string& name : exportFileNames(*m_sweepToSave))
    files.push_back({folder + "/" + name, "the setting location"});
  for (const std::string& earlier : filesOfTheEarlierExport(folder, *m_sweepToSave))
    files.push_back({earlier, kEarlierExportFile});
  return files;
}

void FreehandUSFolderIoAlgorithm::exportSweep() {
  if (!m_sweepToSave)
    return;
  const UltrasoundSweep& sweep = *m_sweepToSave;
  const std::string folder = location();
  // The export's own gate: its folder and files are checked before any work (as a host run
  // checks them), the folder is made when missing and removed again when the export fails, and
  // the files replace the earlier ones together. Inside a host's run they wait for that run.
  OutputGate gate;
  std::vector<std::string> earlierFiles;
  for (OutputGate::Target& target : filesToWrite()) {
    if (target.namedBy == kEarlierExportFile)
      earlierFiles.push_back(target.path);
    gate.addOutput(std::move(target));
  }
  gate.check();
  gate.open();
  OutputGate::makeFolder(folder);
  AtomicFileSet files;
  const auto stage = [&](const std::string& name, const auto& write) {
    try {
      AtomicFileWriter& file = files.add(folder + "/" + name);
      write(file);
      file.finish();
    } catch (const std::exception& error) {
      const std::string reason = error.what();
      const std::string path = folder + "/" + name;
      throw std::runtime_error(reason.find(path) != std::string::npos ? reason : "cannot write '" + path + "': " + reason);
    }
  };

  for (int k = 0; k < sweep.numTracking(); ++k) {
    const TrackingSequence& sequence = *sweep.tracking(k);
    stage(trackingFileName(k, sequence),
          [&](AtomicFileWriter& file) { TrackingSequenceIO::write(sequence, file.stream()); });
  }

  // Every frame's own pose, however the sweep finds it (by time or by frame): frames at one time
  // come back with their own poses, which the tool poses, found by time, cannot give them.
  TrackingSequence framePoses;
  for (int i = 0; i < sweep.size(); ++i)
    framePoses.add(sweep.matrix(i), sweep.timestamp(i));
  stage(kExportFramePoses, [&](AtomicFileWriter& file) { TrackingSequenceIO::write(framePoses, file.stream()); });

  // What the import reads back: the scan geometry, the frame times and the frame poses as
  // tool poses, so that the folder imports again as the same sweep.
  const ScanGeometrySums scanGeometry = scanGeometryOf(sweep);
  const bool withTimes = sweep.hasTimestamps();
  stage(kScanGeometryFile, [&](AtomicFileWriter& file) { writeScanGeometry(scanGeometry, file.stream()); });
  warnOfAFanThatComesBackElsewhere(sweep, scanGeometry, folder + "/" + kScanGeometryFile);
  if (withTimes)
    stage(kExportFrameTimes, [&](AtomicFileWriter& file) { writeFrameTimes(sweep, file.stream()); });
  stage(kExportPoses, [&](AtomicFileWriter& file) { writeToolPoses(sweep, scanGeometry, withTimes, file.stream()); });
  stage(kExportVideo, [&](AtomicFileWriter& file) { VideoIoAlgorithm::writeVideo(sweep, file); });
  // The earlier export's files this one does not write go in the same commit: the folder holds
  // one export, the earlier or this one, never a mix.
  for (const std::string& earlier : earlierFiles) {
    try {
      files.remove(earlier);
    } catch (const std::exception& error) {
      throw std::runtime_error(fmt::format("cannot remove '{}' of the earlier export: {}", earlier, error.what()));
    }
  }
  files.commit();
  gate.commit();
}

// -- import ----------------------------------------------------------------------------------

void FreehandUSFolderIoAlgorithm::importFolder() {
  const std::string folder = location();
  if (!QtHelpers::filesInFolder(folder, {"US-Acq_*.mhd"}).empty())
    Log::log(Log::Error, "", "Sintef format detected, use SintefSweepIoAlgorithm instead!");
  const std::string scanGeometry = folder + "/" + kScanGeometryFile;
  std::error_code error;
  if (!std::filesystem::exists(scanGeometry, error)) {
    Log::log(Log::Error, kFolderIoCategory,
             "Cannot import the recording '" + folder + "': '" + scanGeometry + "' is missing");
    setStatus(Error);
    return;
  }
  // The recording's files are read as one set: an export replacing them meanwhile waits.
  std::optional<InputFile::SetHold> hold;
  try {
    hold = InputFile::holdSet(scanGeometry);
  } catch (const std::runtime_error& e) {
    Log::log(Log::Error, kFolderIoCategory, "Cannot import the recording '" + folder + "': " + e.what());
    setStatus(Error);
    return;
  }
  const bool loaded = loadTimestampedPNGOrAVIUltrasound(folder);
  hold.reset();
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
  for (const std::string& csv : QtHelpers::filesInFolder(folder, {kCsvPattern})) {
    if (lowerCase(csv).ends_with("timestamps.csv"))
      timesPath = csv;
    else
      posePath = csv;
  }
  try {
    // An export's own frame poses come first: the tool poses are found by time, which cannot
    // tell frames at one time apart.
    const std::string framePosesPath = folder + "/" + kExportFramePoses;
    if (!readFrameTimes(timesPath))
      return false;
    std::unique_ptr<TrackingSequence> framePoses = readFramePoses(framePosesPath);
    if (timesPath.empty() || (posePath.empty() && !framePoses))
      Log::log(Log::Warning, "", "FreehandUSFolderIoAlgorithm: Could not find timestamps and/or tracking CSV file.");
    if (framePoses)
      m_sweep->addTracking(std::make_unique<TrackingSequence>());
    else
      readTracking(posePath);
    if (!applyScanGeometry(folder + "/" + kScanGeometryFile))
      return false;
    // The tool poses a user edited win over the stored frame poses (with a warning).
    std::string framePosesFile = framePosesPath;
    if (framePoses && !posePath.empty())
      framePoses = framePosesOrEditedToolPoses(std::move(framePoses), framePosesPath, posePath, framePosesFile);
    warnOfContradictingTimes(timesPath, framePoses ? std::string() : posePath, framePoses ? framePosesFile : std::string());
    if (framePoses)
      placeFramesAt(*framePoses);
  } catch (const std::exception& error) {
    Log::log(Log::Error, kFolderIoCategory, std::string("Cannot import the recording: ") + error.what());
    return false;
  }
  m_sweep->properties().setParam("topDown", flip.value());
  return true;
}

bool FreehandUSFolderIoAlgorithm::loadFrames(const std::string& folder) {
  Properties settings;
  OwningDataList loaded;
  std::error_code error;
  // A recording's "data.avi" first; then the video this algorithm exports.
  const std::string videos[] = {folder + "/" + kRecordingVideo, folder + "/" + kExportVideo};
  const auto video = std::find_if(std::begin(videos), std::end(videos),
                                  [&](const std::string& path) { return std::filesystem::exists(path, error); });
  if (video != std::end(videos)) {
    settings.setParam("location", *video);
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
  // A FIFO would block the import and a device never end; such a file, like one that cannot
  // be opened, counts as an empty one-per-line file.
  std::ifstream in;
  try {
    InputFile::requireRegular(path, TrackingSequenceIO::kMaxFileBytes);
    in.open(path);
  } catch (const std::runtime_error& refused) {
    Log::log(Log::Warning, kFolderIoCategory, "'" + path + "' " + refused.what() + "; it is not read");
  }
  std::string line;
  unsigned lineNumber = 1;
  const auto nextLine = [&] {
    try {
      return InputFile::readLine(in, line, kMaxFrameTimeLineChars);
    } catch (const std::runtime_error& tooLong) {
      throw RecordingFileError("'" + path + "', line " + std::to_string(lineNumber) + ": " + tooLong.what());
    }
  };
  InputFile::skipByteOrderMark(in);
  const bool commaForm = nextLine() && line.find(',') != std::string::npos;
  if (commaForm) {
    in.close();
    readFrameTimeRows(path, frames, [&](int frame, double time) { sweep.setTimestamp(time, frame); });
  } else {
    in.clear();
    in.seekg(0);
    InputFile::skipByteOrderMark(in);
    CountedLines beyondFrames;
    for (int k = 0; nextLine(); ++k, ++lineNumber) {
      const std::optional<double> time = numberInText(line);
      if (!time) {
        Log::log(Log::Error, kFolderIoCategory,
                 "Cannot import the recording: '" + path + "', line " + std::to_string(k + 1) + ": frame time \"" +
                     line.substr(0, 64) + "\" is not a number");
        return false;
      }
      if (k < frames)
        sweep.setTimestamp(*time, k);
      else
        beyondFrames.add(k + 1);
    }
    warnOfIgnoredFrameTimes(path, beyondFrames, fmt::format("the recording has {} frame(s)", frames));
  }
  sweep.setUseTimestamps(true);
  return true;
}

void FreehandUSFolderIoAlgorithm::readTracking(const std::string& posePath) {
  auto sequence = std::make_unique<TrackingSequence>();
  if (posePath.empty()) {
    for (int k = 0; k < m_sweep->size(); ++k)
      sequence->add(Eigen::Matrix4d::Identity());
  } else {
    // A CSV that is no pose file (a stray export, other columns) costs the recording its
    // poses, not its frames: the sequence keeps what was read and is added all the same.
    try {
      loadToolPoses(*sequence, posePath);
      if (sequence->size() == 0)
        Log::log(Log::Warning, kFolderIoCategory,
                 "'" + posePath + "' holds no pose, only its header; every frame takes the identity pose");
    } catch (const std::exception& error) {
      Log::log(Log::Warning, kFolderIoCategory,
               std::string(error.what()) + "; the recording is loaded with the " + std::to_string(sequence->size()) +
                   " pose(s) read before it");
    }
  }
  m_sweep->addTracking(std::move(sequence));
}

std::unique_ptr<TrackingSequence> FreehandUSFolderIoAlgorithm::readFramePoses(const std::string& path) const {
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    return nullptr;
  const std::string instead = "the frames take the tool poses of the folder's CSV file";
  std::unique_ptr<TrackingSequence> poses;
  try {
    poses = TrackingSequenceIO::loadSequence(path);
  } catch (const std::runtime_error& refused) {
    Log::log(Log::Warning, kFolderIoCategory, std::string(refused.what()) + "; " + instead);
    return nullptr;
  }
  if (poses->size() != m_sweep->size()) {
    Log::log(Log::Warning, kFolderIoCategory,
             fmt::format("'{}' holds {} pose(s) for the recording's {} frame(s); {}", path, poses->size(),
                         m_sweep->size(), instead));
    return nullptr;
  }
  return poses;
}

std::unique_ptr<TrackingSequence> FreehandUSFolderIoAlgorithm::framePosesOrEditedToolPoses(
    std::unique_ptr<TrackingSequence> stored, const std::string& storedPath, const std::string& posePath,
    std::string& framePosesPath) {
  UltrasoundSweep& sweep = *m_sweep;
  TrackingSequence& used = *sweep.tracking(-1);
  const std::string keepStored = fmt::format("the frames take the poses '{}' stores", storedPath);
  try {
    // As a recording's tool poses: in the sequence in use, found by time (or by frame index).
    loadToolPoses(used, posePath);
  } catch (const std::exception& error) {
    used.clear();
    Log::log(Log::Warning, kFolderIoCategory, fmt::format("{}; {}", error.what(), keepStored));
    return stored;
  }
  if (used.size() == 0) {
    Log::log(Log::Warning, kFolderIoCategory, fmt::format("'{}' holds no pose, only its header; {}", posePath, keepStored));
    return stored;
  }
  // An export's tool poses: row k is frame k's, also where frames share a time.
  std::unique_ptr<TrackingSequence> rows;
  if (onePosePerFrame(used, sweep)) {
    rows = std::make_unique<TrackingSequence>();
    for (int i = 0; i < sweep.size(); ++i)
      rows->add(used.matrix(i), sweep.timestamp(i));
  }
  std::vector<Eigen::Matrix4d> fromToolPoses;
  std::vector<Eigen::Matrix4d> fromStore;
  for (int i = 0; i < sweep.size(); ++i) {
    fromToolPoses.push_back(rows ? rows->matrix(i) : sweep.matrix(i));
    fromStore.push_back(stored->matrix(i));
  }
  const FramePoseDifferences differences(fromToolPoses, fromStore);
  if (!differences.any()) {
    used.clear();
    return stored;
  }
  Log::log(Log::Warning, kFolderIoCategory,
           fmt::format("'{}' and '{}' give {} other poses, up to {} mm and {} degrees apart: the frames take those of "
                       "'{}' ({}), the file a user edits; to take those '{}' stores, move '{}' out of the folder",
                       posePath, storedPath, differences.framesText(),
                       // To the micrometre and the millionth of a degree: below lies rounding.
                       NumberText::forPerson(differences.largestDistanceMm(), 1.0),
                       NumberText::forPerson(differences.largestAngleDegrees(), 1.0), posePath,
                       rows                        ? "a row for each frame"
                       : sweep.useTimestamps() ? "found at the frames' times"
                                               : "by frame index",
                       storedPath, posePath));
  if (!rows)
    return nullptr;
  used.clear();
  framePosesPath = posePath;
  return rows;
}

void FreehandUSFolderIoAlgorithm::placeFramesAt(const TrackingSequence& framePoses) {
  UltrasoundSweep& sweep = *m_sweep;
  TrackingSequence& used = *sweep.tracking(-1);
  // Tool poses that give, with the calibration the scan geometry set, each frame's pose again.
  const Eigen::Matrix4d fromWorld = used.registration().inverse();
  const Eigen::Matrix4d toTool = used.calibration().inverse();
  std::vector<double> times;
  for (int i = 0; i < sweep.size(); ++i) {
    used.add(fromWorld * framePoses.matrix(i) * toTool, sweep.timestamp(i));
    times.push_back(sweep.timestamp(i));
  }
  // Each frame finds its own sample at its own time, unless two frames share one: then by frame.
  if (FrameTimeConflicts::firstSharedTime(times))
    sweep.setUseTimestamps(false);
}

void FreehandUSFolderIoAlgorithm::warnOfContradictingTimes(const std::string& timesPath, const std::string& posePath,
                                                           const std::string& framePosesPath) const {
  const UltrasoundSweep& sweep = *m_sweep;
  std::vector<double> times;
  for (int i = 0; !timesPath.empty() && i < sweep.size(); ++i)
    times.push_back(sweep.timestamp(i));
  if (timesPath.empty()) {
    // Frames without times of their own take their poses by frame: nothing contradicts.
  } else if (!framePosesPath.empty()) {
    // Each frame has its own pose: one warning says how the frames find theirs.
    if (const std::string conflicts = FrameTimeConflicts::storedPosesText(times, "'" + framePosesPath + "'");
        !conflicts.empty())
      Log::log(Log::Warning, kFolderIoCategory, fmt::format("'{}': {}", timesPath, conflicts));
  } else {
    // Poses are found by frame time: frames at one time take one pose, and a frame timed
    // before the frame in front of it is placed behind it.
    if (const auto before = FrameTimeConflicts::firstTimeBeforePrevious(times))
      Log::log(Log::Warning, kFolderIoCategory,
               fmt::format("'{}': {}: each frame takes the pose at its own time", timesPath,
                           FrameTimeConflicts::text(*before)));
    if (const auto shared = FrameTimeConflicts::firstSharedTime(times))
      Log::log(Log::Warning, kFolderIoCategory,
               fmt::format("'{}': {}: they take the one pose at that time", timesPath, FrameTimeConflicts::text(*shared)));
  }
  const TrackingSequence* tracking = sweep.tracking(-1);
  if (posePath.empty() || !tracking)
    return;
  std::vector<double> poseTimes;
  for (int i = 0; i < tracking->size(); ++i)
    poseTimes.push_back(tracking->timestamp(i));
  if (const auto shared = FrameTimeConflicts::firstSharedTime(poseTimes))
    Log::log(Log::Warning, kFolderIoCategory,
             fmt::format("'{}': {}: a frame at that time takes one of them by their order in the file", posePath,
                         FrameTimeConflicts::text(*shared, "poses")));
}

bool FreehandUSFolderIoAlgorithm::applyScanGeometry(const std::string& path) {
  try {
    InputFile::requireRegular(path, TrackingSequenceIO::kMaxFileBytes);
  } catch (const std::runtime_error& refused) {
    throw RecordingFileError("'" + path + "' " + refused.what());
  }
  const ScanGeometrySums sums = readScanGeometrySums(path);
  UltrasoundSweep& sweep = *m_sweep;
  // Given by folders this algorithm exported: the spacing as it was, whatever the fan.
  if (sums.hasPixelSize())
    for (int i = 0; i < sweep.size(); ++i)
      sweep.get(i)->setSpacing(Eigen::Vector3d(1000.0 * sums.pixelSizeX, 1000.0 * sums.pixelSizeY, 1.0), true);
  if (!sums.describesFan())
    return true;
  if (!sums.radiusValid()) {
    Log::log(Log::Warning, kFolderIoCategory,
             "'" + path + "': an angle span of " + NumberText::format(sums.angleSpan) +
                 " rad gives no positive radius; spacing, fan and calibration stay as loaded");
    return true;
  }
  const double a = sums.halfAngle();
  const double depthMm = sums.depthMm();
  const double r = sums.radiusMm();
  const double height = sweep.height();
  const double width = sweep.width();
  if (sums.hasPixelSize()) {
    sweep.setFrameGeometry(fanInMillimetres(sums, sweep.descriptor(-1), sweep.sizeY()));
  } else {
    if (sums.hasFanOffset())
      Log::log(Log::Warning, kFolderIoCategory,
               fmt::format("'{}': {} and {} place the fan only beside {} and {}; without them the fan fills the "
                           "frame's height, and the offset is ignored",
                           path, kFanOffsetX, kFanOffsetY, kPixelSizeX, kPixelSizeY));
    const double s = (depthMm + r * (1.0 - std::cos(a))) / height;
    for (int i = 0; i < sweep.size(); ++i)
      sweep.get(i)->setSpacing(Eigen::Vector3d(s, s, 1.0), true);
    const bool topDown = r * std::cos(a) / s + height > height / 2.0;
    const double d = topDown ? -r / s : r / s;
    const Eigen::Vector2d offset(width / 2.0, -(r * std::cos(a)) / s - d);
    sweep.setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, sweep.descriptor(-1), offset,
                                                            a * 180.0 / kFolderIoPi, r / s, r / s + depthMm / s,
                                                            topDown));
  }
  if (TrackingSequence* used = sweep.tracking(-1))
    used->setCalibration(sums.calibration(sweep.sizeY()));
  return true;
}

OwningDataList FreehandUSFolderIoAlgorithm::takeOutput() {
  OwningDataList output;
  if (m_sweep)
    output.add(std::move(m_sweep));
  return output;
}

std::string FreehandUSFolderIoAlgorithm::dataHandedOut() const {
  return ioMode() == IoMode::Read ? "the sweep it reads" : "";
}

}  // namespace Velkaron::US
