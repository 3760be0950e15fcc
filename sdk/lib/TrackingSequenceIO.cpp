#include "sdk/lib/TrackingSequenceIO.h"

#include "sdk/core/Log.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/Core>

#include <cmath>
#include <fstream>

namespace Velkaron {

namespace {

constexpr const char* kTrackingIoCategory = "TrackingSequenceIO";

/// Reads the numbers of a file one by one; stops for good at the end or at the first token
/// that is not a number, remembering that token.
class NumberReader {
public:
  explicit NumberReader(const std::string& path) : m_in(path) {}
  bool isOpen() const { return m_in.is_open(); }

  std::optional<double> next() {
    if (m_stopped)
      return std::nullopt;
    std::string token;
    if (!(m_in >> token)) {
      m_stopped = true;
      return std::nullopt;
    }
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

}  // namespace

std::optional<double> TrackingSequenceIO::parseNumber(std::string_view token) {
  const std::optional<double> value = Detail::parseDouble(token);
  return value && std::isfinite(*value) ? value : std::nullopt;
}

std::optional<std::vector<double>> TrackingSequenceIO::loadTimes(const std::string& path) {
  NumberReader reader(path);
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
  result.opened = true;
  NumberReader times(timesPath);  // may be missing: then every time is spaced by timeStep

  int timedRecords = 0;
  double time = 0.0;
  for (;;) {
    double values[16];
    int count = 0;
    while (count < 16) {
      auto v = poses.next();
      if (!v)
        break;
      values[count++] = *v;
    }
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
    if (auto t = times.next()) {
      time = *t;
      ++timedRecords;
    } else if (result.records > 0) {
      time += timeStep;
    }
    sequence.add(pose, time, 1.0);
    ++result.records;
  }

  result.timesFromFile = result.records > 0 && timedRecords == result.records;
  if (timedRecords > 0 && timedRecords < result.records)
    Log::logf(Log::Warning, kTrackingIoCategory, "{}: times for only {} of {} tracking records; the others are spaced by {}",
              timesPath, timedRecords, result.records, timeStep);
  return result;
}

std::string TrackingSequenceIO::timesPathFor(const std::string& trackingPath) {
  const size_t slash = trackingPath.find_last_of('/');
  const size_t dot = trackingPath.find_last_of('.');
  const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (dotInName ? trackingPath.substr(0, dot) : trackingPath) + "-TT.txt";
}

}  // namespace Velkaron
