/*
 * Computes the scaled spectrum of a real signal with FFTW. The signal is weighted if asked, padded
 * with zeros to a size made of small primes and transformed; the missing upper half is then filled
 * in by symmetry. Planning and plan destruction share one process-wide lock, while the transform
 * itself runs outside it.
 */
#include "sdk/lib/CpuFFT.h"

#include "sdk/core/ModuleLoader.h"

#include <fftw3.h>

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace Velkaron {

// FFTW is opened on the first transform, not at the start of every process that links the SDK.
#define FFTW(name) VELKARON_LIBRARY_FUNCTION("libfftw3.so.3", name)

namespace {

// FFTW's planner functions share global state and must not run at the same time, unlike
// fftw_execute.
std::mutex& fftwPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Divides out 2, 3, 5 and 7: 98 ends at 1 and is accepted, 11 stays 11 and is not. `size` must be
// positive, as 0 would be divided forever.
bool hasOnlySmallPrimeFactors(long long size) {
  for (const int prime : {2, 3, 5, 7})
    while (size % prime == 0)
      size /= prime;
  return size == 1;
}

struct FftwBufferDeleter {
  void operator()(void* buffer) const { FFTW(fftw_free)(buffer); }
};

}  // namespace

int CpuFFT::nextValidSize(int length) {
  if (length < 2)
    return 1;
  // The long long counter can step past INT_MAX and end the loop, where an int would overflow.
  for (long long size = length; size <= INT_MAX; ++size)
    if (hasOnlySmallPrimeFactors(size))
      return static_cast<int>(size);
  throw std::length_error(fmt::format("no transform size of at least {} fits an int", length));
}

double CpuFFT::toFrequencyDomain(const std::vector<double>& signal, std::vector<std::complex<double>>& spectrum,
                                 const std::vector<double>* weights) {
  spectrum.clear();
  if (signal.empty())
    return 0.0;
  if (weights && weights->size() != signal.size())
    throw std::invalid_argument(
      fmt::format("the window holds {} weights for a signal of {} samples", weights->size(), signal.size()));
  if (signal.size() > static_cast<size_t>(INT_MAX))
    throw std::length_error(fmt::format("a signal of {} samples is too long to transform", signal.size()));

  const int size = nextValidSize(static_cast<int>(signal.size()));
  const int halfBins = size / 2 + 1;
  // Allocated by FFTW for its alignment and therefore released with fftw_free through the deleter.
  std::unique_ptr<double, FftwBufferDeleter> input(FFTW(fftw_alloc_real)(size));
  std::unique_ptr<fftw_complex, FftwBufferDeleter> output(FFTW(fftw_alloc_complex)(halfBins));
  if (!input || !output)
    throw std::bad_alloc();

  fftw_plan plan = nullptr;
  {
    const std::lock_guard lock(fftwPlannerMutex());
    // FFTW_ESTIMATE picks a plan without running trial transforms, so planning is quick.
    plan = FFTW(fftw_plan_dft_r2c_1d)(size, input.get(), output.get(), FFTW_ESTIMATE);
  }
  if (!plan)
    throw std::runtime_error(fmt::format("no transform plan for {} samples", size));
  double* samples = input.get();
  for (size_t i = 0; i < signal.size(); ++i)
    samples[i] = weights ? signal[i] * (*weights)[i] : signal[i];
  // The buffer comes uninitialised, so the padding must be written: 11 samples are transformed at
  // size 12 with one zero.
  for (int i = static_cast<int>(signal.size()); i < size; ++i)
    samples[i] = 0.0;
  FFTW(fftw_execute)(plan);
  {
    const std::lock_guard lock(fftwPlannerMutex());
    FFTW(fftw_destroy_plan)(plan);
  }

  // The half-complex output holds bins 0 .. N/2; the others are their conjugates.
  const double normalisation = 1.0 / size;
  // Resized only after the plan is destroyed, so a failed allocation here cannot leak it.
  spectrum.resize(static_cast<size_t>(size));
  const fftw_complex* bins = output.get();
  for (int k = 0; k < halfBins; ++k)
    spectrum[k] = std::complex<double>(bins[k][0], bins[k][1]) * normalisation;
  // For size 12, bins 0 to 6 were computed and bin 7 is the conjugate of bin 5.
  for (int k = halfBins; k < size; ++k)
    spectrum[k] = std::conj(spectrum[size - k]);
  // The factor follows the padded size, so 11 samples return 1/12; dividing a bin by it restores
  // FFTW's unscaled value.
  return normalisation;
}

}  // namespace Velkaron
