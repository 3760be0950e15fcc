// The hybrid simulation's power compression, envelope detection (Hilbert FIR filter) and reject.

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/Log.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

using namespace HybridSimulation;


void UltrasoundSimulationHybrid::compressAndDetect(float* frame) {
  Timer clock;
  const int L = linesCount, S = axialSamplePoints;
  // The filter leaves half its length at both ends of a line at 0: the line is mirrored over
  // its ends by that much first, so that the first and last rows of a frame keep their echoes
  // instead of turning black. A filter longer than that mirror can serve is not applied.
  bool detect = envelope;
  if (const std::string problem = hilbertLengthProblem(); detect && !problem.empty()) {
    Log::error(kCategory, problem);
    detect = false;
  }
  const int taps = std::max(hilbertLength.value(), 0);
  const int half = detect ? taps / 2 : 0;
  std::vector<double> line(static_cast<size_t>(S)), padded(static_cast<size_t>(S + 2 * half));
  for (int j = 0; j < L; ++j) {
    for (int k = 0; k < S; ++k) {
      // |v|^e1 with the sign of v; 0 stays 0 (|0|^(e1 - 1) is infinite for e1 < 1).
      const double v = frame[static_cast<size_t>(k) * L + j];
      line[static_cast<size_t>(k)] = v == 0 ? 0.0 : std::copysign(std::pow(std::abs(v), scaleExponent1), v);
    }
    if (detect) {
      for (int k = 0; k < S + 2 * half; ++k) {
        const int source = std::abs(k - half) >= S ? 2 * (S - 1) - (k - half) : std::abs(k - half);
        padded[static_cast<size_t>(k)] = line[static_cast<size_t>(source)];
      }
      envelopeDetectionConv(padded.data(), static_cast<unsigned>(S + 2 * half), static_cast<unsigned>(taps));
      std::copy_n(padded.begin() + half, S, line.begin());
    }
    for (int k = 0; k < S; ++k) {
      const double r = line[static_cast<size_t>(k)];
      frame[static_cast<size_t>(k) * L + j] = r > rejectThreshold ? static_cast<float>(r) : 0.0f;
    }
  }
  Log::log(Log::Debug, "", "Envelope detection : " + lap(clock) + " ms.");
}

void UltrasoundSimulationHybrid::envelopeDetectionConv(double* p, unsigned n, unsigned a) {
  const int l = static_cast<int>(a / 2);
  // Sized for the longest line and the longest filter seen so far (the filter of a grown
  // Hilbert length, lines beyond 8000 samples), so no step writes past a buffer.
  const size_t needed = std::max<size_t>(kEnvelopeBufferSize, static_cast<size_t>(n) + 2);
  if (m_hilbertInput.size() < needed) {
    m_hilbertInput.resize(needed, 0.0);
    m_hilbertOutput.resize(needed, 0.0);
    m_envelope.resize(needed, 0.0);
  }
  double* x = m_hilbertInput.data();
  double* y = m_hilbertOutput.data();
  double* e = m_envelope.data();
  for (unsigned k = 1; k <= n; ++k) {
    x[k] = p[k - 1];
    y[k] = 0;
    e[k] = 0;
  }
  // Before the filter is sized: a filter longer than the line is never used, however long.
  if (n < a) {
    Log::error("", "Hilbert transform: Insufficient data. Length of filter is larger than the number of points.");
    return;
  }
  if (m_hilbertFilter.size() < a + 1)
    m_hilbertFilter.resize(a + 1, 0.0);
  double* h = m_hilbertFilter.data();
  for (int k = 1; k <= static_cast<int>(a); ++k)
    h[k] = 1.0 / (M_PI * (k - l - 0.5));
  convolve(x, y, h, static_cast<int>(n), static_cast<int>(a));
  for (int i = l + 1; i <= static_cast<int>(n) - l; ++i)
    e[i] = std::sqrt(x[i] * x[i] + y[i] * y[i]);
  for (unsigned k = 1; k <= n; ++k)
    p[k - 1] = e[k];
}

void UltrasoundSimulationHybrid::convolve(const double* x, double* y, const double* h, int n, int m) {
  if (m == 0) {
    for (int i = 1; i <= n + 1; ++i)
      y[i] = 0;
    return;
  }
  for (int i = 1; i <= n - m + 1; ++i) {
    double sum = 0;
    for (int t = 1; t <= m; ++t)
      sum += x[i - 1 + t] * h[m + 1 - t];
    y[i] = sum;
  }
  if (n != m) {
    for (int i = 1; i <= n - m; ++i)
      y[i] = (y[i] + y[i + 1]) / 2;
    for (int i = n - m; i >= 1; --i)
      y[i + m / 2] = y[i];
  }
  if (m > 1) {
    for (int i = 1; i <= m / 2 && i <= n; ++i)
      y[i] = 0;
    for (int i = std::max(n - m / 2 + 1, 1); i <= n; ++i)
      y[i] = 0;
  }
}

}  // namespace Velkaron::US
