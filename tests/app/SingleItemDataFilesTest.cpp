// Files that hold one item (OBJ meshes, DICOM image sets) through the host's data-file table:
// exactly one such item is written, other items are left out with a warning.
#include "app/datafiles/DataFiles.h"
#include "sdk/core/Log.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/FolderTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

std::unique_ptr<Mesh> singleItemTriangle() {
  return std::make_unique<Mesh>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                std::vector<Eigen::Vector3i>{{0, 1, 2}});
}

class SingleItemDataFilesTest : public Velkaron::Test::FolderTest {
protected:
  SingleItemDataFilesTest() : FolderTest("SingleItemDataFilesTest") {}
};

}  // namespace

TEST_F(SingleItemDataFilesTest, MeshIsWrittenAloneAndReadBackUnderTheFileName) {
  const std::string path = this->path("Triangle.obj");
  const auto mesh = singleItemTriangle();
  SharedImageSet other;
  Log::Capture log;
  App::saveDataFile({mesh.get(), &other}, path);
  EXPECT_EQ(log.count(Log::Warning, "DataFiles", "only the mesh is written, 1 other output item(s) are not"), 1u);

  const OwningDataList items = App::loadDataFile(path);
  ASSERT_EQ(items.size(), 1u);
  const auto* back = dynamic_cast<const Mesh*>(items[0]);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "Triangle");
  EXPECT_EQ(back->vertices(), mesh->vertices());
  EXPECT_EQ(back->triangles(), mesh->triangles());
}

TEST_F(SingleItemDataFilesTest, NoneOrSeveralOfTheItemAreRefused) {
  const auto one = singleItemTriangle();
  const auto two = singleItemTriangle();
  SharedImageSet first, second;
  const struct {
    const char* file;
    DataList data;
    std::string message;
  } refused[] = {
      // What the file holds and what the output holds, in words.
      {"out.obj", {&first}, "an OBJ file holds one mesh; the output holds no mesh: it holds an image set"},
      {"out.obj", {one.get(), two.get()}, "an OBJ file holds one mesh; the output holds 2 meshes"},
      {"out.obj", {}, "an OBJ file holds one mesh; the output holds nothing"},
      {"out.dcm", {one.get()}, "a DICOM file holds one image set; the output holds no image set: it holds a mesh"},
      {"out.dcm", {&first, &second}, "a DICOM file holds one image set; the output holds 2 image sets"},
  };
  for (const auto& c : refused) {
    const std::string path = this->path(c.file);
    EXPECT_THAT([&] { App::saveDataFile(c.data, path); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot write '" + path + "': " + c.message)));
    EXPECT_FALSE(fs::exists(path)) << c.message;
    // The same refusal before there is data, from the kinds an algorithm declares it hands out.
    std::vector<DataKind> kinds;
    for (const Data* item : c.data)
      kinds.push_back(item->kind());
    EXPECT_THAT([&] { App::checkOutputKinds(path, kinds); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot write '" + path + "': " + c.message)));
  }
}

// What a file gives back is handed on as an algorithm's output is: every frame selected and
// the focus among them, also from formats that keep no selection.
TEST_F(SingleItemDataFilesTest, LoadedImageSetsHaveTheirFramesSelected) {
  SharedImageSet frames;
  for (int i = 0; i < 1; ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(8, 6);
    image->fill(static_cast<uint8_t>(10 * i));
    frames.add(std::make_shared<SharedImage>(std::move(image)));
  }
  frames.setModality(Data::Modality::Ultrasound);
  for (const char* file : {"frames.mha"}) {
    SCOPED_TRACE(file);
    App::saveDataFile({&frames}, path(file));
    const OwningDataList items = App::loadDataFile(path(file));
    ASSERT_EQ(items.size(), 1u);
    const auto& back = dynamic_cast<const SharedImageSet&>(*items[0]);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back.selection().selectedIndices(), (std::vector<int>{0}));
    EXPECT_EQ(back.focus(), 0);
  }
}
