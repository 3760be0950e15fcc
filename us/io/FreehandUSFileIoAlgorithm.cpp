/*
 * Imports a freehand ultrasound recording, a video or a sequence metafile, as one tracked sweep.
 * compute() refuses settings that are not finite, readSweep() picks the reader by extension,
 * chooses the tracking stream and applies geometry and matrices, and finishSweep() settles times,
 * names and selection; takeOutput() then gives the sweep away. The stream has to be chosen before
 * the matrices are set, because they go to the stream in use and are copied from it to the others.
 * Each early exit leaves the status at Error and m_sweep empty.
 */
#include "us/io/FreehandUSFileIoAlgorithm.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Pose.h"
#include "sdk/core/NumberText.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/calibration/CalibrationScale.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/io/FrameTimeConflicts.h"
#include "us/io/UltrasoundDataAVI.h"
#include "us/io/TrackingStreamChoice.h"
#include "us/io/UltrasoundDataPlus.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

namespace Velkaron::US {

namespace {

constexpr const char* kFreehandIoCategory = "US.FreehandUSFileIo";

/// The extension without its dot, lower case ("scan.MHA" gives "mha").
std::string lowerExtension(const std::string& path) {
  // The extension comes with its dot, or empty for a name without one; only then is there nothing
  // to erase.
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  return AsciiText::lower(extension);
}

bool isMetafileExtension(const std::string& extension) { return extension == "mha" || extension == "mhd"; }

// True for an empty list, so a calibration or registration that was not given passes.
bool allFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

/// How far a tracked pose's axes may be from unit length and right angles (its singular
/// values from 1): rounding of the file's numbers stays far below, a scaled, sheared or
/// mirrored pose does not.
constexpr double kRigidPoseTolerance = 1e-3;

/// The times of the frames of `frames`, in frame order.
std::vector<double> frameTimes(const SharedImageSet& frames) {
  std::vector<double> times;
  for (int i = 0; i < frames.size(); ++i)
    times.push_back(frames.timestamp(i));
  return times;
}

/// How far `pose` is from a rigid motion: the largest distance of a singular value of its
/// rotation block from 1, infinite for a mirror or a last row other than (0, 0, 0, 1).
double distanceFromRigid(const Eigen::Matrix4d& pose, Eigen::Vector3d& singularValues) {
  // Singular values measure how far the axes are stretched whatever the rotation: a block that
  // shrinks one axis to 0.9 has the values 1, 1 and 0.9, a distance of 0.1.
  const Eigen::Matrix3d block = pose.topLeftCorner<3, 3>();
  singularValues = Eigen::JacobiSVD<Eigen::Matrix3d>(block).singularValues();
  // Singular values are not negative, so a mirrored pose would show 1, 1, 1 and pass; the sign of
  // the determinant tells it apart. The finiteness test also keeps a NaN from reaching the
  // comparison with the tolerance.
  if (!pose.allFinite() || !pose.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), kRigidPoseTolerance) ||
      block.determinant() < 0.0)
    return std::numeric_limits<double>::infinity();
  return (singularValues.array() - 1.0).abs().maxCoeff();
}

/// Why the poses of `stream` are no rigid motions, naming the frames and the worst figure;
/// empty when every pose is rigid within kRigidPoseTolerance.
std::string nonRigidPoses(const TrackingSequence& stream) {
  // Collects every frame beyond the tolerance but describes one, the worst; the text lists at most
  // ten indices, while its count covers all of them.
  std::vector<int> frames;
  int worst = -1;
  double worstDistance = 0.0;
  Eigen::Vector3d worstValues = Eigen::Vector3d::Ones();
  for (int i = 0; i < stream.size(); ++i) {
    Eigen::Vector3d values;
    const double distance = distanceFromRigid(stream.rawMatrix(i), values);
    if (distance <= kRigidPoseTolerance)
      continue;
    frames.push_back(i);
    // The strict comparison keeps the earliest of equally bad frames. A listed frame has a
    // distance above 0, so `worst` is a valid index once `frames` is not empty.
    if (distance > worstDistance) {
      worst = i;
      worstDistance = distance;
      worstValues = values;
    }
  }
  if (frames.empty())
    return {};
  std::string listed;
  for (size_t k = 0; k < std::min<size_t>(frames.size(), 10); ++k)
    listed += (listed.empty() ? "" : ", ") + std::to_string(frames[k]);
  if (frames.size() > 10)
    listed += ", ...";
  // Tests in the same order as distanceFromRigid(), so that the reason given fits the one that
  // made the distance infinite; scale figures are only given when neither special case applies.
  const Eigen::Matrix4d& pose = stream.rawMatrix(worst);
  std::string figure;
  if (!pose.allFinite() || !pose.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), kRigidPoseTolerance))
    figure = "its last row is not 0 0 0 1";
  else if (pose.topLeftCorner<3, 3>().determinant() < 0.0)
    figure = "it mirrors";
  else
    figure = fmt::format("it scales its axes by {:g}, {:g} and {:g}", worstValues[0], worstValues[1], worstValues[2]);
  return fmt::format("the tracked pose of {} is not rigid in {} of {} frame(s) ({}): frame {}: {}, where a pose only "
                     "turns and moves (within {:g})",
                     stream.trackerID().name(), frames.size(), stream.size(), listed, worst, figure,
                     kRigidPoseTolerance);
}

/// How much of a header canLoad looks at: the per-frame keys that mark a sequence metafile
/// come early, and a file without them must not be read to its end (pixel data, or a device).
constexpr size_t kMaxHeaderScan = size_t(16) << 20;

/// The next line of `in` into `line`, reading at most `budget` bytes in total; false at the
/// end of the file or of the budget.
bool nextHeaderLine(std::istream& in, std::string& line, size_t& budget) {
  // Reads byte by byte because a binary file may hold no line break for a long way: reading up to
  // the next one could take in the whole file. The budget is shared by all calls on one file, so
  // it bounds the scan as a whole and the length of any single line too.
  line.clear();
  char c = 0;
  bool any = false;
  while (budget > 0 && in.get(c)) {
    --budget;
    any = true;
    if (c == '\n')
      return true;
    line.push_back(c);
  }
  // A last line without a line break still counts. A line cut off by the budget does not, since
  // its text is incomplete.
  return any && budget > 0;
}

std::string absolutePath(const std::string& path) {
  // Normalising is purely textual: "a/../b" becomes "b" without following links. When the path
  // cannot be made absolute, it is returned as given instead of failing the import.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

/// The file name up to its first dot: "run1.igs.mha" gives "run1".
std::string baseName(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.substr(0, name.find('.'));
}

}  // namespace

FreehandUSFileIoAlgorithm::FreehandUSFileIoAlgorithm() : IoAlgorithm(IoMode::Read, File) {
  skip.setAttributes("label: 'Number of Frames to skip', useroption: r, min: 0, max: 999, description: 'a video "
                     "keeps every (skip + 1)-th frame; a sequence metafile is read whole'");
  downsample.setAttributes("label: 'Downsample images', useroption: r, description: 'a video: halve the frames "
                           "(spacing doubled); a sequence metafile is read as stored'");
  flip.setAttributes("label: 'Flip images vertically', useroption: r, description: 'a video: mirror the frames "
                     "top to bottom; a sequence metafile is read as stored'");
  crop.setAttributes("label: 'Crop images', useroption: r, description: 'kept for the import panel; frames are "
                     "read as stored (a video crops by cropping)'");
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&timestampsInMs, "label: 'Times in milliseconds', description: 'the file gives frame and tracking times in "
                      "milliseconds: divide them by 1000'"},
    {&color, "label: 'Colour', description: 'a video: keep the frames in colour (RGB) instead of grey'"},
    {&cropping, "label: 'Cropping [px]', description: 'a video: c0 c1 c2 c3; when any is not 0, every frame is "
                "cut out starting at column c0 and row c2, keeping its size'"},
    {&sizeX, "label: 'Frame width [mm]', description: 'with sizeY: the width the frames cover; 0 takes it from "
                "the file'"},
    {&sizeY, "label: 'Frame height [mm]', description: 'with sizeX: the height the frames cover; 0 takes it from "
                "the file'"},
    {&temporal, "label: 'Temporal offset [s]', description: 'added to the frame times where the tracking is "
                "looked up: how far the tracking runs behind the frames'"},
    {&trackingFile, "label: 'Tracking files', description: 'a video: its text tracking file, or several joined "
                    "by ?; empty: the video path with .txt'"},
    {&calibration, "label: 'Calibration', description: 'the probe calibration of the sweep: 16 numbers (a 4x4 "
                   "matrix row by row, mm) or 6 (translation in mm and Euler angles in degrees); image origin "
                   "at the frame centre (docs/freehand-import.md)'"},
    {&registration, "label: 'Registration', description: 'the tracker-to-world matrix of the sweep, given as "
                    "calibration is'"},
    {&trackingStream, "label: 'Tracking stream', description: 'the tracker whose stream places the frames (as "
                      "ProbeToTrackerTransform names it); empty: the stream of the moving probe'"},
  };
  for (const auto& [parameter, text] : texts)
    parameter->setAttributes(text);
}

FreehandUSFileIoAlgorithm::~FreehandUSFileIoAlgorithm() = default;

// An import takes no input data, so any input rules it out. `out` may be null when the caller only
// asks whether the algorithm fits; otherwise the caller receives a newly allocated object to own.
bool FreehandUSFileIoAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (!data.empty())
    return false;
  if (out)
    *out = new FreehandUSFileIoAlgorithm();
  return true;
}

// Null leaves the settings as they are. A negative skip becomes 0, because configured values may
// lie outside the range that the attributes name.
void FreehandUSFileIoAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  IoAlgorithm::configure(p);
  if (skip.value() < 0)
    skip = 0;
  // Takes a copy, as the block is needed later, in compute(), when the caller's properties may be
  // gone. It is turned into a geometry only once the frame descriptor is known.
  if (const Properties* geometry = p->subProperties("Geometry"))
    m_geometry = std::make_unique<Properties>(*geometry);
}

void FreehandUSFileIoAlgorithm::declareConfigureOnly(Properties& declarations) const {
  FrameGeometryMetadata::declareOlderBlock(declarations);
}

void FreehandUSFileIoAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  m_location.writeTo(*p);
  skip.writeTo(*p);
  downsample.writeTo(*p);
  flip.writeTo(*p);
  crop.writeTo(*p);
  timestampsInMs.writeTo(*p);
}

std::vector<std::string> FreehandUSFileIoAlgorithm::supportedFileExtensions() const { return {"mha", "mhd", "avi"}; }

// A video is claimed by its extension once the base class accepts the path. A metafile has to show
// a per-frame transform in its header first, so that plain images are left to other readers.
bool FreehandUSFileIoAlgorithm::canLoad(const std::string& path) const {
  if (!IoAlgorithm::canLoad(path))
    return false;
  if (!isMetafileExtension(lowerExtension(path)))
    return true;
  // A plain MetaImage has no per-frame transforms in its header; only a sequence metafile
  // is claimed. The header ends at the line naming the pixel data.
  if (InputFile::problem(path))
    return false;
  std::ifstream in(path, std::ios::binary);
  // A byte order mark would otherwise become part of the first line.
  InputFile::skipByteOrderMark(in);
  std::string line;
  size_t budget = kMaxHeaderScan;
  while (nextHeaderLine(in, line, budget)) {
    // This key ends the header, so the scan stops here before it runs into pixel data.
    if (line.find("ElementDataFile") != std::string::npos)
      return false;
    // The blank and equals sign matter: a key ending in "Transform" matches, while one ending in
    // "TransformStatus" does not.
    if (line.find("Seq_Frame") != std::string::npos && line.find("Transform = ") != std::string::npos)
      return true;
  }
  return false;
}

// Six values are translation and Euler angles, sixteen a matrix row by row; any other count gives
// the identity. configureSweep() checks the count first, so that a missing matrix does not
// overwrite the stream's own.
Eigen::Matrix4d FreehandUSFileIoAlgorithm::readMatrix(const std::vector<double>& values, bool correctTransposed) {
  if (values.size() == 6)
    return Pose::eulerToMat(values);
  if (values.size() != 16)
    return Eigen::Matrix4d::Identity();
  const auto& a = values;
  // Recognises a matrix written column by column: its translation sits in the last row, a[12] to
  // a[14], and the last column is exactly zero. With a[12] = 5 the swapped indices put 5 at m(0,
  // 3). Without a translation the two layouts cannot be told apart, and the values are taken row
  // by row.
  const bool transposed =
      correctTransposed && a[3] == 0.0 && a[7] == 0.0 && a[11] == 0.0 && (a[12] != 0.0 || a[13] != 0.0 || a[14] != 0.0);
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m(r, c) = transposed ? a[static_cast<size_t>(4 * c + r)] : a[static_cast<size_t>(4 * r + c)];
  if (transposed)
    Log::log(Log::Warning, kFreehandIoCategory, "Corrected transposed matrix format in workspace file");
  return m;
}

// Returns null after logging why. An empty sweep can still come back, and compute() rejects it.
std::unique_ptr<UltrasoundSweep> FreehandUSFileIoAlgorithm::readSweep() {
  const std::string path = location();
  const std::string extension = lowerExtension(path);
  if (extension == "avi") {
    auto video = std::make_unique<UltrasoundDataAVI>(path);
    // The reader's settings must be in place before load(), which reads the frames with them.
    const Eigen::Vector4i& c = cropping.value();
    video->setColor(color);
    video->setCropping({c[0], c[1], c[2], c[3]});
    video->setTrackingFiles(trackingFile);
    video->load(skip, downsample, flip, sizeX, sizeY, progress());
    if (!useChosenStream(*video))
      return nullptr;
    // Only the video path lets transposed matrices be corrected; a metafile's settings are taken
    // row by row as given.
    configureSweep(*video, true);
    return video;
  }
  if (isMetafileExtension(extension)) {
    auto sequence = std::make_unique<UltrasoundDataPlus>(path);
    sequence->load(skip, crop, cropping.value()[1], downsample, flip, progress());
    if (!useChosenStream(*sequence))
      return nullptr;
    configureSweep(*sequence, false);
    // Runs after configureSweep(), since it may switch the sweep from finding poses by time to
    // finding them by frame.
    if (const std::string problem = sequencePoseProblem(*sequence); !problem.empty()) {
      Log::log(Log::Error, kFreehandIoCategory, "Cannot import '" + path + "': " + problem);
      return nullptr;
    }
    // The video reader turns the sizes into a spacing while it reads; here the frames are
    // already there and keep their pixels.
    if (sizeGiven() && sequence->size() > 0)
      sequence->setSize(sizeX, sizeY, true);
    return sequence;
  }
  Log::log(Log::Error, kFreehandIoCategory,
           "Cannot import '" + path + "': files of type '" + extension + "' are not read (mha, mhd, avi)");
  return nullptr;
}

void FreehandUSFileIoAlgorithm::compute() {
  // Error is the status until the end, so each return below reports failure without setting it.
  // Dropping the old sweep first keeps a failed run from handing out an earlier result.
  setStatus(Error);
  m_sweep.reset();
  if (const std::string problem = trackingSettingsProblem(); !problem.empty()) {
    Log::log(Log::Error, kFreehandIoCategory, "Cannot import '" + location() + "': " + problem);
    return;
  }
  std::unique_ptr<UltrasoundSweep> sweep = readSweep();
  if (!sweep || sweep->size() == 0)
    return;
  finishSweep(*sweep);
  m_sweep = std::move(sweep);
  setStatus(Success);
}

// Checked before any file is opened: a NaN in an offset or matrix would spread into every pose
// computed from it.
std::string FreehandUSFileIoAlgorithm::trackingSettingsProblem() const {
  if (!std::isfinite(temporal.value()))
    return "the temporal offset is not finite (" + NumberText::format(temporal.value()) + ")";
  if (!allFinite(calibration.value()))
    return "the calibration holds numbers that are not finite";
  if (!allFinite(registration.value()))
    return "the registration holds numbers that are not finite";
  // The fan of a "Geometry" block: a number that is not finite places no pixel.
  for (const std::string& key : m_geometry ? m_geometry->paramNames() : std::vector<std::string>()) {
    // Entries that do not parse as a number pass here; only numbers that are infinite or NaN are
    // refused.
    const std::optional<double> value = NumberText::parseDouble(m_geometry->paramText(key).value_or(""));
    if (value && !std::isfinite(*value))
      return "the Geometry block's " + key + " is not finite (" + NumberText::format(*value) + ")";
  }
  return {};
}

// Applies the fan geometry, then offset, calibration and registration to the stream in use, and
// brings the other streams in line with it. A sweep without tracking gets only the geometry.
void FreehandUSFileIoAlgorithm::configureSweep(UltrasoundSweep& sweep, bool correctTransposed) const {
  if (m_geometry && sweep.get(-1)) {
    if (auto geometry = FrameGeometryUtils::fromUltrasoundGeometryProperties(*m_geometry, sweep.descriptor(-1)))
      sweep.setFrameGeometry(std::move(geometry));
  }
  if (!sweep.get(-1)) {
    Log::log(Log::Error, kFreehandIoCategory, "Cannot configure an empty sweep");
    return;
  }
  TrackingSequence* used = sweep.tracking(-1);
  if (!used)
    return;
  used->setTemporalOffset(temporal);
  // Without 16 or 6 values the calibration that the reader set stays, and the same holds for the
  // registration below.
  const std::vector<double>& c = calibration.value();
  if (c.size() == 16 || c.size() == 6)
    used->setCalibration(rigidCalibration(sweep, readMatrix(c, correctTransposed)));
  const std::vector<double>& r = registration.value();
  if (r.size() == 16 || r.size() == 6)
    used->setRegistration(readMatrix(r, correctTransposed));
  // The others copy the finished calibration instead of calling rigidCalibration() again: that
  // call can resize the frames, and a second one would apply the pixel size twice.
  for (int i = 0; i < sweep.numTracking(); ++i) {
    TrackingSequence* other = sweep.tracking(i);
    if (other == used)
      continue;
    other->setTemporalOffset(temporal);
    other->setCalibration(used->calibration());
    other->setRegistration(used->registration());
  }
}

// Returns why the poses cannot be used, or an empty text. It also settles how frames find their
// poses: when frames share a time and neither an offset nor a reference tracker needs matching by
// time, it turns timestamps off.
std::string FreehandUSFileIoAlgorithm::sequencePoseProblem(UltrasoundSweep& sweep) const {
  const TrackingSequence* used = sweep.tracking(-1);
  if (!used || used->size() == 0)
    return {};
  // The reference tracker's poses are checked too, as they enter the result as much as the
  // probe's; the entry is null when there is none.
  for (const TrackingSequence* stream : {used, static_cast<const TrackingSequence*>(used->relativeTracking())})
    if (stream)
      if (std::string problem = nonRigidPoses(*stream); !problem.empty())
        return problem;
  if (!sweep.useTimestamps())
    return {};
  const std::vector<double> times = frameTimes(sweep);
  if (const auto shared = FrameTimeConflicts::firstSharedTime(times)) {
    // Poses found by frame time cannot tell these frames apart.
    const std::string frames = FrameTimeConflicts::text(*shared);
    // An offset of 0 is the one value that allows lookup by index: with any other, the pose wanted
    // is no longer the one stored for the frame.
    if (temporal.value() != 0.0)
      return fmt::format("{}, and the temporal offset of {} s finds their poses by time, which cannot tell them apart",
                         frames, NumberText::format(temporal.value()));
    if (used->relativeTracking())
      return fmt::format("{}, and the reference tracker {} is matched to them by time, which cannot tell them apart",
                         frames, used->relativeTracking()->trackerID().name());
    // The file stores a pose per frame: each frame takes its own, by index.
    sweep.setUseTimestamps(false);
  }
  // Decided first, so that the one warning says what happens to every frame's pose.
  if (const std::string conflicts = FrameTimeConflicts::storedPosesText(times, "the file"); !conflicts.empty())
    Log::log(Log::Warning, kFreehandIoCategory, fmt::format("'{}': {}", location(), conflicts));
  return {};
}

// False only when the choice fails, for which the reason is logged. An empty sweep passes, as
// there is nothing to choose; a choice without an index leaves the sweep's own stream in use.
bool FreehandUSFileIoAlgorithm::useChosenStream(UltrasoundSweep& sweep) const {
  if (sweep.size() == 0)
    return true;
  const TrackingStreamChoice choice(sweep, trackingStream);
  if (!choice.error().empty()) {
    Log::log(Log::Error, kFreehandIoCategory, "Cannot import '" + location() + "': " + choice.error());
    return false;
  }
  if (const std::optional<int> index = choice.index()) {
    sweep.setUseTracking(*index);
    if (!choice.reason().empty())
      Log::log(Log::Info, kFreehandIoCategory, choice.reason());
  }
  return true;
}

// Both sizes are needed: one alone, a zero or a number that is not finite means that the frames
// keep the size from the file.
bool FreehandUSFileIoAlgorithm::sizeGiven() const {
  return std::isfinite(sizeX.value()) && std::isfinite(sizeY.value()) && sizeX > 0.0 && sizeY > 0.0;
}

// Splits a calibration that also converts pixels to millimetres into a rigid matrix, which it
// returns, and a scale. It may resize the sweep's frames, so it must run once per import.
Eigen::Matrix4d FreehandUSFileIoAlgorithm::rigidCalibration(UltrasoundSweep& sweep, const Eigen::Matrix4d& given) const {
  const CalibrationScale split(given);
  if (!split.valid()) {
    Log::log(Log::Warning, kFreehandIoCategory,
             "The calibration has an image axis of zero or invalid length; it is kept as it is");
    return given;
  }
  // With a scale of 0.1, frames 640 wide become 64 wide. A point 320 from the centre was mapped to
  // 32 by the matrix; now it lies at 32 and the matrix leaves its length alone. When a frame size
  // is given, the scale is dropped instead, because that size already says how large a pixel is.
  if (split.scalesImageAxes()) {
    const Eigen::Vector3d& scale = split.scale();
    if (sizeGiven()) {
      Log::logf(Log::Warning, kFreehandIoCategory,
                "The calibration carries a pixel size of {:g} x {:g} mm and \"sizeX\"/\"sizeY\" give the frame size "
                "too: the size would be applied twice. The frames take {:g} x {:g} mm and the calibration's scale is "
                "divided out",
                scale[0], scale[1], sizeX.value(), sizeY.value());
    } else {
      // The pixel size moves from the matrix into the frames; every pixel keeps its place.
      sweep.setSize(sweep.sizeX() * scale[0], sweep.sizeY() * scale[1], true);
      Log::logf(Log::Info, kFreehandIoCategory,
                "The calibration carries a pixel size of {:g} x {:g} mm: moved into the frames' spacing", scale[0],
                scale[1]);
    }
  }
  if (split.sheared())
    Log::logf(Log::Warning, kFreehandIoCategory,
              "The calibration is no rigid transformation once its scale is divided out: its axes are sheared, with "
              "singular values up to {:g} away from 1. It is kept as it is",
              split.distanceFromRigid());
  return split.matrix();
}

void FreehandUSFileIoAlgorithm::finishSweep(UltrasoundSweep& sweep) const {
  // Frames and tracking are divided by the same 1000, 1040 becoming 1.04, so their times still
  // match.
  if (timestampsInMs) {
    for (int i = 0; i < sweep.size(); ++i)
      sweep.setTimestamp(sweep.timestamp(i) / 1000.0, i);
    // Every stream: a stream left in milliseconds would no longer match the frames.
    for (int s = 0; s < sweep.numTracking(); ++s) {
      TrackingSequence* stream = sweep.tracking(s);
      for (int i = 0; i < stream->size(); ++i)
        stream->setTimestamp(i, stream->timestamp(i) / 1000.0);
    }
  }
  // The data model keeps the modality per image set; a sweep's is always ultrasound.
  sweep.setModality(Data::Modality::Ultrasound);
  const std::string path = location();
  // The full path stays meaningful when the working directory changes; the name shown uses only
  // the part of the file name before its first dot.
  sweep.properties().setParam("filename", absolutePath(path));
  const std::string name = "Ultrasound " + baseName(path);
  sweep.properties().setParam("name", name);
  sweep.setName(name);
  // Starting from the sweep's own selection keeps its focus frame.
  Selection all = sweep.selection();
  all.setAll(sweep.size());
  sweep.setSelection(all);
}

// Moves the sweep out, so a second call gives an empty list, as does a call after a failed import.
OwningDataList FreehandUSFileIoAlgorithm::takeOutput() {
  OwningDataList output;
  if (m_sweep)
    output.add(std::move(m_sweep));
  return output;
}

std::string FreehandUSFileIoAlgorithm::dataHandedOut() const {
  return ioMode() == IoMode::Read ? "the sweep it reads" : "";
}

}  // namespace Velkaron::US
