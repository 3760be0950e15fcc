// MetaImage files through the host's data-file table: read as one image set, written from
// an output that holds one image.
#include "app/datafiles/DataFiles.h"
#include "sdk/core/Log.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/ProcessMemoryLimit.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <sys/resource.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

// Fixture whose tests each get a settings folder of their own and build the image sets they save
// there with volume().
class MetaImageDataFilesTest : public testing::Test {
protected:
  // Each frame is 4 x 3 x 2 voxels, and voxel v holds v / 2: 24 values from 0 to 11.5, all exact
  // in a float, so a test may compare them with ==.
  static std::unique_ptr<SharedImageSet> volume(int frames = 1) {
    auto set = std::make_unique<SharedImageSet>();
    for (int i = 0; i < frames; ++i) {
      auto image = std::make_unique<TypedImage<float>>(4, 3, 2);
      for (size_t v = 0; v < image->valueCount(); ++v)
        image->pointer()[v] = 0.5f * static_cast<float>(v);
      image->setSpacing(Eigen::Vector3d(0.5, 0.75, 2), true);
      set->add(std::make_shared<SharedImage>(std::move(image)));
    }
    // A shift together with a tilt about x: a lost offset or a transposed rotation changes the
    // matrix, which an identity pose would hide.
    const Eigen::Affine3d pose = Eigen::Translation3d(5, 6, 7) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX());
    set->setMatrixToWorld(pose.matrix(), 0);
    return set;
  }

  // Must stay declared before folder, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  Velkaron::Test::TemporarySettings settings;
  const fs::path folder{settings.folder()};
};

}  // namespace

TEST_F(MetaImageDataFilesTest, WritesAndReadsBothLayouts) {
  // The upper-case extension checks that the format is recognised whatever the case of its
  // letters.
  for (const char* name : {"out.mha", "out.MHD"}) {
    SCOPED_TRACE(name);
    const std::string path = (folder / name).string();
    const auto set = volume();
    App::checkOutputFormat(path);
    App::saveDataFile({set.get()}, path);

    const OwningDataList items = App::loadDataFile(path);
    ASSERT_EQ(items.size(), 1u);
    auto* back = dynamic_cast<SharedImageSet*>(items[0]);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind(), Data::Kind::Volume);
    EXPECT_EQ(back->descriptor(0), set->descriptor(0));
    // The last voxel: 3 + 4 * 2 + 12 * 1 = 23, and 23 / 2 = 11.5, so a wrong size or axis order
    // shows here.
    EXPECT_EQ(static_cast<const TypedImage<float>&>(*back->mem(0)).at(3, 2, 1), 11.5f);
    // The tolerance is far below float precision, so a pose rounded to float on its way through
    // the header fails.
    EXPECT_TRUE(back->matrix(0).isApprox(set->matrix(0), 1e-12));
  }
  // Made by the out.MHD pass, whose header keeps its voxels in a separate file of the same stem.
  EXPECT_TRUE(fs::exists(folder / "out.raw"));
}

TEST_F(MetaImageDataFilesTest, OnlyOneImageIsWritten) {
  const std::string path = (folder / "out.mha").string();
  const auto one = volume();
  const auto other = volume();
  const auto several = volume(3);
  // The lists hold plain pointers into the sets above, which keep ownership and must outlive the
  // loop.
  const struct {
    DataList data;
    std::string message;
  } refused[] = {
      {{}, "the output holds nothing"},
      {{one.get(), other.get()}, "the output holds 2 image sets"},
      {{several.get()}, "the image set holds 3 frames"},
  };
  for (const auto& c : refused) {
    EXPECT_THAT([&] { App::saveDataFile(c.data, path); },
                testing::ThrowsMessage<std::runtime_error>(
                    HasSubstr("cannot write '" + path + "': a MetaImage file holds one image; " + c.message +
                              " (write a .vkf file instead)")));
  }
  // None of the three refusals may leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(path));

  const std::string unreadable = (folder / "bad.mhd").string();
  EXPECT_THAT([&] { App::loadDataFile(unreadable); },
              testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot read '" + unreadable + "': no such file")));
}

// The files a run reads for a header, which its outputs must not replace: the header and its
// data files as far as they exist. Loading stops at the first missing one, and a header of a few
// bytes may number two billion slices: they are not listed.
TEST_F(MetaImageDataFilesTest, TheFilesReadAreTheHeaderAndTheDataFilesThatExist) {
  // Writes the header at once and returns its path, so building the table of cases below also
  // creates its files.
  const auto header = [&](const std::string& name, const std::string& dims, const std::string& dataFile) {
    const std::string path = (folder / name).string();
    Velkaron::Test::writeTextFile(path, "ObjectType = Image\nNDims = 3\nDimSize = " + dims +
                                            "\nElementType = MET_UCHAR\nElementDataFile = " + dataFile + "\n");
    return path;
  };
  for (const char* slice : {"s1.raw", "s2.raw", "s3.raw", "one.raw"})
    Velkaron::Test::writeTextFile((folder / slice).string(), "x");
  const auto in = [&](const char* name) { return (folder / name).string(); };
  // The numbers after the pattern are first, last and step. "1 9 2" names s1, s3, s5, s7 and s9:
  // s2 is stepped over although it exists, and the list ends at the missing s5. volume.mha is
  // never created, yet its own path is still expected.
  const struct {
    std::string path;
    std::vector<std::string> files;
  } cases[] = {
      {header("one.mhd", "1 1 1", "one.raw"), {in("one.mhd"), in("one.raw")}},
      {header("three.mhd", "1 1 3", "s%d.raw 1 3 1"), {in("three.mhd"), in("s1.raw"), in("s2.raw"), in("s3.raw")}},
      {header("gap.mhd", "1 1 5", "s%d.raw 1 9 2"), {in("gap.mhd"), in("s1.raw"), in("s3.raw")}},
      {header("huge.mhd", "1 1 2000000000", "s%d.raw 1 2000000000 1"), {in("huge.mhd"), in("s1.raw"), in("s2.raw"), in("s3.raw")}},
      {in("volume.mha"), {in("volume.mha")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // 256 MiB of address space: two billion names would not fit at even one byte each, so listing
    // them before looking at the disk fails here.
    const Velkaron::Test::ProcessMemoryLimit limit(RLIMIT_AS, 256ull << 20);
    EXPECT_EQ(App::filesRead(c.path), c.files);
  }
}
