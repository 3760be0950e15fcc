/*
 * Writes small images into a fresh folder for each test, reads that folder as one image set and
 * checks the order, channel layout and pixel values of the frames. The fixture makes the folder,
 * writeImage fills it from a known pixel formula, and read runs a new reader over it and compares
 * the status. Tests change the folder between reads, so each expectation depends on the files left
 * by the steps before it.
 */
#include "sdk/lib/ImageSetIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <QImage>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron {
namespace {

namespace fs = std::filesystem;

class ImageSetIoAlgorithmTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep concurrent runs apart. The dot in the last folder name checks
    // that the set is named after the whole folder, with nothing cut off as an extension.
    m_folder = fs::temp_directory_path() / ("velkaron-image-set-io-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
               "frames.v2";
    fs::create_directories(m_folder);
  }
  // m_folder is the inner folder, so its parent is removed to take the per-test folder away too.
  void TearDown() override { fs::remove_all(m_folder.parent_path()); }
  std::string path(const std::string& name) const { return (m_folder / name).string(); }

  /// A 5 x 3 image whose pixel (x, y) holds `value` + 10 y + x (grey) or that value in red,
  /// twice it in green and 7 in blue.
  void writeImage(const std::string& name, int value, QImage::Format format, const char* type = nullptr) const {
    QImage image(5, 3, format);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        // The largest v is value + 24, at (4, 2). With value 30 the doubled green reaches 108,
        // which still fits a byte.
        const int v = value + 10 * y + x;
        if (format == QImage::Format_Grayscale8)
          image.scanLine(y)[x] = uchar(v);
        else
          image.setPixel(x, y, qRgba(v, 2 * v, 7, 100));
      }
    // A failed ASSERT only returns from this helper; the calling test goes on.
    ASSERT_TRUE(image.save(QString::fromStdString(path(name)), type)) << name;
  }

  // EXPECT is used because ASSERT needs a function returning void.
  std::unique_ptr<SharedImageSet> read(int expectedStatus) {
    ImageSetIoAlgorithm reader;
    reader.setLocation(m_folder.string() + "/");
    reader.compute();
    EXPECT_EQ(reader.status(), expectedStatus);
    return reader.takeOutput().extractFirstImage();
  }

  fs::path m_folder;
};

TEST_F(ImageSetIoAlgorithmTest, ImagesInNameOrderWithTheirChannels) {
  writeImage("b_2.png", 50, QImage::Format_Grayscale8);
  writeImage("a_10.PNG", 20, QImage::Format_Grayscale8, "PNG");
  writeImage("a_9.bmp", 80, QImage::Format_Grayscale8);
  Velkaron::Test::writeTextFile(path("notes.txt"), "not an image");
  Velkaron::Test::writeTextFile(path("timestamps.csv"), "1\n2\n");
  auto set = read(Algorithm::Success);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->name(), "frames.v2");
  ASSERT_EQ(set->size(), 3);
  const double firstValues[] = {20, 80, 50};  // a_10.PNG, a_9.bmp, b_2.png: byte order of the names
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(set->descriptor(i).channels(), 1);
    EXPECT_EQ(set->descriptor(i).pixelType(), PixelType::UByte);
    // Pixel (4, 2) holds value + 10 * 2 + 4, so the first frame must give 44.
    EXPECT_EQ(set->mem(i)->valueAsDouble(4, 2), firstValues[i] + 24) << i;
  }

  // A grey image left here would share the folder with the colour one, and mixed channel counts
  // make the read fail.
  for (const auto& entry : fs::directory_iterator(m_folder))
    fs::remove(entry.path());
  writeImage("rgb.png", 30, QImage::Format_RGB888);
  set = read(Algorithm::Success);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->descriptor(0).channels(), 3);
  EXPECT_EQ(set->mem(0)->valueAsDouble(1, 2, 0, 0), 51);
  EXPECT_EQ(set->mem(0)->valueAsDouble(1, 2, 0, 1), 102);
  EXPECT_EQ(set->mem(0)->valueAsDouble(1, 2, 0, 2), 7);

  fs::remove(path("rgb.png"));
  writeImage("rgba.png", 30, QImage::Format_ARGB32);
  set = read(Algorithm::Success);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->descriptor(0).channels(), 4);
  // The ARGB32 format keeps alpha apart from the colours, so the 100 given to qRgba comes back as
  // the fourth channel.
  EXPECT_EQ(set->mem(0)->valueAsDouble(0, 0, 0, 3), 100);
}

TEST_F(ImageSetIoAlgorithmTest, FoldersItCannotReadGiveNothing) {
  {
    Log::Capture log;
    EXPECT_EQ(read(Algorithm::Error), nullptr);
    EXPECT_TRUE(log.contains("holds no image files"));
  }
  writeImage("a.png", 0, QImage::Format_Grayscale8);
  Velkaron::Test::writeTextFile(path("b.png"), "damaged");
  {
    Log::Capture log;
    // One readable image is not enough: the damaged file fails the whole set.
    EXPECT_EQ(read(Algorithm::Error), nullptr);
    EXPECT_EQ(log.count(Log::Error, "ImageSetIoAlgorithm", path("b.png")), 1u);
  }
  fs::remove(path("b.png"));
  // Same 5 x 3 size as a.png but three channels instead of one, so only the channel count can
  // cause the error.
  writeImage("c.png", 0, QImage::Format_RGB888);
  Log::Capture log;
  EXPECT_EQ(read(Algorithm::Error), nullptr);
  EXPECT_TRUE(log.contains("differs in size or channels"));
}

}  // namespace
}  // namespace Velkaron
