#pragma once

// What the files of UltrasoundSimulationHybrid share: limits, the log category and small
// helpers. Included by those files only.

#include "sdk/core/Timer.h"
#include "sdk/gl/ContextManager.h"

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace Velkaron::US::HybridSimulation {

constexpr const char* kCategory = "UltrasoundSimulationHybrid";
// The user's table of label values to media, directly inside a configuration's outer block.
constexpr const char* kLabelMediaBlock = "LabelMedia";
constexpr const char* kFailedPrefix = "Ultrasound Simulation: Sweep simulation failed! ";
// Envelope work buffers hold scan lines of up to this many samples; longer lines grow them.
constexpr size_t kEnvelopeBufferSize = 8001;
// Largest frame buffer (lines x samples) the pipeline accepts: 64 M values (256 MB).
constexpr long long kLargestFrame = 1LL << 26;
// Largest RF buffer of a sweep (lines x samples x frames, held at once for the sweep-wide
// normalisation): 256 M values (1 GB).
constexpr long long kLargestSweep = 1LL << 28;
// Longest Hilbert filter: ten times what the panel offers; its taps are allocated per run.
constexpr int kLargestHilbertLength = 10000;
// Half size of the Gaussian that smooths the label map for the boundaries between media
// (standard deviation half of it, in voxels).
constexpr int kBoundarySmoothing = 3;
// Longest half pulse along a line, in samples (the pulse of a tiny SxFactor).
constexpr int kLongestPulseReach = 4000;
// Limits of the noise volume setting: below 16 voxels the speckle repeats within a few
// millimetres; 512^3 floats are already 512 MB per volume.
constexpr int kSmallestNoiseVolume = 16;
constexpr int kLargestNoiseVolume = 512;

inline bool ensureContext() { return GL::ContextManager::get().ensureCurrentContext(kCategory, "The simulation"); }

/// The milliseconds since the timer's start as text ("12.3"), restarting it: the laps of
/// the debug log.
inline std::string lap(Timer& timer) {
  std::string text = fmt::format("{:.1f}", timer.elapsedMilliseconds());
  timer.reset();
  return text;
}

}  // namespace Velkaron::US::HybridSimulation
