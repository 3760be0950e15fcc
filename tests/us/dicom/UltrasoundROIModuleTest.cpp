/*
 * Runs UltrasoundROIModule on DICOM datasets built in memory and checks what it leaves on a
 * SharedImageSet. A test fills a dataset, wraps it in a DatasetModuleList, makes frames with
 * framesOf and calls load, which writes spacing and timestamps per frame and properties such as
 * dicomRoi for the whole set. The parameterized test draws both its input and its expected values
 * from one RoiCase, so another device or region layout needs only another entry in the list. The
 * plain tests cover frame times and the recording of a missing element.
 */
#include "us/dicom/UltrasoundROIModule.h"

#include "sdk/core/Properties.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/dicom/DicomTestData.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace Velkaron::Dicom {
namespace {

using Test::DicomTestData::addRegion;
using Test::DicomTestData::Region;

// The frames get neither spacing nor timestamps here, so a value found after load came from the
// module unless the test set it itself. Only the width is a parameter, because the GE cases
// compare a region's right edge with it.
std::unique_ptr<SharedImageSet> framesOf(int frames, int width) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < frames; ++i)
    set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(width, 600)));
  return set;
}

// A null transducer leaves the element out of the dataset instead of storing an empty one.
void device(DcmDataset& d, const char* manufacturer, const char* model, const char* transducer = nullptr) {
  d.putAndInsertString(DCM_Manufacturer, manufacturer);
  d.putAndInsertString(DCM_ManufacturerModelName, model);
  if (transducer)
    d.putAndInsertString(DCM_TransducerData, transducer);
}

// The cases fill these fields by position, so a field inserted in the middle shifts the values
// after it. An empty optional is an expectation of its own: the property must be absent.
struct RoiCase {
  const char* name;
  int frames;
  int width;
  std::function<void(DcmDataset&)> fill;
  std::optional<Eigen::Vector2d> spacing;  ///< of every frame; none: as before (1, 1)
  // Holds x0, y0, x1, y1 with both ends included: columns 100 to 499 are 400 pixels, and 799 is
  // the last column of an 800 pixel wide frame.
  std::optional<Eigen::Vector4i> roi;
  // Can lie outside the image, as row -50 does in two of the cases.
  std::optional<Eigen::Vector2i> referencePixel;
  std::optional<double> sliceSpacing;
};

// googletest finds this overload by argument-dependent lookup; without it a failure would print
// the struct as raw bytes.
void PrintTo(const RoiCase& c, std::ostream* os) { *os << c.name; }

class UltrasoundROIModuleTest : public testing::TestWithParam<RoiCase> {};

TEST_P(UltrasoundROIModuleTest, Writes) {
  const RoiCase& c = GetParam();
  DcmDataset dataset;
  c.fill(dataset);
  auto set = framesOf(c.frames, c.width);
  DatasetModuleList list(dataset);
  UltrasoundROIModule(list).load(*set);

  const Eigen::Vector2d spacing = c.spacing.value_or(Eigen::Vector2d(1, 1));
  for (int i = 0; i < set->size(); ++i) {
    // The third component stays 1 even where a slice spacing is expected, since that value goes
    // into the sliceSpacing property and not into the descriptors.
    EXPECT_TRUE(set->descriptor(i).spacing().isApprox(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0)))
      << "frame " << i << ": " << set->descriptor(i).spacing().transpose();
    // A spacing of (1, 1) alone does not tell a missing calibration from a real one, so the metric
    // flag is checked along with it.
    EXPECT_EQ(set->descriptor(i).isMetric(), c.spacing.has_value());
  }
  const Properties& p = set->properties();
  // Comparing the two flags fails both for a missing property and for one that should not be
  // there; the value is read only when it is expected.
  EXPECT_EQ(p.hasParam("dicomRoi"), c.roi.has_value());
  if (c.roi) {
    EXPECT_EQ(p.param<Eigen::Vector4i>("dicomRoi"), *c.roi);
  }
  EXPECT_EQ(p.hasParam("UltrasoundReferencePixel"), c.referencePixel.has_value());
  if (c.referencePixel) {
    EXPECT_EQ(p.param<Eigen::Vector2i>("UltrasoundReferencePixel"), *c.referencePixel);
  }
  EXPECT_EQ(p.hasParam("sliceSpacing"), c.sliceSpacing.has_value());
  if (c.sliceSpacing) {
    EXPECT_DOUBLE_EQ(p.param<double>("sliceSpacing"), *c.sliceSpacing);
  }
  // Expected in every case, even for a dataset without any region.
  EXPECT_EQ(p.param<int>("topDown"), 1);
}

// The last argument turns the case name into part of the test name, so names must be unique and
// made of letters and digits. A region added with {} has deltas 0.01 and 0.02, corners (10, 20)
// and (100, 200) and reference pixel (50, 0), as the first case expects.
INSTANTIATE_TEST_SUITE_P(
  Cases, UltrasoundROIModuleTest,
  testing::Values(
    // 0.01 cm and 0.02 cm per pixel are 0.1 mm and 0.2 mm.
    RoiCase{"OneRegionInCentimetres", 2, 300, [](DcmDataset& d) { addRegion(d, {}); }, Eigen::Vector2d(0.1, 0.2),
            Eigen::Vector4i(10, 20, 100, 200), Eigen::Vector2i(50, 0), std::nullopt},
    RoiCase{"TwoRegions", 1, 300,
            [](DcmDataset& d) {
              addRegion(d, {});
              // Differs from the first region in deltas, corners and reference column, so a value
              // taken from here, or a union of both, would fail the case.
              addRegion(d, {.deltaX = 0.5, .deltaY = 0.5, .x0 = 1, .y0 = 2, .x1 = 3, .y1 = 4, .referenceX = 9});
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(10, 20, 100, 200), Eigen::Vector2i(50, 0), std::nullopt},
    RoiCase{"DeltasThatAreNoLength", 1, 300,
            [](DcmDataset& d) { addRegion(d, {.deltaX = 0.01, .deltaY = -0.02}); }, std::nullopt,
            Eigen::Vector4i(10, 20, 100, 200), Eigen::Vector2i(50, 0), std::nullopt},
    RoiCase{"MillimetreUnits", 1, 300, [](DcmDataset& d) { addRegion(d, {.unitsX = 2, .unitsY = 2}); },
            std::nullopt, Eigen::Vector4i(10, 20, 100, 200), Eigen::Vector2i(50, 0), std::nullopt},
    RoiCase{"PhilipsIU22ThreeRegions",
            1, 300,
            [](DcmDataset& d) {
              // With three regions on this device the private element decides: spacing 0.2 x 0.2
              // replaces the regions' 0.1 x 0.2, its third value becomes the slice spacing, and
              // neither region nor reference pixel is written.
              device(d, "Philips Medical Systems", "iU22");
              for (int i = 0; i < 3; ++i)
                addRegion(d, {});
              auto* privateSpacing = new DcmLongString(DcmTag(0x200D, 0x3303, EVR_LO));
              // The backslash separates the values of a DICOM element, so this is three numbers in
              // one string.
              privateSpacing->putString("0.2\\0.2\\1.5");
              // The dataset owns the element once it is inserted, so the test must not delete it.
              d.insert(privateSpacing);
            },
            Eigen::Vector2d(0.2, 0.2), std::nullopt, std::nullopt, 1.5},
    RoiCase{"GeRegionTooFarRight", 1, 800,
            [](DcmDataset& d) {
              device(d, "GE Healthcare", "LOGIQE9");
              // Column 805 lies 6 beyond the last column, 799. Region and reference pixel move
              // left together: 100 - 6 = 94 and 400 - 6 = 394.
              addRegion(d, {.x0 = 100, .y0 = 20, .x1 = 805, .y1 = 500, .referenceX = 400, .referenceY = 0});
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(94, 20, 799, 500), Eigen::Vector2i(394, 0), std::nullopt},
    // Without a reference pixel the border correction moves only the region.
    RoiCase{"GeNoReferencePixel", 1, 800,
            [](DcmDataset& d) {
              device(d, "GE Healthcare", "LOGIQE9");
              addRegion(d, {.x0 = 100, .y0 = 20, .x1 = 805, .y1 = 500, .referenceX = 400, .referenceY = 0});
              DcmItem* region = nullptr;
              d.findAndGetSequenceItem(DCM_SequenceOfUltrasoundRegions, region, 0);
              // Dropping the column alone is enough for the reference pixel to count as absent,
              // although its row is still stored.
              region->findAndDeleteElement(DCM_ReferencePixelX0);
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(94, 20, 799, 500), std::nullopt, std::nullopt},
    // 400 pixels of 0.1 mm are 40 mm, the L8-18i is 25.2 mm wide: h = int(25.2 / 2 / 0.1 + 0.5) = 126,
    // x0 = 300 - 126 + 2, x1 = 300 + 126 + 1.
    RoiCase{"GeRegionTooWide", 1, 800,
            [](DcmDataset& d) {
              device(d, "GE Healthcare", "LOGIQE9", "L8-18i");
              addRegion(d, {.x0 = 100, .y0 = 20, .x1 = 499, .y1 = 500, .referenceX = 300, .referenceY = 5});
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(176, 20, 427, 500), Eigen::Vector2i(300, 5), std::nullopt},
    // y0 = -(-50), y1 = 400 - 10 - 1 + 50.
    RoiCase{"GeReferenceAboveTheImage", 2, 800,
            [](DcmDataset& d) {
              device(d, "GE Healthcare", "LOGIQE9");
              // Only the region's rows change; the reference pixel is expected at its stored row,
              // -50.
              addRegion(d, {.x0 = 100, .y0 = 10, .x1 = 600, .y1 = 400, .referenceX = 350, .referenceY = -50});
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(100, 50, 600, 439), Eigen::Vector2i(350, -50), std::nullopt},
    // y0 = 20 + 149, y1 = 500 + 30 - 20 - 149.
    RoiCase{"GeLogiqS8MultiFrame", 2, 800,
            [](DcmDataset& d) {
              device(d, "GE Healthcare", "LOGIQS8");
              addRegion(d, {.x0 = 100, .y0 = 30, .x1 = 600, .y1 = 500, .referenceX = 350, .referenceY = 20});
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(100, 169, 600, 361), Eigen::Vector2i(350, 20), std::nullopt},
    // -(-2^31) does not fit in the region's 32 bits: the corrected top is not written.
    RoiCase{"GeBeyondTheIntegerRange", 2, 800,
            [](DcmDataset& d) {
              device(d, "GE Healthcare", "LOGIQE9");
              // The stored top is the largest value a signed 32-bit integer holds, so it still
              // fits into the region unchanged.
              addRegion(d, {.x0 = 100, .y0 = 2147483647u, .x1 = 600, .y1 = 400, .referenceX = 350,
                            .referenceY = INT32_MIN});
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(100, 2147483647, 600, 400), Eigen::Vector2i(350, INT32_MIN),
            std::nullopt},
    RoiCase{"OtherMakersAsStored", 2, 800,
            [](DcmDataset& d) {
              // The model and transducer names match those of GE cases, the right edge passes the
              // frame and the reference lies above it. With another manufacturer none of this may
              // trigger a correction.
              device(d, "Acme", "LOGIQS8", "L8-18i");
              addRegion(d, {.x0 = 100, .y0 = 10, .x1 = 805, .y1 = 400, .referenceX = 350, .referenceY = -50});
            },
            Eigen::Vector2d(0.1, 0.2), Eigen::Vector4i(100, 10, 805, 400), Eigen::Vector2i(350, -50), std::nullopt},
    RoiCase{"WrongRegionElementType", 1, 300,
            [](DcmDataset& d) {
              addRegion(d, {});
              DcmItem* region = nullptr;
              d.findAndGetSequenceItem(DCM_SequenceOfUltrasoundRegions, region, 0);
              auto* text = new DcmLongString(DcmTag(DCM_RegionLocationMinX0, EVR_LO));
              text->putString("left");
              // The second argument replaces the numeric element of the same tag; without it the
              // insert would be refused and the region would stay readable. Only the region is
              // lost then, while spacing and reference pixel are still written.
              region->insert(text, true);
            },
            Eigen::Vector2d(0.1, 0.2), std::nullopt, Eigen::Vector2i(50, 0), std::nullopt},
    RoiCase{"NoRegions", 1, 300, [](DcmDataset& d) { device(d, "Philips", "iU22"); }, std::nullopt, std::nullopt,
            std::nullopt, std::nullopt}),
  [](const testing::TestParamInfo<RoiCase>& info) { return std::string(info.param.name); });

TEST(UltrasoundROIModuleTimes, FromTheFrameRateOnlyWhenTheSetHasNone) {
  DcmDataset dataset;
  dataset.putAndInsertString(DCM_RecommendedDisplayFrameRate, "25");
  DatasetModuleList list(dataset);
  // Eleven frames make index 10 the last one: 10 / 25 = 0.4 s.
  auto set = framesOf(11, 4);
  UltrasoundROIModule(list).load(*set);
  EXPECT_DOUBLE_EQ(set->timestamp(10), 0.4);

  // The list was built before this insert, yet the next load must see the new element. Both rates
  // are present now, and 2 / 50 = 0.04 s shows which one is used.
  dataset.putAndInsertString(DCM_CineRate, "50");  // the cine rate comes first
  auto other = framesOf(3, 4);
  UltrasoundROIModule(list).load(*other);
  EXPECT_DOUBLE_EQ(other->timestamp(2), 0.04);

  // Times that start at 100 cannot be confused with computed ones: the cine rate would give 0.04
  // for frame 2.
  auto timed = framesOf(3, 4);
  for (int i = 0; i < 3; ++i)
    timed->setTimestamp(100.0 + i, i);
  UltrasoundROIModule(list).load(*timed);
  EXPECT_DOUBLE_EQ(timed->timestamp(2), 102.0);
}

TEST(UltrasoundROIModuleErrors, AnUnreadableRegionElementIsRecordedAndTheOtherStepsGoOn) {
  DcmDataset dataset;
  addRegion(dataset, {});
  DcmItem* region = nullptr;
  dataset.findAndGetSequenceItem(DCM_SequenceOfUltrasoundRegions, region, 0);
  // With one delta missing there is no spacing, so the frames stay non-metric, but the region's
  // corners are intact and must still arrive.
  region->findAndDeleteElement(DCM_PhysicalDeltaY);
  DatasetModuleList list(dataset);
  auto set = framesOf(1, 300);
  UltrasoundROIModule(list).load(*set);
  // Stops the test here if the list is empty, since the next line reads its first entry.
  ASSERT_EQ(list.errors().size(), 1u);
  EXPECT_EQ(list.errors()[0].toString(), "(0018,602E): PhysicalDeltaY is missing");
  EXPECT_TRUE(set->properties().hasParam("dicomRoi"));
  EXPECT_FALSE(set->descriptor(0).isMetric());
}

}  // namespace
}  // namespace Velkaron::Dicom
