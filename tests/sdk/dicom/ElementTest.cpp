/*
 * Checks how typed readings of DICOM elements behave when the stored value fits, does not fit or
 * is missing. A table of cases puts differently encoded values under one tag and reads each as an
 * int, a double and a list of numbers; single tests then cover error recording, conditions,
 * modality codes and sequences. Errors gather in the list or sequence item an element was built
 * on, so the order of readings matters wherever a test counts them.
 */
#include "sdk/dicom/Element.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/Sequence.h"
#include "sdk/dicom/SequenceItem.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrul.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>

namespace Velkaron::Dicom {
namespace {

/// Elements whose VR is not the one the dictionary gives, as damaged files hold them.
void insertWithVr(DcmItem& item, DcmElement* element) {
  // True replaces an element already held under the tag. Once inserted, the element belongs to the
  // item, which is why the cases create it with new and do not delete it.
  ASSERT_TRUE(item.insert(element, true).good());
}

struct ReadCase {
  const char* name;
  std::function<void(DcmDataset&)> fill;
  /// What the int, double, text and number-list readings give; nullopt: not readable.
  std::optional<int> asInt;
  std::optional<double> asDouble;
  std::optional<std::vector<double>> asList;
};

// GoogleTest finds this overload through the namespace of ReadCase and prints the case's name in
// failures instead of its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ElementRead : public testing::TestWithParam<ReadCase> {};

// Tag (0018,6018) (UL) holds every case's element, with the VR the case gives it.
constexpr Tag kTag{0x0018, 0x6018};
const DcmTagKey kKey(kTag.group, kTag.element);

TEST_P(ElementRead, AsTheValueRepresentationAllows) {
  DcmDataset dataset;
  GetParam().fill(dataset);
  DatasetModuleList list(dataset);
  const Element<int> asInt(list, kTag, Required, false);
  const Element<double> asDouble(list, kTag, Required, false);
  const Element<std::vector<double>> asList(list, kTag, Required, false);

  // Holds for every case, the empty and the unreadable ones included: being present is separate
  // from being readable.
  EXPECT_TRUE(asInt.exists());
  EXPECT_EQ(asInt.isValid(), GetParam().asInt.has_value());
  if (GetParam().asInt)
    EXPECT_EQ(asInt.value(), *GetParam().asInt);
  else
    EXPECT_THROW(asInt.value(), ElementError);
  // The fallback -7 is no case's expected value, so a fallback can't be mistaken for a real
  // reading.
  EXPECT_EQ(asInt.value(-7), GetParam().asInt.value_or(-7));
  if (GetParam().asDouble)
    EXPECT_DOUBLE_EQ(asDouble.value(), *GetParam().asDouble);
  else
    EXPECT_FALSE(asDouble.isValid());
  if (GetParam().asList)
    EXPECT_EQ(asList.value(), *GetParam().asList);
  else
    EXPECT_FALSE(asList.isValid());
}

// A value is readable as a type only if it fits without loss: 3000000000 is above the int limit of
// 2147483647, so the int reading refuses it while the double holds it exactly. An empty element
// has no single number but is a valid list of length zero, unlike text that is no number, which
// fails as a list too.
INSTANTIATE_TEST_SUITE_P(
  Cases, ElementRead,
  testing::Values(
    ReadCase{"UnsignedLong", [](DcmDataset& d) { d.putAndInsertUint32(kKey, 805); }, 805, 805.0,
             std::vector<double>{805}},
    ReadCase{"UnsignedLongAboveIntRange",
             [](DcmDataset& d) { d.putAndInsertUint32(kKey, 3000000000u); }, std::nullopt, 3e9,
             std::vector<double>{3e9}},
    ReadCase{"DoubleWhereAnIntegerBelongs",
             [](DcmDataset& d) {
               auto* e = new DcmFloatingPointDouble(DcmTag(kKey, EVR_FD));
               // The int reading must refuse 2.5, not cut it down to 2.
               e->putFloat64(2.5);
               insertWithVr(d, e);
             },
             std::nullopt, 2.5, std::vector<double>{2.5}},
    ReadCase{"NumbersAsText",
             [](DcmDataset& d) {
               auto* e = new DcmLongString(DcmTag(kKey, EVR_LO));
               // The double reading takes the first of the three values, 0.2, while the list takes
               // them all.
               e->putString("0.2\\0.25\\1.5");
               insertWithVr(d, e);
             },
             std::nullopt, 0.2, std::vector<double>{0.2, 0.25, 1.5}},
    ReadCase{"IntegerText",
             [](DcmDataset& d) {
               auto* e = new DcmLongString(DcmTag(kKey, EVR_LO));
               // The blanks around the number must not keep it from being read.
               e->putString(" 42 ");
               insertWithVr(d, e);
             },
             42, 42.0, std::vector<double>{42}},
    ReadCase{"TextThatIsNoNumber",
             [](DcmDataset& d) {
               auto* e = new DcmLongString(DcmTag(kKey, EVR_LO));
               e->putString("wide");
               insertWithVr(d, e);
             },
             std::nullopt, std::nullopt, std::nullopt},
    ReadCase{"Empty", [](DcmDataset& d) { d.insertEmptyElement(kKey); }, std::nullopt, std::nullopt,
             std::vector<double>{}}),
  [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ElementTest, MissingElementsThrowAndAreRecordedOnlyWithTheFlag) {
  DcmDataset dataset;
  DatasetModuleList list(dataset);
  const Element<int> recorded(list, {0x0028, 0x0010}, Required, true);
  const Element<int> silent(list, {0x0028, 0x0011}, Required, false);
  EXPECT_FALSE(recorded.exists());
  EXPECT_FALSE(recorded.isValid());
  // Comes before the throwing readings, since the list has to be still empty afterwards to show
  // that a fallback leaves no trace.
  EXPECT_EQ(recorded.value(3), 3);
  EXPECT_FALSE(list.hasErrors()) << "a reading with a fallback records nothing";
  // Without the flag the exception is still thrown, but the list stays empty; the flagged element
  // must be read after this check, as it adds an error.
  EXPECT_THROW(silent.value(), ElementError);
  EXPECT_FALSE(list.hasErrors());
  try {
    recorded.value();
    FAIL() << "no exception";
  } catch (const ElementError& error) {
    EXPECT_EQ(error.error().code(), Error::ElementMissing);
    EXPECT_EQ(error.error().tag(), (Tag{0x0028, 0x0010}));
    EXPECT_STREQ(error.what(), "(0028,0010): Rows is missing");
  }
  ASSERT_EQ(list.errors().size(), 1u);
  EXPECT_EQ(list.errors()[0].toString(), "(0028,0010): Rows is missing");
}

TEST(ElementTest, ConditionsDecideValidity) {
  DcmDataset dataset;
  // Two numbers make a valid list, so the element only becomes invalid through the condition set
  // below, which asks for three.
  dataset.putAndInsertString(DCM_ImagePositionPatient, "1\\2");
  DatasetModuleList list(dataset);
  Element<std::vector<double>> position(list, {0x0020, 0x0032}, Optional, false);
  EXPECT_TRUE(position.isValid());
  position.setCondition([](const std::vector<double>& v) { return v.size() == 3; });
  EXPECT_TRUE(position.exists());
  EXPECT_FALSE(position.isValid());
  // Compared by address: the list reports the very object built on it, not a copy.
  EXPECT_EQ(list.firstInvalidElement(), &position);
  // The fallback also replaces a value that exists but fails the condition, and is not held to the
  // condition itself: one number is returned although three are asked for.
  EXPECT_EQ(position.value({9.0}), std::vector<double>{9.0});
}

TEST(ElementTest, ModalityCodes) {
  // OT stands for the codes without a modality of their own: it reads as None instead of throwing.
  const std::pair<const char*, DataModality> cases[] = {
    {"US", DataModality::Ultrasound}, {"CT", DataModality::CT}, {"MR", DataModality::MRI},
    {"DX", DataModality::XRay},       {"OT", DataModality::None},
  };
  for (const auto& [text, code] : cases) {
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_Modality, text);
    EXPECT_EQ(Element<DataModality>(dataset, {0x0008, 0x0060}, Optional, false).value(), code) << text;
  }
}

struct NamedItem : SequenceItem {
  explicit NamedItem(DcmItem& item) : SequenceItem(item) {}
  // The element is built on this item, so its errors are recorded here and not in the enclosing
  // data set. The base class is constructed before the members, which makes passing *this
  // possible.
  Element<std::string> name{*this, {0x0008, 0x0104}, Required, true};
};

TEST(ElementTest, SequencesGiveOneObjectPerItemAndErrorsStayWithTheItem) {
  DcmDataset dataset;
  DcmItem* item = nullptr;
  dataset.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, item, -2);
  item->putAndInsertString(DCM_CodeMeaning, "first");
  // The second item stays empty, so its required name is missing while the first item's can be
  // read.
  dataset.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, item, -2);

  const Sequence<NamedItem> codes(dataset, {0x0040, 0xA043}, Optional, false);
  ASSERT_TRUE(codes.isValid());
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].name.value(), "first");
  EXPECT_THROW(codes[1].name.value(), ElementError);
  EXPECT_FALSE(codes[0].hasErrors());
  // Sees the error recorded by the reading above only because indexing gives the same object each
  // time.
  EXPECT_EQ(codes[1].errors().size(), 1u);

  dataset.putAndInsertString(DCM_Manufacturer, "x");
  EXPECT_FALSE((Sequence<NamedItem>(dataset, {0x0008, 0x0070}, Optional, false).isValid()))
    << "a text element is no sequence";
}

}  // namespace
}  // namespace Velkaron::Dicom
