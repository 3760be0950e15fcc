#pragma once

#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"

#include <chrono>
#include <string>
#include <vector>

namespace Velkaron {

/// Vital signs recorded with an image set (id "VitalsDataComponent"): time series of values,
/// each of one kind, several series of a kind allowed (ECG leads, for example). Times are
/// points on the system clock in microseconds, as recording devices stamp their samples.
///
/// Stored as one sub-block "TimeSeries" per series, in order, with its "kind" and the
/// parallel lists "times" (microseconds since the clock's epoch) and "values".
class VELKARON_LIB_EXPORT VitalsDataComponent : public DataComponent {
public:
  /// What a series holds; the values are stored in files.
  enum Kind : int {
    Ecg = 0,          ///< ECG samples
    Respiration = 1,  ///< breathing signal
    HeartRate = 2,    ///< heart rate as the device reports it
  };
  using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

  struct Sample {
    Time time;
    double value = 0.0;
    bool operator==(const Sample& other) const { return time == other.time && value == other.value; }
  };
  struct TimeSeries {
    Kind kind = Ecg;
    std::vector<Sample> samples;
    bool operator==(const TimeSeries& other) const { return kind == other.kind && samples == other.samples; }
  };

  VitalsDataComponent() = default;

  std::string id() const override { return "VitalsDataComponent"; }
  std::unique_ptr<DataComponent> clone() const override;

  /// Adds an empty series of the kind; returns its index among the series of that kind.
  int addTimeSeries(Kind kind);
  /// Appends a sample to the `index`-th series of the kind. Throws std::out_of_range when
  /// there is no such series.
  void add(Time time, double value, Kind kind, int index);

  /// Every series, in the order they were added.
  const std::vector<TimeSeries>& timeSeries() const { return m_series; }
  /// The `index`-th series of the kind, or null.
  const TimeSeries* timeSeries(Kind kind, int index) const;

  /// Replaces the series by those of the block; a sub-block whose lists differ in length is
  /// skipped.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

private:
  TimeSeries* findSeries(Kind kind, int index);

  std::vector<TimeSeries> m_series;
};

}  // namespace Velkaron
