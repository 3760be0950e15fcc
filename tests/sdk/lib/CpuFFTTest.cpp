/*
 * Checks the forward transform against values that can be worked out independently: a directly
 * summed DFT, a constant, a cosine and a weighted signal. The signal is padded with zeros to a
 * length whose prime factors are at most 7, and the bins are divided by that padded length. The
 * expected amplitudes therefore do not grow with the number of samples. Edge cases cover lengths
 * below one, an empty signal and weights of the wrong count.
 */
#include "sdk/lib/CpuFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Velkaron {
namespace {

TEST(CpuFFT, NextValidSizeIsTheNextProductOfTwoThreeFiveAndSeven) {
  // Lengths below 1 give 1, and a length that already qualifies is kept. Otherwise the next
  // product is taken: 121 = 11 * 11 goes to 125 = 5 * 5 * 5, and 1000003 goes to 1000188 = 2^2 *
  // 3^6 * 7^3.
  const std::pair<int, int> cases[] = {{-4, 1},   {0, 1},     {1, 1},           {2, 2},          {11, 12},
                                       {13, 14},  {17, 18},   {97, 98},         {121, 125},      {1000, 1000},
                                       {8191, 8192}, {524288, 524288}, {1000003, 1000188}};
  for (const auto& [length, size] : cases)
    EXPECT_EQ(CpuFFT::nextValidSize(length), size) << length;
}

/// The plain DFT of the signal zero-padded to `size`, divided by `size`.
std::vector<std::complex<double>> referenceSpectrum(const std::vector<double>& signal, int size) {
  std::vector<std::complex<double>> spectrum(static_cast<size_t>(size));
  for (int k = 0; k < size; ++k)
    for (size_t i = 0; i < signal.size(); ++i)
      spectrum[static_cast<size_t>(k)] +=
        signal[i] * std::polar(1.0, -2.0 * std::numbers::pi * k * static_cast<double>(i) / size) / double(size);
  return spectrum;
}

// 11 samples are padded to 12: every bin, the mirrored upper half included, matches the plain
// transform of the padded signal.
TEST(CpuFFT, SpectrumOfAPaddedSignalMatchesThePlainTransform) {
  const std::vector<double> signal = {3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5};
  std::vector<std::complex<double>> spectrum;
  // The return value is one over the padded length 12, not over the 11 samples.
  EXPECT_DOUBLE_EQ(CpuFFT::toFrequencyDomain(signal, spectrum), 1.0 / 12);
  const auto expected = referenceSpectrum(signal, 12);
  ASSERT_EQ(spectrum.size(), 12u);
  for (size_t k = 0; k < 12; ++k)
    EXPECT_LT(std::abs(spectrum[k] - expected[k]), 1e-12) << k;
}

TEST(CpuFFT, ConstantsAndCosinesLandInTheirBins) {
  std::vector<std::complex<double>> spectrum;
  CpuFFT::toFrequencyDomain(std::vector<double>(16, 2.5), spectrum);
  // Sixteen samples of 2.5 sum to 40, and 40 / 16 is 2.5 again in bin 0.
  EXPECT_NEAR(spectrum[0].real(), 2.5, 1e-12);
  EXPECT_NEAR(std::abs(spectrum[5]), 0.0, 1e-12);

  std::vector<double> cosine(64);
  for (size_t i = 0; i < cosine.size(); ++i)
    cosine[i] = std::cos(2.0 * std::numbers::pi * 5.0 * static_cast<double>(i) / 64.0);
  CpuFFT::toFrequencyDomain(cosine, spectrum);
  // A real cosine splits evenly between its bin and the mirrored one, 64 - 5 = 59, with half the
  // amplitude in each.
  EXPECT_NEAR(spectrum[5].real(), 0.5, 1e-12);
  EXPECT_NEAR(spectrum[59].real(), 0.5, 1e-12);
  EXPECT_NEAR(std::abs(spectrum[6]), 0.0, 1e-12);
}

TEST(CpuFFT, WeightsMultiplyTheSamplesAndMustFitTheSignal) {
  std::vector<std::complex<double>> spectrum;
  const std::vector<double> weights = {1, 0, 1, 0};
  CpuFFT::toFrequencyDomain({4, 4, 4, 4}, spectrum, &weights);
  // The weighted samples are 4, 0, 4, 0. Bin 0 is 8 / 4 = 2, and bin 2, whose factors alternate in
  // sign, meets only zeros at the negative ones and is 2 as well.
  EXPECT_NEAR(spectrum[0].real(), 2.0, 1e-12);
  EXPECT_NEAR(spectrum[2].real(), 2.0, 1e-12);
  const std::vector<double> tooFew = {1, 1};
  EXPECT_THROW(CpuFFT::toFrequencyDomain({1, 2, 3}, spectrum, &tooFew), std::invalid_argument);
  // An empty signal returns 0 and must leave no bins behind from an earlier call.
  EXPECT_EQ(CpuFFT::toFrequencyDomain({}, spectrum), 0.0);
  EXPECT_TRUE(spectrum.empty());
}

}  // namespace
}  // namespace Velkaron
