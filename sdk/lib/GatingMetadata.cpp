/*
 * Keeps recorded phases and their offset apart: setRecordedPhases() wraps the phases on entry, and
 * phase() adds the offset and wraps again on each read. referenceIndex() builds on phase(), so a
 * changed offset takes effect at once without touching the stored values.
 */
#include "sdk/lib/GatingMetadata.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

// The SDK's own component is known to every file reader without a plug-in registering it.
const bool gatingMetadataRegistered =
    DataComponentFactory::instance().registerComponent<GatingMetadata>("GatingMetadata");

// Into [0, 1); a non-finite value stays as it is and never matches a phase interval.
double wrappedPhase(double phase) {
  if (!std::isfinite(phase))
    return phase;
  // Negative phases wrap upwards: -0.25 - (-1) = 0.75.
  const double wrapped = phase - std::floor(phase);
  return wrapped >= 1.0 ? 0.0 : wrapped;  // -1e-18 wraps to 1.0 in floating point
}

}  // namespace

GatingMetadata::GatingMetadata(std::vector<double> phases, double offset) : m_offset(offset) {
  (void)gatingMetadataRegistered;
  setRecordedPhases(std::move(phases));
}

std::unique_ptr<DataComponent> GatingMetadata::clone() const { return std::make_unique<GatingMetadata>(*this); }

bool GatingMetadata::hasPhase(int frameCount) const {
  return frameCount > 0 && static_cast<size_t>(frameCount) == m_phases.size();
}

double GatingMetadata::phase(int frame) const {
  if (frame < 0 || static_cast<size_t>(frame) >= m_phases.size())
    throw std::out_of_range("GatingMetadata::phase: no phase for frame " + std::to_string(frame));
  // The sum can leave the range again: 0.9 + 0.3 = 1.2 becomes 0.2.
  return wrappedPhase(m_phases[static_cast<size_t>(frame)] + m_offset);
}

int GatingMetadata::referenceIndex(int frame, int volumeCount) const {
  if (volumeCount <= 0 || frame < 0 || static_cast<size_t>(frame) >= m_phases.size())
    return -1;
  const double p = phase(frame);
  // Tested before the cast below, since converting NaN or infinity to int is undefined.
  if (!std::isfinite(p))
    return -1;
  const int index = static_cast<int>(std::floor(p * volumeCount));
  // Phase 0.5 of 4 volumes gives index 2. The cap covers a phase just below 1 whose product rounds
  // up to volumeCount.
  return std::min(index, volumeCount - 1);
}

void GatingMetadata::setRecordedPhases(std::vector<double> phases) {
  for (double& p : phases)
    p = wrappedPhase(p);
  m_phases = std::move(phases);
}

void GatingMetadata::configure(const Properties* p) {
  if (!p)
    return;
  // Read into a copy so that loaded phases pass through the wrapping setter.
  std::vector<double> phases = m_phases;
  if (p->getParam("phases", phases))
    setRecordedPhases(std::move(phases));
  p->getParam("offset", m_offset);
}

void GatingMetadata::configuration(Properties* p) const {
  if (!p)
    return;
  // Saved without the offset, which has its own key; otherwise loading would apply it twice.
  p->setParam("phases", m_phases);
  p->setParam("offset", m_offset);
}

}  // namespace Velkaron
