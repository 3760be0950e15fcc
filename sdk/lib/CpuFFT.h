#pragma once

#include "sdk/lib/LibExport.h"

#include <complex>
#include <vector>

namespace Velkaron {

/// Discrete Fourier transforms of real signals on the CPU (FFTW underneath).
///
/// Sizes: a signal is zero-padded to nextValidSize(its length), a product of the small primes
/// 2, 3, 5 and 7, for which the transform is fast. The spectrum is normalised by 1 / N for the
/// padded length N, so a constant signal of value v gives v in bin 0 whatever its length.
/// Thread-safe: plans are made under a lock (FFTW's planner is not reentrant), transforms run
/// in parallel.
class VELKARON_LIB_EXPORT CpuFFT {
public:
  /// The smallest size of at least `length` whose prime factors are all 2, 3, 5 or 7; 1 for a
  /// length below 2. Throws std::length_error when no such size fits an int.
  static int nextValidSize(int length);

  /// The forward transform of `signal`, zero-padded to N = nextValidSize(signal.size()): all N
  /// bins (bin k at frequency k / N; the spectrum of a real signal is conjugate-symmetric),
  /// each divided by N. `weights`, when given, multiply the samples first (a window; it must
  /// have the signal's length, else std::invalid_argument). Returns the normalisation 1 / N
  /// that was applied (0 for an empty signal, which gives an empty spectrum).
  static double toFrequencyDomain(const std::vector<double>& signal, std::vector<std::complex<double>>& spectrum,
                                  const std::vector<double>* weights = nullptr);
};

}  // namespace Velkaron
