/*
 * Keeps vital-sign samples in memory as a list of series and converts that list to and from
 * Properties blocks. A series is addressed by its kind and its position among the series of that
 * kind, so one must be added before samples can go into it. Reading and writing share the block
 * name and parameter names, and list order carries the indices through storage.
 */
#include "sdk/lib/VitalsDataComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron {

namespace {

// The SDK's own component is known to every file reader without a plug-in registering it.
const bool vitalsComponentRegistered =
  DataComponentFactory::instance().registerComponent<VitalsDataComponent>("VitalsDataComponent");

constexpr const char* kTimeSeriesBlock = "TimeSeries";

}  // namespace

std::unique_ptr<DataComponent> VitalsDataComponent::clone() const {
  (void)vitalsComponentRegistered;
  return std::make_unique<VitalsDataComponent>(*this);
}

int VitalsDataComponent::addTimeSeries(Kind kind) {
  int index = 0;
  for (const TimeSeries& series : m_series)
    if (series.kind == kind)
      ++index;
  // May reallocate m_series, so pointers obtained earlier from timeSeries() can dangle.
  m_series.push_back({kind, {}});
  return index;
}

void VitalsDataComponent::add(Time time, double value, Kind kind, int index) {
  TimeSeries* series = findSeries(kind, index);
  if (!series)
    throw std::out_of_range(fmt::format("no time series {} of vital-sign kind {}", index, static_cast<int>(kind)));
  series->samples.push_back({time, value});
}

const VitalsDataComponent::TimeSeries* VitalsDataComponent::timeSeries(Kind kind, int index) const {
  return const_cast<VitalsDataComponent*>(this)->findSeries(kind, index);
}

VitalsDataComponent::TimeSeries* VitalsDataComponent::findSeries(Kind kind, int index) {
  // The index counts down only on series of the requested kind, since && skips the decrement
  // otherwise. With kinds Ecg, HeartRate, Ecg, asking for Ecg 1 passes the first, ignores
  // HeartRate and returns the third.
  for (TimeSeries& series : m_series)
    if (series.kind == kind && index-- == 0)
      return &series;
  return nullptr;
}

void VitalsDataComponent::configure(const Properties* p) {
  if (!p)
    return;
  m_series.clear();
  for (const Properties* block : p->subPropertiesAll(kTimeSeriesBlock)) {
    int kind = Ecg;
    std::vector<long long> times;
    std::vector<double> values;
    // Skipping a block lowers the index of later series of its kind.
    if (!block->getParam("kind", kind) || !block->getParam("times", times) || !block->getParam("values", values) ||
        times.size() != values.size())
      continue;
    TimeSeries series{static_cast<Kind>(kind), {}};
    for (size_t i = 0; i < times.size(); ++i)
      series.samples.push_back({Time(std::chrono::microseconds(times[i])), values[i]});
    m_series.push_back(std::move(series));
  }
}

void VitalsDataComponent::configuration(Properties* p) const {
  if (!p)
    return;
  for (const TimeSeries& series : m_series) {
    Properties* block = p->addSubProperties(kTimeSeriesBlock);
    std::vector<long long> times;
    std::vector<double> values;
    for (const Sample& sample : series.samples) {
      // The count is in microseconds because Time has that resolution; configure rebuilds it in
      // the same unit.
      times.push_back(sample.time.time_since_epoch().count());
      values.push_back(sample.value);
    }
    block->setParam("kind", static_cast<int>(series.kind));
    block->setParam("times", times);
    block->setParam("values", values);
  }
}

}  // namespace Velkaron
