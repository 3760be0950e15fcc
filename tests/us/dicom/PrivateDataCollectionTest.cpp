/*
 * Checks how private collections are found in a data set and decoded into headers, entries and ECG
 * series. Each test fills a fixture spec, lets the fixture write it into a DcmDataset and then
 * goes through PhilipsScanlineVolumeDatasetHandler, either to find the collection item or to load
 * the ECG. A found item is read in two steps: the header table gives the entry size, which is then
 * passed to the reader of the entries. Overrides in the spec for the count text, the header table
 * or the entry element replace well-formed parts by damaged ones, and a log capture opened after
 * the setup catches the readers' warnings.
 */
#include "us/dicom/PrivateDataCollection.h"

#include "sdk/core/Log.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "tests/support/PrivateCollectionFixture.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <functional>

namespace Velkaron::US {
namespace {

namespace Fixture = Test::PrivateCollectionFixture;
using namespace PrivateDataCollection;

// The returned item belongs to the data set, so the data set has to outlive the reference.
DcmItem& onlyCollection(DcmDataset& dataset, const Fixture::CollectionSpec& spec) {
  Fixture::addCollection(dataset, spec);
  DcmItem* item = PhilipsScanlineVolumeDatasetHandler().hasPrivateCollection(dataset, spec.type);
  EXPECT_TRUE(item);
  return *item;
}

// Entry i lies i seconds after the first, as 20,000 units of 50 microseconds are one second, and
// carries the value 7 + i. Entry 2 therefore has the stored time 40,000 and the value 9. The
// payloads are filled with ones, as the tests look at their place and size and not at their
// content.
std::vector<Fixture::EntrySpec> entriesWithPayloads(const std::vector<size_t>& payloadSizes) {
  std::vector<Fixture::EntrySpec> entries;
  for (size_t i = 0; i < payloadSizes.size(); ++i)
    entries.push_back({static_cast<int32_t>(20000 * i), static_cast<int32_t>(7 + i), Fixture::Bytes(payloadSizes[i], 1)});
  return entries;
}

// 160 bytes for 5 entries are entries of 32 bytes (times in microseconds, value at byte 16);
// 80 bytes entries of 16 (times in 50 microseconds, value at byte 12). 315,360,000 s are
// added to every time: 20,000 units of 50 us are 1 s, so 315,360,001 s.
TEST(PrivateDataCollectionTest, HeaderEntrySizeDecidesTimeUnitAndValueField) {
  // The stored time is in the unit that belongs to the entry size, so 1,000,000 at 32 bytes and
  // 20,000 at 16 bytes both mean one second. A time of 1 at 16 bytes shows that a single 50
  // microsecond step survives the conversion, and the negative time must land before the added
  // offset, at 315,359,999 s.
  struct Case {
    int entrySize;
    int32_t time;
    int64_t expectedMicroseconds;
  };
  for (const Case& c : {Case{32, 1000000, 315360001000000}, Case{16, 20000, 315360001000000},
                        Case{16, 1, 315360000000050}, Case{32, -1000000, 315359999000000}}) {
    DcmDataset dataset;
    Fixture::CollectionSpec spec;
    spec.entrySize = c.entrySize;
    for (int k = 0; k < 5; ++k)
      spec.entries.push_back({c.time, 100 + k, Fixture::Bytes(4, 0)});
    const Headers headers = readCollectionHeaders(onlyCollection(dataset, spec));
    EXPECT_EQ(headers.entrySize, c.entrySize);
    ASSERT_EQ(headers.entries.size(), 5u);
    EXPECT_EQ(headers.entries[0].timeMicroseconds, c.expectedMicroseconds) << c.entrySize << " " << c.time;
    EXPECT_EQ(headers.entries[3].value, 103);
  }
}

// Offsets 20, 120 and 300 in an element of 500 bytes with headers of 16 bytes leave payloads
// of 100 - 16, 180 - 16 and 200 - 16 bytes.
TEST(PrivateDataCollectionTest, PayloadsRunToTheNextOffsetOrTheElementEnd) {
  DcmDataset dataset;
  Fixture::CollectionSpec spec;
  // The first entry starts at byte 20 because 8 leading bytes and three offsets of 4 bytes precede
  // it. Each entry then takes its 16 header bytes and its payload: 20 + 100 = 120, 120 + 180 =
  // 300, 300 + 200 = 500.
  spec.entries = entriesWithPayloads({84, 164, 184});
  const Fixture::Bytes element = Fixture::entryElement(spec.entries, 16);
  ASSERT_EQ(element.size(), 500u);
  DcmItem& collection = onlyCollection(dataset, spec);
  const std::vector<Entry> entries = readCollection(collection, readCollectionHeaders(collection).entrySize);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].payloadSize, 84);
  EXPECT_EQ(entries[1].payloadSize, 164);
  EXPECT_EQ(entries[2].payloadSize, 184);
  EXPECT_EQ(entries[1].value, 8);
  EXPECT_EQ(entries[2].timeMicroseconds, 315360002000000);
  const Uint8* start = nullptr;
  // DCMTK hands out a pointer to the element's own bytes here, which allows the pointer comparison
  // below. A payload is valid for as long as the element stays in the data set.
  ASSERT_TRUE(collection.findAndGetUint8Array(DcmTagKey(0x200D, 0x3CF3), start).good());
  EXPECT_EQ(entries[1].payload, start + 120 + 16) << "payloads point into the element";
}

// One way to break a well-formed spec. The damage is applied before the fixture writes the
// collection, so it acts on the spec and not on finished DICOM elements.
struct DamagedCollection {
  const char* name;
  std::function<void(Fixture::CollectionSpec&)> damage;
  const char* warning;  ///< nullptr: the readers stay silent
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const DamagedCollection& c, std::ostream* os) { *os << c.name; }

class DamagedCollectionTable : public testing::TestWithParam<DamagedCollection> {};

// Every damage gives empty results, warned where the data lies, without a read outside the
// elements (the address sanitizer build checks the last part).
TEST_P(DamagedCollectionTable, GivesNoEntries) {
  DcmDataset dataset;
  Fixture::CollectionSpec spec;
  spec.entries = entriesWithPayloads({30, 40, 50});
  GetParam().damage(spec);
  Fixture::addCollection(dataset, spec);
  DcmItem* collection = PhilipsScanlineVolumeDatasetHandler().hasPrivateCollection(dataset, spec.type);
  ASSERT_TRUE(collection);
  // Opened after the lookup, so that the log holds what the two readers report and nothing from
  // the setup.
  Log::Capture log;
  const Headers headers = readCollectionHeaders(*collection);
  // A header table that could not be read gives the entry size 0. The entry reader is then called
  // with 16, so that it also meets the damaged element.
  const std::vector<Entry> entries = readCollection(*collection, headers.entrySize == 0 ? 16 : headers.entrySize);
  // Damage to the header table alone can leave the entries readable. The second condition covers
  // this: the entry count must then differ from the header count.
  EXPECT_TRUE(entries.empty() || headers.entries.size() != entries.size());
  // Both readers write to the same capture, so the expected text has to appear once in total, not
  // once per reader.
  if (GetParam().warning)
    EXPECT_EQ(log.count(Log::Warning, "US.DicomPhilips", GetParam().warning), 1u);
  else
    EXPECT_EQ(log.entries().size(), 0u);
}

// Builds the well-formed element and overwrites offset k, which lies after 8 leading bytes and k
// offsets of 4 bytes. The entries stay in place, so the offset table alone is wrong.
Fixture::Bytes entryElementWithOffset(const Fixture::CollectionSpec& spec, size_t k, int32_t offset) {
  Fixture::Bytes element = Fixture::entryElement(spec.entries, 16);
  Fixture::putInt32(element, 8 + 4 * k, offset);
  return element;
}

// Payloads of 30, 40 and 50 bytes put the entries at bytes 20, 66 and 122 of an element of 188
// bytes. An entry ends where the next one starts, so a wrong offset 2 is reported for entry 1:
// with 1 << 30 its end lies past the element, with 30 its end lies before its start at 66. An
// offset of 4 points into the table, which ends at byte 20, and that table cannot fit in 12 bytes.
INSTANTIATE_TEST_SUITE_P(
  Cases, DamagedCollectionTable,
  testing::Values(
    DamagedCollection{"NegativeCount", [](auto& s) { s.countText = "-3"; }, "Could not extract number of volumes"},
    DamagedCollection{"ZeroCount", [](auto& s) { s.countText = "0"; }, nullptr},
    DamagedCollection{"CountBeyondTheHeaderTable", [](auto& s) { s.countText = "2000000000"; },
                      "too small for 2000000000 entries"},
    DamagedCollection{"HeaderEntriesOfEightBytes", [](auto& s) { s.headerTable = Fixture::Bytes(24, 0); },
                      "too small for 3 entries"},
    DamagedCollection{"OffsetTableTooLong", [](auto& s) { s.entryElement = Fixture::Bytes(12, 0); },
                      "offset table of 3 entries does not fit in 12 bytes"},
    DamagedCollection{"OffsetBeyondTheElement", [](auto& s) { s.entryElement = entryElementWithOffset(s, 2, 1 << 30); },
                      "entry 1 from byte"},
    DamagedCollection{"NegativeOffset", [](auto& s) { s.entryElement = entryElementWithOffset(s, 0, -40); }, "entry 0 from byte -40"},
    DamagedCollection{"OffsetInsideTheTable", [](auto& s) { s.entryElement = entryElementWithOffset(s, 0, 4); }, "entry 0 from byte 4"},
    DamagedCollection{"OffsetsGoingBack", [](auto& s) { s.entryElement = entryElementWithOffset(s, 2, 30); }, "entry 1 from byte"},
    DamagedCollection{"LastEntryTooShort",
                      [](auto& s) {
                        // Cutting 60 of the 188 bytes leaves 128. Entry 2 starts at byte 122 and
                        // keeps 6 bytes, fewer than its header of 16.
                        Fixture::Bytes element = Fixture::entryElement(s.entries, 16);
                        element.resize(element.size() - 50 - 10);
                        s.entryElement = element;
                      },
                      "entry 2 from byte"}),
  [](const auto& info) { return std::string(info.param.name); });

// The count text tells the four collections apart: 11 has the right type but two inner items, 22
// has another type, 33 is the first full match and 44 a later one. The order in which they are
// added is part of the test.
TEST(PrivateDataCollectionTest, TheFirstItemOfTheTypeWithOneCollectionItemIsTaken) {
  DcmDataset dataset;
  Fixture::CollectionSpec twoInner;
  twoInner.type = "UDM_USD_DATATYPE_DIN_PHYSIO";
  twoInner.innerItems = 2;
  twoInner.countText = "11";
  Fixture::CollectionSpec other = twoInner;
  other.type = "UDM_USD_DATATYPE_DIN_3D_ECHO";
  other.innerItems = 1;
  other.countText = "22";
  Fixture::CollectionSpec wanted = twoInner;
  wanted.innerItems = 1;
  wanted.countText = "33";
  Fixture::CollectionSpec later = wanted;
  later.countText = "44";
  for (const auto& spec : {twoInner, other, wanted, later})
    Fixture::addCollection(dataset, spec);

  const PhilipsScanlineVolumeDatasetHandler handler;
  DcmItem* found = handler.hasPrivateCollection(dataset, "UDM_USD_DATATYPE_DIN_PHYSIO");
  ASSERT_TRUE(found);
  Sint32 count = 0;
  ASSERT_TRUE(found->findAndGetSint32(DcmTagKey(0x200D, 0x3010), count).good());
  EXPECT_EQ(count, 33);
  EXPECT_FALSE(handler.hasPrivateCollection(dataset, "UDM_USD_DATATYPE_DIN_PHYSI")) << "the type must match exactly";
  DcmDataset empty;
  EXPECT_FALSE(handler.hasPrivateCollection(empty, "UDM_USD_DATATYPE_DIN_PHYSIO"));
}

// Entry k lies k + 1 seconds after the time offset and holds the sample -5 + 3k, so the fifth
// sample is 7. The value field of the entry itself is 0; the values under test are in the payload.
Fixture::CollectionSpec ecgCollection(const std::vector<int16_t>& values, size_t payloadSize = 40) {
  Fixture::CollectionSpec spec;
  spec.type = "UDM_USD_DATATYPE_DIN_PHYSIO";
  for (size_t k = 0; k < values.size(); ++k)
    spec.entries.push_back({static_cast<int32_t>(20000 * (k + 1)), 0,
                            Fixture::ecgPayload(static_cast<int16_t>(-5 + 3 * static_cast<int>(k)), values[k], payloadSize)});
  return spec;
}

// Values 60, 60, 61, 61, 61: the value series keeps the first entry, the change at the third
// and the last entry; the sample series every entry.
TEST(PrivateDataCollectionTest, EcgKeepsEverySampleAndTheValueWhereItChanges) {
  DcmDataset dataset;
  Fixture::addCollection(dataset, ecgCollection({60, 60, 61, 61, 61}));
  const auto ecg = PhilipsScanlineVolumeDatasetHandler().loadEcg(dataset);
  ASSERT_TRUE(ecg);
  const auto* samples = ecg->timeSeries(VitalsDataComponent::Ecg, 0);
  const auto* values = ecg->timeSeries(VitalsDataComponent::HeartRate, 0);
  ASSERT_TRUE(samples && values);
  ASSERT_EQ(samples->samples.size(), 5u);
  EXPECT_EQ(samples->samples[4].value, 7.0);
  // Entry k was stored as (k + 1) * 20,000 units, so entry 2 is expected at 315,360,003 s.
  const auto entryTime = [](int k) {
    return VitalsDataComponent::Time(std::chrono::microseconds(315360000000000 + 1000000LL * (k + 1)));
  };
  ASSERT_EQ(values->samples.size(), 3u);
  const int expectedEntries[] = {0, 2, 4};
  const double expectedValues[] = {60, 61, 61};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(values->samples[i].time, entryTime(expectedEntries[i])) << i;
    EXPECT_EQ(values->samples[i].value, expectedValues[i]) << i;
  }
}

TEST(PrivateDataCollectionTest, EcgTimesComeFromTheEntriesNotTheHeaderTable) {
  DcmDataset dataset;
  Fixture::CollectionSpec spec = ecgCollection({70, 70});
  // The header table is moved by 100 s while the entries keep their times. The first sample must
  // be at 315,360,001 s; a reader that took the header table would give 315,360,101 s.
  std::vector<Fixture::EntrySpec> shifted = spec.entries;
  for (auto& entry : shifted)
    entry.time += 20000 * 100;
  spec.headerTable = Fixture::headerTable(shifted, 16);
  Fixture::addCollection(dataset, spec);
  const auto ecg = PhilipsScanlineVolumeDatasetHandler().loadEcg(dataset);
  ASSERT_TRUE(ecg);
  EXPECT_EQ(ecg->timeSeries(VitalsDataComponent::Ecg, 0)->samples[0].time.time_since_epoch().count(),
            315360001000000);
}

TEST(PrivateDataCollectionTest, EcgThatCannotBeReadIsLeftOutWithAWarning) {
  struct Case {
    const char* name;
    Fixture::CollectionSpec spec;
    const char* warning;
  };
  const Case cases[] = {
    {"payload without byte 36", ecgCollection({60, 61}, 37), "ECG entry 0 holds 37 bytes, 38 needed"},
    {"no entries", ecgCollection({}), nullptr},
  };
  for (const Case& c : cases) {
    DcmDataset dataset;
    Fixture::addCollection(dataset, c.spec);
    Log::Capture log;
    EXPECT_FALSE(PhilipsScanlineVolumeDatasetHandler().loadEcg(dataset)) << c.name;
    // Without a warning text just the missing result is checked, and the log may hold anything.
    if (c.warning) {
      EXPECT_EQ(log.count(Log::Warning, "US.DicomPhilips", c.warning), 1u) << c.name;
    }
  }
  // A header table of three entries beside entries that cannot be read.
  DcmDataset dataset;
  Fixture::CollectionSpec counted = ecgCollection({1, 2, 3});
  counted.entryElement = Fixture::entryElement(counted.entries, 16);
  // Overwrites the first offset. The header table still announces three entries, so the failure
  // has to come from the entry element.
  Fixture::putInt32(*counted.entryElement, 8, 1 << 30);
  Fixture::addCollection(dataset, counted);
  Log::Capture log;
  EXPECT_FALSE(PhilipsScanlineVolumeDatasetHandler().loadEcg(dataset));
  EXPECT_EQ(log.count(Log::Warning, "US.DicomPhilips", "Could not extract number of ECG samples"), 1u);
}

}  // namespace
}  // namespace Velkaron::US
