// The native container file read as an IO algorithm: every item, or a clear failure.
#include "sdk/lib/VelkaronFileIoAlgorithm.h"

#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Velkaron;

// Saves two sets to one container file and reads them back through the generic Algorithm
// interface, then repeats the read on files that must fail.
TEST(VelkaronFileIoAlgorithm, ReadsEveryItemOrFailsClearly) {
  Velkaron::Test::TemporarySettings folder;
  const std::string path = folder.folder() + "/two.vkf";
  SharedImageSet first, second;
  first.setName("first");
  second.setName("second");
  // Only the first set gets an image. The second stays empty and must still come back as an item
  // of its own, in the order saved.
  first.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(3, 2)));
  VelkaronFile(path).save({&first, &second});

  Algorithm* made = nullptr;
  ASSERT_TRUE(VelkaronFileIoAlgorithm::createCompatible(DataList(), &made));
  // Takes ownership of the reader that createCompatible allocated.
  std::unique_ptr<Algorithm> reader(made);
  static_cast<VelkaronFileIoAlgorithm*>(made)->setLocation(path);
  reader->compute();
  EXPECT_EQ(reader->status(), Algorithm::Success);
  OwningDataList items = reader->takeOutput();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]->name(), "second");
  EXPECT_TRUE(reader->takeOutput().empty());

  // Cut short: the error names the file, nothing is handed out.
  const std::string cut = folder.folder() + "/cut.vkf";
  const std::string bytes = Velkaron::Test::readTextFile(path);
  // Just the last five bytes go, yet the read fails as a whole: the output must be empty, with no
  // partial list of items.
  Velkaron::Test::writeTextFile(cut, bytes.substr(0, bytes.size() - 5));
  for (const std::string& file : {cut, folder.folder() + "/missing.vkf"}) {
    VelkaronFileIoAlgorithm failing;
    failing.setLocation(file);
    Log::Capture log;
    failing.compute();
    EXPECT_EQ(failing.status(), Algorithm::Error) << file;
    // Searching for the full path proves that the single error names the file.
    EXPECT_EQ(log.count(Log::Error, "VelkaronFileIoAlgorithm", file), 1u) << file;
    EXPECT_TRUE(failing.takeOutput().empty());
  }
}
