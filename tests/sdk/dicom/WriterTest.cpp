/*
 * Writes image sets with Writer::save, loads them again with Loader and compares pixels, spacing,
 * poses and times; other tests check that a refused set or kind ends in an error. The writer is
 * looked up in IOD_Registry, so a test registers the one it needs before it saves. Refusals can
 * come from the pixel format, from a writer that declines the set, or from Writer::checkKind,
 * which needs only the kind of data. After a refused save no file may exist at the target path.
 */
#include "tests/sdk/dicom/DicomTestData.h"
#include "sdk/core/Pose.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/Writer.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace Velkaron::Dicom {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

/// A tracked set of frames whose every value, spacing, pose and time differs.
template <typename T>
std::unique_ptr<TrackedSharedImageSet> trackedFrames(int frames, int width, int height, int channels = 1) {
  auto set = std::make_unique<TrackedSharedImageSet>();
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<T>>(width, height, 1, channels);
    // The factors keep neighbours in x, y and frame apart, so swapped axes or frames show up. The
    // largest byte used here is 7 * 3 + 3 * 8 + 11 * 6 = 111, which fits 8 bits; the words go up
    // to 9653 and so use both of their bytes. All channels of a pixel get the same value.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c)
          image->at(x, y, 0, c) = static_cast<T>(sizeof(T) == 1 ? 7 * f + 3 * x + 11 * y : 4000 * f + 37 * x + 301 * y);
    // Spacing differs between x and y so that exchanging the two cannot go unnoticed.
    image->setSpacing(Eigen::Vector3d(0.13, 0.27, 0.9), true);
    set->add(std::make_shared<SharedImage>(std::move(image)));
    set->setTimestamp(12.5 + 0.033 * f, f);
    // One pose is added for each image, in the same order, so pose f belongs to frame f.
    tracking->add(Pose::eulerToMat(Eigen::Vector3d(3.0 * f, -20.0 + f, 47.0), Eigen::Vector3d(-120.5 + f, 33.25, 7.0 * f)));
  }
  set->addTracking(std::move(tracking));
  return set;
}

class DicomWriterTest : public Velkaron::Test::DicomTestData::RegistryFolderTest {
protected:
  DicomWriterTest() : RegistryFolderTest("sdk_dicom_writer_") {}
  void registerWriter(const char* sopClass) {
    // The function ignores the set and names the same SOP class for all of them, so a set with
    // unsuitable pixels is still given to this writer. The lambda keeps only the pointer: the text
    // must live as long as the registration.
    ids.push_back(IOD_Registry::registerWriterIOD<EnhancedMultiFrameImageIOD>(
      "Test writer", [sopClass](SharedImageSet&) { return std::string(sopClass); }, true));
  }
  std::string path(const std::string& name) const { return (folder / name).string(); }
};

template <typename T>
void expectSameFrames(const SharedImageSet& written, const SharedImageSet& read) {
  ASSERT_EQ(read.size(), written.size());
  for (int f = 0; f < written.size(); ++f) {
    // Comes before the memcmp, whose length is taken from the written frame alone; a smaller frame
    // read back would otherwise be read past its end.
    ASSERT_TRUE(read.descriptor(f).isApprox(written.descriptor(f))) << "frame " << f;
    EXPECT_EQ(0, std::memcmp(read.mem(f)->data(), written.mem(f)->data(), written.mem(f)->byteSize())) << "frame " << f;
    EXPECT_DOUBLE_EQ(read.timestamp(f), written.timestamp(f));
    // Pixels must match byte for byte, while matrix elements may differ by less than 1e-6.
    EXPECT_LT((read.matrix(f) - written.matrix(f)).cwiseAbs().maxCoeff(), 1e-6) << "frame " << f << "\n"
                                                                                << read.matrix(f);
  }
}

TEST_F(DicomWriterTest, EightAndSixteenBitFramesComeBackWithTheirSpacingPosesAndTimes) {
  registerWriter(EnhancedMultiFrameImageIOD::kGreyByteSecondaryCapture);
  auto bytes = trackedFrames<uint8_t>(4, 9, 7);
  Writer::save(*bytes, path("bytes.dcm"));
  OwningDataList readBytes = Loader().load(path("bytes.dcm"));
  expectSameFrames<uint8_t>(*bytes, dynamic_cast<SharedImageSet&>(*readBytes[0]));

  // Both writers are default ones that accept any set, so the byte writer has to go before the
  // word writer can be the only choice.
  IOD_Registry::unregister(ids.back());
  registerWriter(EnhancedMultiFrameImageIOD::kGreyWordSecondaryCapture);
  auto words = trackedFrames<uint16_t>(3, 5, 6);
  Writer::save(*words, path("words.dcm"));
  OwningDataList readWords = Loader().load(path("words.dcm"));
  expectSameFrames<uint16_t>(*words, dynamic_cast<SharedImageSet&>(*readWords[0]));
}

TEST_F(DicomWriterTest, PixelsTheSopClassCannotDescribeAreRefusedAndNothingIsWritten) {
  registerWriter(EnhancedMultiFrameImageIOD::kGreyWordSecondaryCapture);
  // The three-channel set has the right pixel type, so only its channel count can be the cause of
  // the refusal; the one-channel sets differ in type alone.
  const struct {
    const char* name;
    std::unique_ptr<SharedImageSet> set;
    const char* message;
  } cases[] = {
    {"float", trackedFrames<float>(2, 4, 4), "describes one 2D channel of unsigned 16-bit values"},
    {"three channels", trackedFrames<uint16_t>(2, 4, 4, 3), "hold 3 channel(s)"},
    {"bytes under the word class", trackedFrames<uint8_t>(2, 4, 4), "of pixel type 5121"},
    {"signed words", trackedFrames<int16_t>(2, 4, 4), "of pixel type 5122"},
    {"no frames", std::make_unique<SharedImageSet>(), "the image set has no frames"},
  };
  for (const auto& c : cases) {
    try {
      Writer::save(*c.set, path("refused.dcm"));
      ADD_FAILURE() << c.name << " was written";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("cannot write DICOM file '" + path("refused.dcm") + "': ")) << c.name;
      EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.name;
    }
    // The cases share one path, so a file left by one of them would make the later ones fail here
    // too.
    EXPECT_FALSE(fs::exists(path("refused.dcm"))) << c.name;
  }
}

TEST_F(DicomWriterTest, WithoutAWriterThatTakesTheSetNothingIsWritten) {
  // This is a default writer, so it is asked about the set, but it returns no SOP class and
  // thereby declines.
  ids.push_back(IOD_Registry::registerWriterIOD<EnhancedMultiFrameImageIOD>(
    "Declining writer", [](SharedImageSet&) { return std::string(); }, true));
  auto set = trackedFrames<uint8_t>(2, 4, 4);
  EXPECT_THROW(Writer::save(*set, path("declined.dcm")), std::runtime_error);
  EXPECT_FALSE(fs::exists(path("declined.dcm")));
}

// Before there is a set (before the work that makes it) a host asks whether a writer may take
// its kind: a default writer that declared the kind, or declared none (then only the set tells).
// A writer that is no default one is not chosen unnamed, so the kinds it declares do not count.
TEST_F(DicomWriterTest, AKindNoDefaultWriterMayTakeIsRefusedBeforeThereIsASet) {
  // Returns the error text, or an empty string when checkKind accepts the kind, so a comparison
  // with "" means that the kind is allowed.
  const auto refusal = [&](DataKind kind) {
    try {
      Writer::checkKind(kind, path("v.dcm"));
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  // No set exists in this test, so the class named here is never used for writing.
  const auto sopClass = [](SharedImageSet&) { return std::string("1.2"); };
  EXPECT_THAT(refusal(DataKind::ImageSet), HasSubstr("no DICOM writer takes an image set (writers: "));
  ids.push_back(IOD_Registry::registerWriterIOD<EnhancedMultiFrameImageIOD>("Frames", sopClass, true,
                                                                            {DataKind::ImageSet}));
  ids.push_back(IOD_Registry::registerWriterIOD<EnhancedMultiFrameImageIOD>("Volumes by name", sopClass, false,
                                                                            {DataKind::Volume}));
  EXPECT_EQ(refusal(DataKind::ImageSet), "");
  // The whole message is compared: the writer that is no default one does not make the volume
  // acceptable, yet it is listed by name, after the one registered before it.
  EXPECT_EQ(refusal(DataKind::Volume), "cannot write DICOM file '" + path("v.dcm") +
                                           "': no DICOM writer takes a volume (writers: Frames, Volumes by name)");
  // The fourth argument is left out, so no kind is declared and a volume can no longer be ruled
  // out in advance.
  ids.push_back(IOD_Registry::registerWriterIOD<EnhancedMultiFrameImageIOD>("Any set", sopClass, true));
  EXPECT_EQ(refusal(DataKind::Volume), "");
}

}  // namespace
}  // namespace Velkaron::Dicom
