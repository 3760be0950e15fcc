/*
 * Pins down which data sets count as an ultrasound sweep and which SOP class a sweep is written
 * with. The claim cases start from one valid data set, apply a single change and ask both
 * isSweepDataset and sweepContainer, which have to agree. The SOP class test needs no data set: it
 * builds small image sets in memory and varies their pixel type and class.
 */
#include "us/dicom/SweepDicomRegistration.h"

#include "sdk/lib/TypedImage.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "us/sweep/UltrasoundSweep.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <functional>

namespace Velkaron::US {
namespace {

using Test::DicomTestData::addPerFrameGroups;

/// Ten frames of 8-bit unsigned ultrasound whose positions move from frame 3 on.
std::unique_ptr<DcmDataset> sweepDataset() {
  auto d = std::make_unique<DcmDataset>();
  d->putAndInsertString(DCM_Modality, "US");
  d->putAndInsertString(DCM_NumberOfFrames, "10");
  d->putAndInsertUint16(DCM_BitsAllocated, 8);
  d->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<std::vector<double>> positions;
  // The z values are 0, 0, 0, 1.5, 2.0 up to 4.5. The first three frames coincide, so comparing
  // just the first two would miss the motion.
  for (int f = 0; f < 10; ++f)
    positions.push_back({0.0, 0.0, f < 3 ? 0.0 : 0.5 * f});
  addPerFrameGroups(*d, positions);
  return d;
}

// Returns the first item of the macro's sequence in frame i, creating it when absent. The item
// belongs to the data set, so edits through the reference change it directly. Frame i must exist,
// as the lookup result is used unchecked.
DcmItem& perFrameItem(DcmDataset& d, int i, const DcmTagKey& macro) {
  DcmItem* frame = nullptr;
  DcmItem* sub = nullptr;
  d.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, frame, i);
  frame->findOrCreateSequenceItem(macro, sub, 0);
  return *sub;
}

struct SweepCase {
  const char* name;
  std::function<void(DcmDataset&)> change;
  bool isSweep;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SweepCase.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class SweepTest : public testing::TestWithParam<SweepCase> {};

TEST_P(SweepTest, Claims) {
  auto dataset = sweepDataset();
  GetParam().change(*dataset);
  EXPECT_EQ(SweepDicomRegistration::isSweepDataset(*dataset), GetParam().isSweep);
  const auto container = SweepDicomRegistration::sweepContainer(*dataset, "ignored.dcm");
  EXPECT_EQ(container != nullptr, GetParam().isSweep);
  if (container) {
    EXPECT_TRUE(dynamic_cast<UltrasoundSweep*>(container.get()));
    // The container has the sweep's type but no frames yet.
    EXPECT_EQ(container->size(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Cases, SweepTest,
  testing::Values(
    SweepCase{"MovingFrames", [](DcmDataset&) {}, true},
    SweepCase{"AllFramesAtOnePlace",
              [](DcmDataset& d) {
                for (int i = 0; i < 10; ++i)
                  perFrameItem(d, i, DCM_PlanePositionSequence).putAndInsertString(DCM_ImagePositionPatient, "1\\2\\3");
              },
              false},
    SweepCase{"OneFrame", [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "1"); }, false},
    SweepCase{"SixteenBits", [](DcmDataset& d) { d.putAndInsertUint16(DCM_BitsAllocated, 16); }, false},
    SweepCase{"Signed", [](DcmDataset& d) { d.putAndInsertUint16(DCM_PixelRepresentation, 1); }, false},
    SweepCase{"NotUltrasound", [](DcmDataset& d) { d.putAndInsertString(DCM_Modality, "CT"); }, false},
    SweepCase{"NoModality", [](DcmDataset& d) { d.findAndDeleteElement(DCM_Modality); }, false},
    SweepCase{"NoPerFrameGroups", [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerFrameFunctionalGroupsSequence); },
              false},
    SweepCase{"OnePerFrameItem",
              [](DcmDataset& d) {
                // NumberOfFrames stays 10, so the refusal comes from the single per-frame item and
                // not from the frame count.
                d.findAndDeleteElement(DCM_PerFrameFunctionalGroupsSequence);
                addPerFrameGroups(d, {{0, 0, 0}});
              },
              false},
    SweepCase{"InvalidElementMoving",
              [](DcmDataset& d) {
                // One component that is not a number refuses the data set, even though the other
                // frames still move.
                perFrameItem(d, 7, DCM_PlanePositionSequence).putAndInsertString(DCM_ImagePositionPatient, "1\\x\\3");
              },
              false},
    SweepCase{"ListsOfDifferentLengths",
              [](DcmDataset& d) {
                // The numbers are zero throughout; frame 1 merely has two components instead of
                // three, and that difference counts as motion.
                for (int i = 0; i < 10; ++i)
                  perFrameItem(d, i, DCM_PlanePositionSequence)
                    .putAndInsertString(DCM_ImagePositionPatient, i == 1 ? "0\\0" : "0\\0\\0");
              },
              true},
    SweepCase{"FirstFrameWithoutAPosition",
              [](DcmDataset& d) {
                // The other nine frames keep their positions, so a missing first position does not
                // stop the claim.
                DcmItem* frame = nullptr;
                d.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, frame, 0);
                frame->findAndDeleteElement(DCM_PlanePositionSequence);
              },
              true}),
  [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

template <typename T>
std::unique_ptr<SharedImageSet> withFrameOf(std::unique_ptr<SharedImageSet> set) {
  // The set keeps its dynamic type through the base pointer, so a sweep passed in is still
  // recognised as one.
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<T>>(4, 4)));
  return set;
}

TEST(SweepSopClassTest, FollowsTheBytesPerValueOfSweepsAndDeclinesOtherSets) {
  // The cases own their sets through unique_ptr and cannot be copied, hence the loop by reference.
  // The plain set differs from the first case in its class alone.
  const struct {
    const char* name;
    std::unique_ptr<SharedImageSet> set;
    std::string sopClass;
  } cases[] = {
    {"8-bit sweep", withFrameOf<uint8_t>(std::make_unique<UltrasoundSweep>()), "1.2.840.10008.5.1.4.1.1.7.2"},
    {"16-bit sweep", withFrameOf<uint16_t>(std::make_unique<UltrasoundSweep>()), "1.2.840.10008.5.1.4.1.1.7.3"},
    {"float sweep", withFrameOf<float>(std::make_unique<UltrasoundSweep>()), "1.2.840.10008.5.1.4.1.1.7.3"},
    {"plain 8-bit set", withFrameOf<uint8_t>(std::make_unique<SharedImageSet>()), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SweepDicomRegistration::sweepSopClass(*c.set), c.sopClass) << c.name;
}

}  // namespace
}  // namespace Velkaron::US
