/*
 * Reads tracking sequences from three text layouts and writes one of them. The layouts are a keyed
 * line format that starts with a magic word, a CSV file with named pose columns, and a plain run
 * of numbers, sixteen to a pose, with an optional second file of times. As an algorithm, compute()
 * lets readLocation() choose between the keyed format and the plain numbers, and takeOutput()
 * hands the result over; CSV files are read only through load(). The loaders gather their samples
 * in a vector and add them in one call, so that sorting and signalling happen once.
 */
#include "sdk/lib/TrackingSequenceIO.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/lib/CsvReader.h"
#include "sdk/lib/StoredValueRule.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <numbers>
#include <string_view>
#include <stdexcept>

namespace Velkaron {

namespace {

constexpr const char* kTrackingIoCategory = "TrackingSequenceIO";

/// Reads the numbers of a file one by one; stops for good at the end or at the first token
/// that is not a number, remembering that token. Opens only a regular file within the size
/// limit (see TrackingSequenceIO::openable).
class NumberReader {
public:
  // Does not throw for a path that openable() refuses: the stream just stays closed. next() then
  // returns nothing from the first call on, which loadText relies on for a missing times file.
  explicit NumberReader(const std::string& path) {
    if (TrackingSequenceIO::openable(path)) {
      m_in.open(path);
      InputFile::skipByteOrderMark(m_in);
    }
  }
  bool isOpen() const { return m_in.is_open(); }

  std::optional<double> next() {
    // Stopping is final because reading on after a bad token would shift all later numbers by one
    // place within their records.
    if (m_stopped)
      return std::nullopt;
    std::string token;
    // One token more than a number can be marks the end: a file of one endless word must
    // not be read into memory whole.
    if (!(m_in >> std::setw(TrackingSequenceIO::kMaxNumberChars + 1) >> token)) {
      m_stopped = true;
      return std::nullopt;
    }
    if (token.size() > TrackingSequenceIO::kMaxNumberChars)
      token += "...";
    // parseNumber refuses NaN and infinity as well, so a "nan" in such a file ends the reading
    // just as a word does.
    auto value = TrackingSequenceIO::parseNumber(token);
    if (!value) {
      m_stopped = true;
      m_badToken = std::move(token);
    }
    return value;
  }
  /// The token that ended the file early; empty when it ended at its end.
  const std::string& badToken() const { return m_badToken; }

private:
  std::ifstream m_in;
  bool m_stopped = false;
  std::string m_badToken;
};

// -- the SDK's tracking file ----------------------------------------------------------------

constexpr const char* kTrackingFileMagic = "VelkaronTrackingSequence";
/// The longest line of a tracking file read: a sample takes some 450 characters.
constexpr size_t kMaxTrackingLineChars = size_t(64) << 10;
// loadSequence accepts exactly this number, so raising it makes files written before unreadable
// unless the reader is taught both.
constexpr int kTrackingFileVersion = 1;

/// A text value on one line: backslashes, line breaks and carriage returns escaped.
std::string escapeTrackingText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Reads each backslash together with the character after it. An escaped backslash followed by the
// letter n therefore comes back as a backslash and an n, not as a line break.
std::string unescapeTrackingText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has no partner and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // An unknown escape gives the character after the backslash; the escaped backslash itself is
    // read back by this same rule.
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string matrixText(const Eigen::Matrix4d& m) {
  std::string text;
  // Written row by row, as matrix() and loadSequence read it. Eigen stores matrices column by
  // column by default, so copying its memory in order would give the transpose.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      text += (text.empty() ? "" : " ") + NumberText::format(m(r, c));
  return text;
}

/// Reads the lines of a tracking file and reports problems with the file's name and line.
class TrackingFileParser {
public:
  explicit TrackingFileParser(const std::string& path) : m_path(path) {
    try {
      if (const std::optional<std::string> problem = InputFile::problem(path))
        throw std::runtime_error(*problem);
      m_in.open(path);
      // The empty message stands for a failure without a known reason; the handler below then
      // leaves out the colon and the reason.
      if (!m_in.is_open())
        throw std::runtime_error("");
      InputFile::requireRegular(path, TrackingSequenceIO::kMaxFileBytes);
      InputFile::skipByteOrderMark(m_in);
    } catch (const std::runtime_error& e) {
      const std::string reason = e.what();
      throw std::runtime_error("Cannot open tracking file '" + path + "'" + (reason.empty() ? "" : ": " + reason));
    }
  }

  // m_line counts from 1 and is raised before each read, so the number given is that of the line
  // being handled.
  [[noreturn]] void fail(const std::string& problem) const {
    throw std::runtime_error("Tracking file '" + m_path + "', line " + std::to_string(m_line) + ": " + problem);
  }

  /// The next line, which must start with `key` and a blank; returns the rest.
  std::string keyed(const std::string& key) {
    // Each call consumes one line, so the keys must be asked for in the order in which write()
    // puts them out.
    std::string line = next();
    if (line.compare(0, key.size() + 1, key + " ") != 0 && line != key)
      fail("expected \"" + key + "\"");
    // A line holding only the key is valid and gives an empty value, as when an editor has
    // stripped the trailing blank after "name". For "name Probe" the text from position 5 on,
    // "Probe", is returned.
    return line.size() > key.size() ? line.substr(key.size() + 1) : std::string();
  }

  /// The `count` numbers of `text`; NaN where "nan" is written.
  std::vector<double> numbers(const std::string& text, size_t count) const {
    std::vector<double> values;
    for (const std::string_view token : Detail::splitBlanks(text)) {
      const std::optional<double> value = NumberText::parseDouble(token);
      if (!value)
        fail("\"" + std::string(token) + "\" is not a number");
      values.push_back(*value);
    }
    // Callers index the result without a check of their own, so both too few and too many numbers
    // are refused here.
    if (values.size() != count)
      fail(std::to_string(count) + " numbers expected, " + std::to_string(values.size()) + " found");
    return values;
  }

  Eigen::Matrix4d matrix(const std::string& text) const {
    const std::vector<double> v = numbers(text, 16);
    Eigen::Matrix4d m;
    // Row 1, column 2 comes from number 6 of the sixteen, counted from 0.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        m(r, c) = v[static_cast<size_t>(4 * r + c)];
    return m;
  }

  /// Refuses, at the current line, a value that StoredValueRule refuses (the reason `problem`).
  void require(const std::string& problem) const {
    if (!problem.empty())
      fail(problem);
  }

  /// matrix(text), refused unless every number is finite (StoredValueRule::finiteMatrix).
  Eigen::Matrix4d finiteMatrix(const std::string& text, const std::string& what) const {
    const Eigen::Matrix4d m = matrix(text);
    // The check is needed because numbers() lets "nan" through.
    require(StoredValueRule::finiteMatrix(m, what));
    return m;
  }

  /// The one number of `text`, refused unless it is finite.
  double finiteNumber(const std::string& text, const std::string& what) const {
    const double value = numbers(text, 1)[0];
    require(StoredValueRule::finiteNumber(value, what));
    return value;
  }

  std::string next() {
    std::string line;
    // Counted before reading, so that a missing or overlong line is reported under its own number
    // and not that of the line before.
    ++m_line;
    bool read = false;
    try {
      read = InputFile::readLine(m_in, line, kMaxTrackingLineChars);
    } catch (const std::runtime_error& tooLong) {
      fail(tooLong.what());
    }
    if (!read)
      fail("the file ends early");
    // Removes the carriage return of files with Windows line ends, which would otherwise become
    // part of names and break the comparison of keys.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    return line;
  }

private:
  std::string m_path;
  std::ifstream m_in;
  int m_line = 0;
};

// -- pose CSV files --------------------------------------------------------------------------

/// Column names that no header can hold (a header cell never spans a line), standing for a
/// time or quality column that is not wanted.
constexpr const char* kNoTimeColumn = "\n(no time column)";
constexpr const char* kNoQualityColumn = "\n(no quality column)";

// For a rotation vector the length is the angle and the direction the axis: (0, 0, 90) in degrees
// is a quarter turn about z. Otherwise the three values are Euler angles.
Eigen::Matrix3d csvRotation(const Eigen::Vector3d& r, bool anglesInDegrees, bool rotationVector) {
  const double toRadians = anglesInDegrees ? std::numbers::pi / 180.0 : 1.0;
  // eulerToMat is given degrees, so angles in radians are converted here; only the rotation vector
  // below works in radians.
  if (!rotationVector)
    return Pose::eulerToMat(anglesInDegrees ? r : Eigen::Vector3d(r * 180.0 / std::numbers::pi));
  const double angle = r.norm() * toRadians;
  // A zero vector has no direction that could serve as the axis, so no rotation is returned
  // directly.
  if (angle == 0.0)
    return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, r.normalized()).toRotationMatrix();
}

/// Refuses a sequence holding a value its reader refuses (StoredValueRule), naming the value,
/// before anything is written.
void requireStorable(const TrackingSequence& sequence) {
  const auto require = [](const std::string& problem, const std::string& where = {}) {
    if (!problem.empty())
      throw std::runtime_error(where + problem);
  };
  require(StoredValueRule::finiteMatrix(sequence.calibration(), "calibration"));
  require(StoredValueRule::finiteMatrix(sequence.registration(), "registration"));
  require(StoredValueRule::finiteNumber(sequence.temporalOffset(), "temporal offset"));
  // quality(i) reports 1 for a quality that was not given, so hasQuality() is asked first; write()
  // makes the same choice.
  const bool qualities = sequence.hasQuality();
  for (int i = 0; i < sequence.size(); ++i) {
    const std::string where = "sample " + std::to_string(i) + ": ";
    require(StoredValueRule::finiteMatrix(sequence.rawMatrix(i), "pose"), where);
    require(StoredValueRule::givenOrFinite(sequence.timestamp(i), "time"), where);
    require(StoredValueRule::givenOrFinite(qualities ? sequence.quality(i) : TrackingSequence::kNotGiven, "quality"),
            where);
  }
}

}  // namespace

void TrackingSequenceIO::write(const TrackingSequence& sequence, std::ostream& out) {
  // Runs before the first character goes out, so a refused sequence leaves the stream untouched.
  requireStorable(sequence);
  const TrackerID& tracker = sequence.trackerID();
  // The order of these lines is part of the format: loadSequence reads them by position and fails
  // on a key out of turn.
  out << kTrackingFileMagic << ' ' << NumberText::format(kTrackingFileVersion) << '\n';
  out << "name " << escapeTrackingText(sequence.name()) << '\n';
  out << "trackerId " << escapeTrackingText(tracker.ID()) << '\n';
  out << "trackerType " << escapeTrackingText(tracker.type()) << '\n';
  // name() falls back to the id; an id without its own name is written with an empty one.
  out << "trackerName " << escapeTrackingText(tracker.name() == tracker.ID() ? std::string() : tracker.name()) << '\n';
  out << "calibration " << matrixText(sequence.calibration()) << '\n';
  out << "registration " << matrixText(sequence.registration()) << '\n';
  out << "temporalOffset " << NumberText::format(sequence.temporalOffset()) << '\n';
  // The count comes before the samples because nothing marks the end of the list; the reader takes
  // exactly this many lines.
  out << "samples " << NumberText::format(sequence.size()) << '\n';
  const bool qualities = sequence.hasQuality();
  for (int i = 0; i < sequence.size(); ++i) {
    const double quality = qualities ? sequence.quality(i) : TrackingSequence::kNotGiven;
    // One line holds 18 numbers: time, quality and the sixteen matrix elements. A time that is not
    // given goes out as NaN, and so do the qualities of a sequence that has none.
    out << NumberText::format(sequence.timestamp(i)) << ' ' << NumberText::format(quality) << ' '
        << matrixText(sequence.rawMatrix(i)) << '\n';
  }
}

void TrackingSequenceIO::save(const TrackingSequence& sequence, const std::string& path) {
  try {
    // An exception from write() leaves this block before commit() is reached, and is then reported
    // again with the path in front.
    AtomicFileWriter file(path);
    write(sequence, file.stream());
    file.commit();
  } catch (const std::exception& error) {
    throw std::runtime_error("Cannot write tracking file '" + path + "': " + error.what());
  }
}

std::unique_ptr<TrackingSequence> TrackingSequenceIO::loadSequence(const std::string& path) {
  TrackingFileParser in(path);
  // A different first word already fails inside keyed(); this comparison only concerns the version
  // behind it.
  if (in.keyed(kTrackingFileMagic) != std::to_string(kTrackingFileVersion))
    in.fail(std::string("not a tracking file of version ") + std::to_string(kTrackingFileVersion));
  auto sequence = std::make_unique<TrackingSequence>(unescapeTrackingText(in.keyed("name")));
  // The three lines are read into variables first because the evaluation order of constructor
  // arguments is unspecified; reading them inside the call could ask for the keys in the wrong
  // order.
  std::string id = unescapeTrackingText(in.keyed("trackerId"));
  std::string type = unescapeTrackingText(in.keyed("trackerType"));
  std::string name = unescapeTrackingText(in.keyed("trackerName"));
  sequence->setTrackerID(TrackerID(std::move(id), std::move(type), std::move(name)));
  sequence->setCalibration(in.finiteMatrix(in.keyed("calibration"), "calibration"));
  sequence->setRegistration(in.finiteMatrix(in.keyed("registration"), "registration"));
  sequence->setTemporalOffset(in.finiteNumber(in.keyed("temporalOffset"), "temporal offset"));
  const std::string countText = in.keyed("samples");
  const std::optional<long long> count = NumberText::parseInteger(countText);
  if (!count || *count < 0)
    in.fail("\"" + countText + "\" is no sample count");
  // The count is checked line by line against the file, never allocated up front. The
  // samples are handed over at once, so that times in any order are sorted once.
  std::vector<TrackingSequence::Sample> samples;
  // A count larger than the file holds ends in the "ends early" failure of next(). Lines after the
  // counted samples are not looked at.
  for (long long i = 0; i < *count; ++i) {
    const std::vector<double> v = in.numbers(in.next(), 18);
    Eigen::Matrix4d pose;
    // The first two numbers are time and quality, so element (0, 0) is number 2 and element (3, 3)
    // is number 17.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        pose(r, c) = v[static_cast<size_t>(2 + 4 * r + c)];
    // A time or quality may be "nan" (not given), never infinite.
    in.require(StoredValueRule::finiteMatrix(pose, "pose"));
    // numbers() accepts any value NumberText can parse, so these rules are applied per sample,
    // while the line number still points at the culprit.
    in.require(StoredValueRule::givenOrFinite(v[0], "time"));
    in.require(StoredValueRule::givenOrFinite(v[1], "quality"));
    samples.push_back({pose, v[0], v[1]});
  }
  // Only reached when all counted samples were valid; any failure before this discards the whole
  // sequence, unlike load(), which keeps the rows read so far.
  sequence->add(std::move(samples));
  return sequence;
}

// Appends to whatever the sequence already holds and returns the number of rows added. The pose
// columns are given by position: three coordinates first, then three rotation values.
int TrackingSequenceIO::load(TrackingSequence& sequence, const std::string& path,
                             const std::vector<std::string>& poseColumns, const std::string& timeColumn,
                             const std::string& qualityColumn, int headerLine, bool anglesInDegrees,
                             double positionScale, bool rotationVector) {
  if (poseColumns.size() != 6)
    throw std::invalid_argument("TrackingSequenceIO::load: six pose columns, not " + std::to_string(poseColumns.size()));
  std::string text;
  try {
    text = InputFile::readText(path, kMaxFileBytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Pose file '" + path + "': " + e.what());
  }
  // Collected and handed over at once (also when a row fails: the rows before it stay), so
  // that times in any order are sorted once.
  std::vector<TrackingSequence::Sample> samples;
  try {
    CsvReader in(std::move(text), path, ',');
    // headerLine is the number of lines to skip, so 0 means that the header is the first line of
    // the file.
    for (int i = 0; i < headerLine; ++i)
      if (!in.skipLine())
        throw std::runtime_error("Pose file '" + path + "' ends before its header line");
    // Unwanted columns still get a placeholder name, so that time stays at position 6 and quality
    // at position 7 in the list whichever of them is asked for.
    const std::string time = timeColumn.empty() ? kNoTimeColumn : timeColumn;
    const std::string quality = qualityColumn.empty() ? kNoQualityColumn : qualityColumn;
    std::vector<std::string> columns(poseColumns.begin(), poseColumns.end());
    columns.push_back(time);
    columns.push_back(quality);
    in.readHeader(columns);
    for (const std::string& name : poseColumns)
      if (!in.hasColumn(name))
        throw std::runtime_error("Pose file '" + path + "' has no column \"" + name + "\"");
    // Checked before any row is read; a column whose name was left empty is not wanted and is not
    // looked for.
    for (const std::string* wanted : {&timeColumn, &qualityColumn})
      if (!wanted->empty() && !in.hasColumn(*wanted))
        throw std::runtime_error("Pose file '" + path + "' has no column \"" + *wanted + "\"");

    auto number = [&](int column) {
      // A field may be absent from the row; it is then reported as an empty text instead of being
      // dereferenced. NaN and infinity are refused here too, through parseNumber.
      const std::string* field = in.field(static_cast<size_t>(column));
      const std::optional<double> value = field ? parseNumber(*field) : std::nullopt;
      if (!value)
        throw std::runtime_error("Pose file '" + path + "', line " + std::to_string(in.line()) + ": \"" +
                                 (field ? *field : std::string()) + "\" is not a number");
      return *value;
    };
    // A sample is stored only after all its fields have been parsed, so a row that fails leaves
    // nothing half filled behind.
    while (in.readRow()) {
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      pose.topLeftCorner<3, 3>() = csvRotation({number(3), number(4), number(5)}, anglesInDegrees, rotationVector);
      // The scale applies to the position alone: with 1000, a coordinate of 0.05 becomes 50, while
      // the rotation is unaffected.
      pose.topRightCorner<3, 1>() = positionScale * Eigen::Vector3d(number(0), number(1), number(2));
      const double t = timeColumn.empty() ? TrackingSequence::kNotGiven : number(6);
      const double q = qualityColumn.empty() ? TrackingSequence::kNotGiven : number(7);
      samples.push_back({pose, t, q});
    }
  } catch (const CsvReader::Error& error) {
    sequence.add(std::move(samples));
    throw std::runtime_error(std::string("Pose file ") + error.what());
  } catch (...) {
    // Reached by bad numbers as well as by header problems; in the latter case there are no
    // samples yet, and adding none neither changes the sequence nor emits its signal.
    sequence.add(std::move(samples));
    throw;
  }
  // Taken before the move below, after which the vector's size can no longer be relied on.
  const int added = static_cast<int>(samples.size());
  sequence.add(std::move(samples));
  return added;
}

bool TrackingSequenceIO::openable(const std::string& path) {
  std::error_code error;
  // A missing file is an ordinary answer and is not logged, since optional files are probed this
  // way; a file that exists but is refused gets a warning below. The error code overload keeps the
  // existence check from throwing.
  if (path.empty() || !std::filesystem::exists(path, error))
    return false;
  try {
    InputFile::requireRegular(path, kMaxFileBytes);
    return true;
  } catch (const std::runtime_error& e) {
    Log::logf(Log::Warning, kTrackingIoCategory, "{} {}; it is not read", path, e.what());
    return false;
  }
}

std::optional<double> TrackingSequenceIO::parseNumber(std::string_view token) {
  const std::optional<double> value = NumberText::parseDouble(token);
  return value && std::isfinite(*value) ? value : std::nullopt;
}

std::optional<std::vector<double>> TrackingSequenceIO::loadTimes(const std::string& path) {
  NumberReader reader(path);
  // Nothing is returned only when the file cannot be opened. An empty file gives an empty list,
  // and a bad token keeps the times before it.
  if (!reader.isOpen())
    return std::nullopt;
  std::vector<double> times;
  while (auto t = reader.next())
    times.push_back(*t);
  if (!reader.badToken().empty())
    Log::logf(Log::Warning, kTrackingIoCategory, "{}: \"{}\" after {} times is not a number; the rest of the file is ignored",
              path, reader.badToken(), times.size());
  return times;
}

TrackingSequenceIO::TextResult TrackingSequenceIO::loadText(const std::string& trackingPath,
                                                            const std::string& timesPath, TrackingSequence& sequence,
                                                            double timeStep) {
  TextResult result;
  NumberReader poses(trackingPath);
  if (!poses.isOpen())
    return result;
  // Set before any record is read, so a caller can tell a file that cannot be opened from one that
  // holds no complete record.
  result.opened = true;
  NumberReader times(timesPath);  // may be missing: then every time is spaced by timeStep

  int timedRecords = 0;
  double time = 0.0;
  // Collected and handed over at once: records in decreasing time order would otherwise be
  // sorted in one by one.
  std::vector<TrackingSequence::Sample> samples;
  for (;;) {
    double values[16];
    int count = 0;
    while (count < 16) {
      auto v = poses.next();
      if (!v)
        break;
      values[count++] = *v;
    }
    // Fewer than sixteen numbers end the loop in one of three ways: a bad token, a cut-off last
    // record, or, with a count of 0, the regular end of the file, which is not reported.
    if (count < 16) {
      if (!poses.badToken().empty())
        Log::logf(Log::Warning, kTrackingIoCategory,
                  "{}: \"{}\" in record {} is not a number; that record and the rest of the file are ignored",
                  trackingPath, poses.badToken(), result.records + 1);
      else if (count > 0)
        Log::logf(Log::Warning, kTrackingIoCategory, "{}: the last record has only {} of 16 numbers; it is dropped",
                  trackingPath, count);
      break;
    }

    Eigen::Matrix4d pose;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        pose(r, c) = values[4 * r + c];
    // Once the times run out they stay out, and each later record continues from the last known
    // time. With times 0.0 and 0.1, a step of 0.05 and four records, the result is 0.0, 0.1, 0.15
    // and 0.2. Without any times the first record is at 0.
    if (auto t = times.next()) {
      time = *t;
      ++timedRecords;
    } else if (result.records > 0) {
      time += timeStep;
    }
    // The quality is given as 1 and not left open, so hasQuality() is true for sequences read this
    // way.
    samples.push_back({pose, time, 1.0});
    ++result.records;
  }
  sequence.add(std::move(samples));

  // Times beyond the last record do not matter: they are never read, and the result still counts
  // as timed from the file.
  result.timesFromFile = result.records > 0 && timedRecords == result.records;
  // A times file that is missing or yields no number leaves the count at 0 and passes without this
  // warning.
  if (timedRecords > 0 && timedRecords < result.records)
    Log::logf(Log::Warning, kTrackingIoCategory, "{}: times for only {} of {} tracking records; the others are spaced by {}",
              timesPath, timedRecords, result.records, timeStep);
  return result;
}

TrackingSequenceIO::TrackingSequenceIO() : IoAlgorithm(IoMode::Read, File) {}
TrackingSequenceIO::~TrackingSequenceIO() = default;

// This reader takes no input, so it offers itself only for an empty data list. A null `out` just
// asks the question; otherwise the new object is left to the caller, as nothing here keeps it.
bool TrackingSequenceIO::createCompatible(const DataList& data, Algorithm** out) {
  if (!data.empty())
    return false;
  if (out)
    *out = new TrackingSequenceIO();
  return true;
}

bool TrackingSequenceIO::isSequenceFile(const std::string& path) {
  // A file that is refused here is simply not a sequence file; no message is logged, in contrast
  // to openable().
  try {
    InputFile::requireRegular(path, kMaxFileBytes);
  } catch (const std::runtime_error&) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  InputFile::skipByteOrderMark(in);
  while (in && AsciiText::isSpace(static_cast<char>(in.peek())))
    in.get();
  // The magic word and what ends it: a blank, or the end of the file.
  const std::string magic = kTrackingFileMagic;
  // One character more than the magic word is read, so that a longer word that merely begins with
  // it is not mistaken for it.
  std::string start(magic.size() + 1, '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  // Cut to what was actually read: a file that ends right after the magic word leaves exactly its
  // length, which the test below accepts.
  start.resize(static_cast<size_t>(in.gcount()));
  return start.starts_with(magic) && (start.size() == magic.size() || AsciiText::isSpace(start.back()));
}

std::unique_ptr<TrackingSequence> TrackingSequenceIO::readLocation() const {
  const std::string path = location();
  if (!openable(path))
    throw std::runtime_error("cannot open '" + path + "'");
  // The content decides on the format, not the file extension. Files without the magic word are
  // tried as plain numbers.
  if (isSequenceFile(path))
    return loadSequence(path);
  auto sequence = std::make_unique<TrackingSequence>();
  // One complete record is enough: a file that breaks off later is accepted with the records
  // before the break and a warning from loadText.
  if (loadText(path, timesPathFor(path), *sequence).records == 0)
    throw std::runtime_error("'" + path + "' holds no tracking record");
  return sequence;
}

void TrackingSequenceIO::compute() {
  // Dropped first, so that after a failed run takeOutput() cannot hand out the sequence of an
  // earlier one.
  m_read.reset();
  try {
    std::unique_ptr<TrackingSequence> sequence = readLocation();
    // Plain number files carry no name, and the keyed format may hold an empty one;
    // "/data/sweep.txt" then gives "sweep".
    if (sequence->name().empty())
      sequence->setName(std::filesystem::path(location()).stem().string());
    m_read = std::move(sequence);
    setStatus(Success);
  } catch (const std::exception& e) {
    // Exceptions end here: callers learn of a failure from the status and the log.
    Log::logf(Log::Error, kTrackingIoCategory, "Could not read tracking: {}", e.what());
    setStatus(Error);
  }
}

// Ownership moves to the list, so a second call without another compute() returns an empty one.
OwningDataList TrackingSequenceIO::takeOutput() {
  OwningDataList out;
  if (m_read)
    out.add(std::move(m_read));
  return out;
}

std::string TrackingSequenceIO::dataHandedOut() const {
  return ioMode() == IoMode::Read ? "the tracking sequence it reads" : "";
}

std::string TrackingSequenceIO::timesPathFor(const std::string& trackingPath) {
  const size_t slash = trackingPath.find_last_of('/');
  const size_t dot = trackingPath.find_last_of('.');
  // A dot counts as the start of an extension only behind the last slash. "sweep.txt" gives
  // "sweep-TT.txt", while "/a.b/track", with its dot at 2 and its last slash at 4, keeps its whole
  // path and gives "/a.b/track-TT.txt".
  const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (dotInName ? trackingPath.substr(0, dot) : trackingPath) + "-TT.txt";
}

}  // namespace Velkaron
