// The hybrid simulation's RF before compression: the transmitted pulse along each line, RF noise
// and time-gain compensation.

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/Log.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

namespace Velkaron::US {

using namespace HybridSimulation;

namespace {

/// The generator of one frame's RF noise: seeded from the clock, anew at every frame, or with
/// a seed from the seed and the frame's index in its sweep, so that a frame's noise does not
/// depend on which frames are simulated with it.
std::mt19937 rfNoiseGenerator(std::optional<uint64_t> seed, int frame) {
  if (!seed) {
    std::seed_seq clock{static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937(clock);
  }
  std::seed_seq seeded{static_cast<uint32_t>(*seed), static_cast<uint32_t>(*seed >> 32), static_cast<uint32_t>(frame)};
  return std::mt19937(seeded);
}

}  // namespace

std::vector<float> UltrasoundSimulationHybrid::pulseTaps() const {
  // The pulse in samples of echo time: a cosine of the wavelength at the reference speed of
  // sound under a Gaussian of 3 wavePerPulse wavelengths / SxFactor, cut at three widths.
  const double sample = depth / axialSamplePoints;
  const double wavelength = soundSpeed / signalFreq / 1000.0 / sample;
  const double sigma = 3 * wavePerPulse * wavelength / SxFactor;
  const int reach = std::isfinite(sigma) ? static_cast<int>(std::min(std::ceil(3 * std::abs(sigma)),
                                                                     static_cast<double>(kLongestPulseReach)))
                                         : kLongestPulseReach;
  std::vector<float> taps(static_cast<size_t>(2 * reach + 1));
  for (int m = -reach; m <= reach; ++m)
    taps[static_cast<size_t>(m + reach)] =
        static_cast<float>(std::cos(2 * M_PI * m / wavelength) * std::exp(-m * m / (2 * sigma * sigma)));
  return taps;
}

void UltrasoundSimulationHybrid::convolvePulse(float* frame) const {
  const int L = linesCount, S = axialSamplePoints;
  const std::vector<float> taps = pulseTaps();
  const int reach = static_cast<int>(taps.size() / 2);
#pragma omp parallel for
  for (int j = 0; j < L; ++j) {
    std::vector<float> line(static_cast<size_t>(S));
    for (int k = 0; k < S; ++k)
      line[static_cast<size_t>(k)] = frame[static_cast<size_t>(k) * L + j];
    for (int k = 0; k < S; ++k) {
      float sum = 0.0f;
      const int first = std::max(-reach, k - S + 1), last = std::min(reach, k);
      for (int m = first; m <= last; ++m)
        sum += taps[static_cast<size_t>(m + reach)] * line[static_cast<size_t>(k - m)];
      frame[static_cast<size_t>(k) * L + j] = sum;
    }
  }
}

void UltrasoundSimulationHybrid::TGC(float* frame) {
  Timer clock;
  const int L = linesCount, S = axialSamplePoints;
  const double b = std::exp(signalFreq * (TGCScaleFactor * (-2) * TGCAlpha) * (depth / S / 10));
  const float bf = static_cast<float>(b);
  const float g = 1.0f / (bf * bf);
  std::mt19937 random = rfNoiseGenerator(randomSeed(), m_noiseFrame);
  const float noise = static_cast<float>(RFNoise);
  float rowGain = 1.0f;
  for (int k = 1; k < S; ++k) {
    rowGain *= g;
    for (int j = 0; j < L; ++j) {
      const float u = static_cast<float>(random() / 4294967296.0);
      float& v = frame[static_cast<size_t>(k) * L + j];
      v = rowGain * (v + (-noise + 2 * noise * u));
    }
  }
  Log::log(Log::Debug, "", "TGC : " + lap(clock) + " ms.");
}

}  // namespace Velkaron::US
