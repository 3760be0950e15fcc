// Lists of hundreds of thousands of items in the private and ultrasound parts of a data set:
// each is walked once, so that reading them takes linear time and no object per item that is
// not used. Read item by item from the list's head they took minutes.
#include "sdk/core/Log.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/ResourceBounds.h"
#include "us/dicom/DicomGeVividE9IOD.h"
#include "us/dicom/GEMSParams.h"
#include "us/dicom/MovieTreeTags.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"
#include "us/dicom/UltrasoundROIModule.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrul.h>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

using Velkaron::Test::ResourceBounds;
namespace MovieTreeTags = Velkaron::Dicom::MovieTreeTags;

constexpr int kItems = 200000;
/// What an empty item takes in a file (its tag and length), the measure of the memory bounds.
constexpr uint64_t kItemBytes = 8;

/// A sequence of `count` items, each filled by `fill` (empty without), appended to `parent`.
DcmSequenceOfItems& appendSequence(DcmItem& parent, const DcmTagKey& tag, int count,
                                   const std::function<void(DcmItem&, int)>& fill = nullptr) {
  auto* sequence = new DcmSequenceOfItems(DcmTag(tag, EVR_SQ));
  for (int i = 0; i < count; ++i) {
    auto* item = new DcmItem();
    if (fill)
      fill(*item, i);
    sequence->append(item);
  }
  parent.insert(sequence, true);
  return *sequence;
}

TEST(PrivateListsTest, ACollectionListOfHundredsOfThousandsOfItemsIsSearchedOnce) {
  DcmDataset dataset;
  appendSequence(dataset, DcmTagKey(0x200D, 0x3CF5), kItems);
  const ResourceBounds bounds;
  Log::Capture log;
  EXPECT_FALSE(PhilipsScanlineVolumeDatasetHandler().loadScanlines(dataset, nullptr));
  bounds.expectWithin(kItems * kItemBytes);
}

TEST(PrivateListsTest, AMovieGroupsDictionaryAndMoviesAreWalkedOnce) {
  DcmDataset dataset;
  DcmItem* group = nullptr;
  appendSequence(dataset, MovieTreeTags::kMovieGroups, 1, [&](DcmItem& item, int) { group = &item; });
  appendSequence(*group, MovieTreeTags::kDictionary, kItems, [](DcmItem& entry, int i) {
    entry.putAndInsertUint32(DcmTag(MovieTreeTags::kDictionaryId, EVR_UL), static_cast<Uint32>(i));
    entry.putAndInsertString(DcmTag(MovieTreeTags::kDictionaryName, EVR_LO), ("P" + std::to_string(i)).c_str());
  });
  // Parameter items: the creator, the id and the value.
  appendSequence(*group, MovieTreeTags::kMovieGroupParameters, kItems / 2, [](DcmItem& parameter, int i) {
    parameter.putAndInsertString(DcmTag(0x7FE1, 0x0010, EVR_LO), "GEMS_Ultrasound_MovieGroup_001");
    parameter.putAndInsertFloat64(DcmTag(0x7FE1, 0x1048, EVR_FD), 2.0 * i);
    parameter.putAndInsertFloat64(DcmTag(MovieTreeTags::kDoubleValue, EVR_FD), 0.5 * i);
  });
  appendSequence(*group, MovieTreeTags::kMovies, kItems);

  const ResourceBounds bounds;
  Dicom::GEMSParams root(&dataset);
  Dicom::GEMSParams* movieGroup = root.nextMovieGroup();
  ASSERT_NE(movieGroup, nullptr);
  EXPECT_EQ(movieGroup->dictionary().size(), static_cast<size_t>(kItems));
  double value = 0;
  EXPECT_TRUE(movieGroup->param("P199998", value));
  EXPECT_DOUBLE_EQ(value, 0.5 * 99999);
  int movies = 0;
  while (movieGroup->nextMovie())
    ++movies;
  EXPECT_EQ(movies, kItems);
  bounds.expectWithin(3 * kItems * kItemBytes);
}

TEST(PrivateListsTest, AVolumeGroupOfHundredsOfThousandsOfVolumesIsDescribedInOneWalk) {
  DcmDataset dataset;
  dataset.putAndInsertString(DcmTag(0x7FE1, 0x0020, EVR_LO), "GEMS_Ultrasound_VolumeGroup_001");
  const Uint32 dimensions[3] = {1, 1, 1};
  auto* dims = new DcmUnsignedLong(DcmTag(0x7FE1, 0x2003, EVR_UL));
  dims->putUint32Array(dimensions, 3);
  dataset.insert(dims);
  appendSequence(dataset, DcmTagKey(0x7FE1, 0x2050), kItems);

  const ResourceBounds bounds;
  DicomGeVividE9IOD iod(dataset, "volumes.dcm");
  const std::vector<Dicom::FrameDescriptor> frames = iod.loadFrames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(frames.back().positionIndices[0], kItems - 1);
  EXPECT_LE(bounds.processorSeconds(), ResourceBounds::slackSeconds());
}

/// Three regions or more give no spacing: the 200,000 are counted, not built.
TEST(PrivateListsTest, HundredsOfThousandsOfUltrasoundRegionsAreCountedNotBuilt) {
  DcmDataset dataset;
  appendSequence(dataset, DCM_SequenceOfUltrasoundRegions, kItems);
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UByte, 8, 6, 1, 1))));

  const ResourceBounds bounds;
  Log::Capture log;
  Dicom::DatasetModuleList list(dataset);
  Dicom::UltrasoundROIModule(list).load(set);
  EXPECT_FALSE(set.properties().hasParam("dicomRoi"));
  bounds.expectWithin(kItems * kItemBytes);
}

}  // namespace
}  // namespace Velkaron::US
