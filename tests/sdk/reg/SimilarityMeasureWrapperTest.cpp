/*
 * Compares pairs of small synthetic images whose similarity is known beforehand, and checks the
 * value, the number of pixels counted and whether the value is defined at all. A measure is set up
 * with two images and a mode, and compute() then works on the current settings, so a test can swap
 * an image or the mode and compute again. Images are handed over as raw pointers; the locals of
 * each test keep them alive while the measure uses them. The sign convention is shared by the
 * modes: larger means more similar, which is why differences come out negative.
 */
#include "sdk/reg/SimilarityMeasureWrapper.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

using namespace Velkaron;

namespace {

// Even, so that a split at kSize / 2 gives two halves of 12 columns, 288 pixels each.
constexpr int kSize = 24;

// Calls `value` once per pixel with its column and row, and stores the results row by row.
std::unique_ptr<SharedImage> image(const std::function<float(int, int)>& value) {
  auto typed = std::make_unique<TypedImage<float>>(kSize, kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      typed->pointer()[y * kSize + x] = value(x, y);
  return std::make_unique<SharedImage>(std::move(typed));
}

// Values stay between 0 and 100 (50 plus or minus 30 and 20). The frequencies differ in x and y,
// so swapping the two arguments gives another picture and not the same one again.
float texture(int x, int y) { return static_cast<float>(50 + 30 * std::sin(0.7 * x) + 20 * std::cos(0.45 * y + x * 0.1)); }

/// Lets in the left half of the image only.
std::shared_ptr<ExplicitMask> leftHalf() {
  auto mask = std::make_unique<TypedImage<uint8_t>>(kSize, kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      mask->pointer()[y * kSize + x] = x < kSize / 2 ? 1 : 0;
  return std::make_shared<ExplicitMask>(std::move(mask));
}

TEST(SimilarityMeasureWrapperTest, LargerIsMoreSimilarInEveryMode) {
  auto reference = image(texture);
  auto same = image(texture);
  // The remainder runs from 0 to 4, so the disturbance is one of -6, -3, 0, 3 and 6: at (2, 0), 14
  // % 5 = 4 gives +6. It varies from pixel to pixel, which no gain or offset could explain, so the
  // correlation modes drop as well.
  auto close = image([](int x, int y) { return texture(x, y) + 3.0f * static_cast<float>((x * 7 + y * 3) % 5 - 2); });
  auto unrelated = image([](int x, int y) { return texture(y + 5, x); });
  for (int mode : {0, 1, 2, 3}) {
    SimilarityMeasureWrapper measure(reference.get(), same.get(), mode);
    const auto identical = measure.compute();
    measure.setSecondImage(close.get());
    const auto near = measure.compute();
    measure.setSecondImage(unrelated.get());
    const auto far = measure.compute();
    EXPECT_GT(identical.value, near.value) << "mode " << mode;
    EXPECT_GT(near.value, far.value) << "mode " << mode;
    EXPECT_EQ(identical.pixels, kSize * kSize);
  }
  SimilarityMeasureWrapper ncc(reference.get(), same.get(), SimilarityMeasureWrapper::NCC);
  EXPECT_NEAR(ncc.compute().value, 1.0, 1e-12);
  auto affine = image([](int x, int y) { return 2.0f * texture(x, y) + 7.0f; });
  ncc.setSecondImage(affine.get());
  EXPECT_NEAR(ncc.compute().value, 1.0, 1e-9) << "NCC ignores gain and offset";
}

TEST(SimilarityMeasureWrapperTest, SadAndSsdAreNegatedMeans) {
  auto zeros = image([](int, int) { return 0.0f; });
  // The signs alternate by column, so the plain mean difference is 0. Only a mean of absolute
  // values gives 2, and only a mean of squares gives 4.
  auto twos = image([](int x, int) { return x % 2 == 0 ? 2.0f : -2.0f; });
  SimilarityMeasureWrapper measure(zeros.get(), twos.get(), SimilarityMeasureWrapper::SAD);
  EXPECT_DOUBLE_EQ(measure.compute().value, -2.0);
  measure.setMode(SimilarityMeasureWrapper::SSD);
  EXPECT_DOUBLE_EQ(measure.compute().value, -4.0);
}

TEST(SimilarityMeasureWrapperTest, MasksAndNonFiniteValuesLimitThePixelsThatCount) {
  auto a = image(texture);
  // Right half differs wildly, and one pixel of the left half is NaN.
  auto b = image([](int x, int y) {
    // The NaN lies in the half that the mask lets in, so it costs one pixel with and without the
    // mask: 576 - 1 = 575 and 288 - 1 = 287.
    if (x == 2 && y == 3)
      return std::numeric_limits<float>::quiet_NaN();
    // The right half falls where the texture rises and lies between 500 and 1000, which spoils the
    // correlation unless the mask shuts it out.
    return x < kSize / 2 ? texture(x, y) : 1000.0f - 5.0f * texture(x, y);
  });
  a->setMask(leftHalf());
  SimilarityMeasureWrapper measure(a.get(), b.get(), SimilarityMeasureWrapper::NCC);
  // The first image already carries its mask here, but a mask has no effect until enableMasks()
  // turns it on.
  const auto unmasked = measure.compute();
  EXPECT_EQ(unmasked.pixels, kSize * kSize - 1) << "a NaN never counts";
  EXPECT_LT(unmasked.value, 0.9);
  measure.enableMasks(true, false);
  const auto masked = measure.compute();
  EXPECT_EQ(masked.pixels, kSize * kSize / 2 - 1);
  EXPECT_NEAR(masked.value, 1.0, 1e-9);
  measure.enableMasks(false, true);
  EXPECT_EQ(measure.compute().pixels, kSize * kSize - 1) << "the second image has no mask";

  auto nothing = image([](int, int) { return std::numeric_limits<float>::quiet_NaN(); });
  measure.setSecondImage(nothing.get());
  const auto none = measure.compute();
  EXPECT_EQ(none.pixels, 0);
  EXPECT_EQ(none.value, 0.0);
}

// A value of 0 is also a possible correlation, so callers must read `defined` to tell a measured 0
// from a missing one. A correlation needs variation in both images, which a constant one lacks; a
// difference only needs one pixel that counts.
TEST(SimilarityMeasureWrapperTest, TellsWhereZeroOnlyStandsInForAValue) {
  auto textured = image(texture);
  auto flat = image([](int, int) { return 42.0f; });
  auto nothing = image([](int, int) { return std::numeric_limits<float>::quiet_NaN(); });
  struct Case {
    const char* name;
    SharedImage* second;
    int mode;
    bool defined;
  };
  const Case cases[] = {
      {"NCC of two textures", textured.get(), SimilarityMeasureWrapper::NCC, true},
      {"NCC against a constant image", flat.get(), SimilarityMeasureWrapper::NCC, false},
      {"LNCC against a constant image: no patch counts", flat.get(), SimilarityMeasureWrapper::LNCC, false},
      {"SAD against a constant image", flat.get(), SimilarityMeasureWrapper::SAD, true},
      {"SSD without a pixel", nothing.get(), SimilarityMeasureWrapper::SSD, false},
  };
  for (const Case& c : cases) {
    SimilarityMeasureWrapper measure(textured.get(), c.second, c.mode);
    const auto result = measure.compute();
    EXPECT_EQ(result.defined, c.defined) << c.name;
    if (!c.defined) {
      EXPECT_EQ(result.value, 0.0) << c.name;
    }
  }
}

TEST(SimilarityMeasureWrapperTest, LnccSeesLocalAgreementThatNccMisses) {
  // The same texture under a gain that changes across the image: locally perfectly
  // correlated, globally much less so.
  auto a = image(texture);
  // The jump lies between columns 11 and 12. A patch of 5 reaches two pixels either way, so only
  // those centred on columns 10 to 13 straddle it; the other 20 of 24 columns see a single gain
  // and offset, which correlation ignores.
  auto b = image([](int x, int y) { return x < kSize / 2 ? texture(x, y) : 3.0f * texture(x, y) + 200.0f; });
  SimilarityMeasureWrapper measure(a.get(), b.get(), SimilarityMeasureWrapper::LNCC);
  measure.setPatchSize(5, 1, 0);
  const double local = measure.compute().value;
  measure.setMode(SimilarityMeasureWrapper::NCC);
  const double global = measure.compute().value;
  EXPECT_GT(local, 0.8) << "most patches lie within one half";
  EXPECT_GT(local, global + 0.05);
}

TEST(SimilarityMeasureWrapperTest, LnccClipsItsPatchesAtBothBordersAlike) {
  // One row of nine pixels: the images agree over the three pixels at either end and are
  // opposed in the middle. With patches of 5 centred at the two end pixels only (step 8),
  // each clipped patch covers the three agreeing pixels: correlation 1 at both ends. A patch
  // shifted inwards at one border would take in opposed pixels there.
  const float row[9] = {1, 4, 2, 7, 3, 8, 5, 9, 6};
  auto a = std::make_unique<TypedImage<float>>(9, 1);
  auto b = std::make_unique<TypedImage<float>>(9, 1);
  for (int x = 0; x < 9; ++x) {
    a->pointer()[x] = row[x];
    // Negated at 3, 4 and 5. The clipped patches cover 0 to 2 and 6 to 8 and miss them all, while
    // a full patch pushed inwards at the right border would cover 4 to 8 and take in two.
    b->pointer()[x] = x >= 3 && x <= 5 ? -row[x] : row[x];
  }
  SharedImage first(std::move(a)), second(std::move(b));
  SimilarityMeasureWrapper measure(&first, &second, SimilarityMeasureWrapper::LNCC);
  measure.setPatchSize(5, 8, 0);
  const auto r = measure.compute();
  ASSERT_TRUE(r.defined);
  EXPECT_NEAR(r.value, 1.0, 1e-12);
}

TEST(SimilarityMeasureWrapperTest, RefusesWhatItCannotCompare) {
  auto a = image(texture);
  auto small = std::make_unique<SharedImage>(std::make_unique<TypedImage<float>>(3, 3));
  // A missing second image is accepted at construction and refused only by compute(), since a
  // first image with several channels may carry the pair itself; this one has a single channel.
  SimilarityMeasureWrapper measure(a.get(), nullptr);
  EXPECT_THROW(measure.compute(), std::invalid_argument);
  // Images of another size are resampled (ModesChooseTheirMeasure...); unknown modes are refused.
  measure.setSecondImage(small.get());
  EXPECT_NO_THROW(measure.compute());
  EXPECT_THROW(measure.setMode(8), std::invalid_argument);
  // Null images alone do not throw in the constructor, so the refusal here is due to the mode.
  EXPECT_THROW(SimilarityMeasureWrapper(nullptr, nullptr, -1), std::invalid_argument);
}

TEST(SimilarityMeasureWrapperTest, SettingsRoundTripAndHostileValuesAreBounded) {
  SimilarityMeasureWrapper measure;
  measure.setMode(SimilarityMeasureWrapper::LNCC);
  measure.setPatchSize(7, 2, 10);
  measure.enableMasks(true, false);
  Properties block("SimilarityMeasure");
  measure.configuration(&block);
  SimilarityMeasureWrapper copy;
  // configure() reads back what configuration() wrote. The values set above all have to survive,
  // among them the two mask switches, which differ so that a mix-up would show.
  copy.configure(&block);
  EXPECT_EQ(copy.mode(), 3);
  EXPECT_EQ(copy.patchSize(), 7);
  EXPECT_EQ(copy.patchStep(), 2);
  EXPECT_EQ(copy.patchMinPixels(), 10);
  EXPECT_TRUE(copy.firstMaskEnabled());
  EXPECT_FALSE(copy.secondMaskEnabled());

  // Stored settings may hold anything: an unknown mode leaves the current one in place, while
  // numbers are brought into range, the size down to 65536 and the step up to 1, as a step of -5
  // could not advance across an image.
  Properties hostile;
  hostile.setParam("mode", 99);
  hostile.setParam("patchSize", 2000000000);
  hostile.setParam("patchStep", -5);
  copy.configure(&hostile);
  EXPECT_EQ(copy.mode(), 3) << "an unknown mode is ignored";
  EXPECT_EQ(copy.patchSize(), 65536);
  EXPECT_EQ(copy.patchStep(), 1);
  // The bounded patch is still far wider than the 24 pixels of the image, so compute() has to cope
  // with patches clipped on all sides.
  auto a = image(texture);
  copy.setFirstImage(a.get());
  copy.setSecondImage(a.get());
  EXPECT_NO_THROW(copy.compute());
}

}  // namespace

namespace {

TEST(SimilarityMeasureWrapperTest, HistogramMeasuresRankTheSameImageAboveNoise) {
  const auto reference = image(texture);
  const auto same = image(texture);
  // The remainders keep the indices within the image. The mapping is not one to one, as 7 * 5 - 3
  // * 1 = 32 shares a factor with 24, so some pixels repeat and others drop out.
  const auto scrambled = image([](int x, int y) { return texture((x * 7 + y * 3) % kSize, (y * 5 + x) % kSize); });
  for (int mode : {SimilarityMeasureWrapper::NMI, SimilarityMeasureWrapper::HIST}) {
    SimilarityMeasureWrapper measure(reference.get(), same.get(), mode);
    const auto identical = measure.compute();
    EXPECT_TRUE(identical.defined);
    measure.setSecondImage(scrambled.get());
    const auto other = measure.compute();
    if (mode == SimilarityMeasureWrapper::NMI) {
      // NMI is the sum of both entropies over the joint entropy. For an image paired with itself
      // all three are equal, which gives 2, the upper end of its range.
      EXPECT_NEAR(identical.value, 2.0, 1e-9) << "NMI of an image with itself";
      EXPECT_LT(other.value, identical.value);
    } else {
      // A histogram does not tell where its values lie, so a rearranged image can score close to
      // an identical one; the exact value is checked for the identical pair only.
      EXPECT_NEAR(identical.value, 1.0, 1e-9) << "equal histograms";
    }
  }
}

TEST(SimilarityMeasureWrapperTest, ModesChooseTheirMeasureAndAFirstImageCanCarryThePair) {
  SimilarityMeasureWrapper measure(nullptr, nullptr, SimilarityMeasureWrapper::LC2);
  EXPECT_NE(measure.measure(false), nullptr);
  EXPECT_THROW(measure.setMode(8), std::invalid_argument);
  EXPECT_THROW(measure.setMode(-1), std::invalid_argument);
  // Channel 0 compared with channel 2 when there is no second image.
  auto pair = std::make_unique<TypedImage<float>>(kSize, kSize, 1, 3);
  // Channels are interleaved, so pixel i starts at i * 3. Channel 1 is constant and would leave
  // NCC undefined with value 0; the 1 expected below can therefore only come from channels 0 and
  // 2, where 2 * v + 1 is a gain and an offset.
  for (int i = 0; i < kSize * kSize; ++i) {
    const float v = texture(i % kSize, i / kSize);
    pair->pointer()[i * 3] = v;
    pair->pointer()[i * 3 + 1] = 0;
    pair->pointer()[i * 3 + 2] = 2 * v + 1;
  }
  SharedImage carried(std::move(pair));
  measure.setFirstImage(&carried);
  measure.setMode(SimilarityMeasureWrapper::NCC);
  EXPECT_NEAR(measure.compute().value, 1.0, 1e-9);
  measure.setMode(SimilarityMeasureWrapper::LC2);
  measure.setUseGPU(false);
  EXPECT_NEAR(measure.compute().value, 1.0, 1e-9) << "an exact linear fit of the ultrasound";
  // A second image of another size is brought onto the first's pixels.
  const auto small = image(texture);
  auto big = std::make_unique<TypedImage<float>>(2 * kSize, 2 * kSize);
  for (int y = 0; y < 2 * kSize; ++y)
    for (int x = 0; x < 2 * kSize; ++x)
      big->pointer()[y * 2 * kSize + x] = 3.0f;
  SharedImage constant(std::move(big));
  SimilarityMeasureWrapper ssd(small.get(), &constant, SimilarityMeasureWrapper::SSD);
  // The first image sets the grid: 24 * 24 = 576 pixels count, not the 48 * 48 = 2304 of the
  // second.
  const auto r = ssd.compute();
  EXPECT_EQ(r.pixels, kSize * kSize);
}

TEST(SimilarityMeasureWrapperTest, ThreeDimensionalPatchesReachAcrossSlices) {
  // Two volumes whose slices each correlate only weakly but agree across slices.
  auto a = std::make_unique<TypedImage<float>>(8, 8, 4);
  auto b = std::make_unique<TypedImage<float>>(8, 8, 4);
  // A slice has 64 pixels, so i / 64 is its index. Within a slice, three neighbours in a row pair
  // 0, 1, 2 with 1, 2, 0 in some rotation, a correlation of -0.5. Across slices both volumes rise
  // by 10 at each step, which outweighs that pattern of 0 to 2.
  for (int i = 0; i < 8 * 8 * 4; ++i) {
    const int z = i / 64;
    a->pointer()[i] = static_cast<float>(z * 10 + (i % 3));
    b->pointer()[i] = static_cast<float>(z * 10 + ((i + 1) % 3));
  }
  SharedImage first(std::move(a)), second(std::move(b));
  SimilarityMeasureWrapper measure(&first, &second, SimilarityMeasureWrapper::LNCC);
  // A single number gives patches that stay within a slice; reaching the neighbouring slices takes
  // the depth of 3 set below.
  measure.setPatchSize(3);
  const double planar = measure.compute().value;
  measure.setPatchSize3D(Eigen::Vector3i(3, 3, 3));
  EXPECT_EQ(measure.patchSize3D(), Eigen::Vector3i(3, 3, 3));
  EXPECT_GT(measure.compute().value, planar + 0.3);
}

}  // namespace
