/*
 * Checks how the text header of a MetaImage file is split into keys, decoded into sizes, types and
 * a pose, and refused or warned about when something is wrong. The texts are built in memory, and
 * no file is opened, even where a header names one. Headers that cannot be read correctly make
 * parse throw a runtime_error naming the line or key, while unknown keys are kept and reported
 * through ignoredKeysWarning. Line numbers in the messages count from 1 and depend on the fixed
 * lines that each test puts in front.
 */
#include "sdk/lib/MetaImageHeader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <string>

using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

// The blanks after CompressedDataSize and DimSize are part of the test, since values must come
// back trimmed. The text ends with the ElementDataFile line, so its length is also the offset at
// which pixel data would start.
const std::string kSequenceHeader =
    "ObjectType = Image\n"
    "NDims = 3\n"
    "AnatomicalOrientation = RAI\n"
    "BinaryData = True\n"
    "BinaryDataByteOrderMSB = False\n"
    "CompressedData = True\n"
    "CompressedDataSize = 20002            \n"
    "DimSize = 200 150 20              \n"
    "ElementNumberOfChannels = 1\n"
    "ElementSpacing = 1 1 1\n"
    "ElementType = MET_UCHAR\n"
    "Offset = 0 0 0\n"
    "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
    "UltrasoundImageOrientation = MFA\n"
    "Seq_Frame0000_ProbeToTrackerTransform = 0.95 -0.26 0.12 -190.8 0.26 0.96 -0.03 -98.09 -0.11 0.06 0.99 "
    "-1949.07 0 0 0 1\n"
    "Seq_Frame0000_ProbeToTrackerTransformStatus = OK\n"
    "Seq_Frame0000_Timestamp = 345.627957\n"
    "Seq_Frame0001_ProbeToTrackerTransformStatus = INVALID\n"
    "ElementDataFile = LOCAL\n";

/// A minimal valid header with `extra` lines in front of ElementDataFile.
std::string header(const std::string& extra, const std::string& dataFile = "LOCAL") {
  return "NDims = 3\nDimSize = 4 3 2\nElementType = MET_SHORT\n" + extra + "ElementDataFile = " + dataFile + "\n";
}

}  // namespace

TEST(MetaImageHeader, KeepsEveryKeyInOrderAndFindsThem) {
  // The bytes after the header contain an equals sign on purpose: a parser that read on would find
  // one more key.
  const std::string text = kSequenceHeader + "binary pixels \x01\x02 = follow";
  const MetaImageHeader h = MetaImageHeader::parse(text);

  ASSERT_EQ(h.entries().size(), 19u);
  EXPECT_EQ(h.entries().front().key, "ObjectType");
  EXPECT_EQ(h.entries()[14].key, "Seq_Frame0000_ProbeToTrackerTransform");
  EXPECT_EQ(h.entries()[14].line, 15);
  EXPECT_EQ(h.entries().back().key, "ElementDataFile");
  EXPECT_EQ(h.value("Seq_Frame0001_ProbeToTrackerTransformStatus"), "INVALID");
  EXPECT_EQ(h.value("CompressedDataSize"), "20002");  // blanks around values dropped
  // Index 3 is the end of the first row of the 4 x 4 matrix. All 16 numbers must be there.
  EXPECT_EQ(h.numbers("Seq_Frame0000_ProbeToTrackerTransform", 16)[3], -190.8);
  EXPECT_DOUBLE_EQ(h.number("Seq_Frame0000_Timestamp"), 345.627957);
  EXPECT_FALSE(h.contains("seq_frame0000_timestamp"));  // keys are case-sensitive
  // A missing key gives a null pointer from find but an exception from value.
  EXPECT_EQ(h.find("Missing"), nullptr);
  EXPECT_THAT([&] { h.value("Missing"); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("'Missing'")));
  // The pixel data begins right after the ElementDataFile line and is not looked at.
  EXPECT_EQ(h.dataOffset(), kSequenceHeader.size());
}

TEST(MetaImageHeader, DecodesTheStandardKeys) {
  const MetaImageHeader h = MetaImageHeader::parse(kSequenceHeader);
  EXPECT_EQ(h.nDims(), 3);
  EXPECT_EQ(h.dimSize(), Eigen::Vector3i(200, 150, 20));
  EXPECT_EQ(h.elementType(), PixelType::UByte);
  EXPECT_EQ(h.elementTypeName(), "MET_UCHAR");
  EXPECT_EQ(h.channels(), 1);
  EXPECT_TRUE(h.hasSpacing());
  EXPECT_TRUE(h.compressed());
  EXPECT_EQ(h.compressedDataSize(), 20002u);
  EXPECT_FALSE(h.byteOrderMSB());
  EXPECT_TRUE(h.binaryData());
  EXPECT_EQ(h.anatomicalOrientation(), "RAI");
  EXPECT_EQ(h.dataFile().kind, MetaImageHeader::DataFile::Kind::Local);
  // This is the size of the pixels once unpacked, 600000 bytes, and not the 20002 bytes of
  // CompressedDataSize.
  EXPECT_EQ(h.dataSize(), 200u * 150u * 20u);
}

TEST(MetaImageHeader, DefaultsWhenOptionalKeysAreAbsent) {
  const MetaImageHeader h = MetaImageHeader::parse("NDims = 2\nDimSize = 5 7\nElementType = MET_DOUBLE\n"
                                                   "ElementDataFile = image.raw");  // no final line end
  // A 2D image is treated as a volume with one slice, so the missing third size becomes 1.
  EXPECT_EQ(h.dimSize(), Eigen::Vector3i(5, 7, 1));
  EXPECT_EQ(h.spacing(), Eigen::Vector3d::Ones());
  // The spacing of 1 is only a default here; hasSpacing lets a caller tell it from a spacing of 1
  // written in the file.
  EXPECT_FALSE(h.hasSpacing());
  EXPECT_EQ(h.offset(), Eigen::Vector3d::Zero());
  EXPECT_EQ(h.direction(), Eigen::Matrix3d::Identity());
  EXPECT_FALSE(h.compressed());
  EXPECT_FALSE(h.compressedDataSize().has_value());
  EXPECT_EQ(h.headerSize(), 0);
  // 35 pixels of 8 bytes each, 280 bytes.
  EXPECT_EQ(h.dataSize(), 5u * 7u * 8u);
  EXPECT_EQ(h.dataFile().kind, MetaImageHeader::DataFile::Kind::File);
  EXPECT_EQ(h.dataFile().fileName(0), "image.raw");
}

TEST(MetaImageHeader, WindowsLineEndsBlankLinesAndLongLines) {
  // A value of 1048576 characters makes sure that no fixed line length cuts it.
  const std::string longValue(1 << 20, 'x');
  const std::string text = "NDims = 2\r\n\r\n   \r\nDimSize =\t3 4\r\nElementType = MET_FLOAT\r\nLong = " + longValue +
                           "\r\nBinaryDataByteOrderMSB = true\r\nElementDataFile = LOCAL\r\n\x7f\x80";
  const MetaImageHeader h = MetaImageHeader::parse(text);
  EXPECT_EQ(h.dimSize(), Eigen::Vector3i(3, 4, 1));
  EXPECT_EQ(h.value("Long").size(), longValue.size());
  EXPECT_EQ(h.find("ElementDataFile")->line, 8);
  // The carriage return must not stay in the value, or LOCAL would be taken for a file name.
  EXPECT_EQ(h.value("ElementDataFile"), "LOCAL");
  EXPECT_TRUE(h.byteOrderMSB());
  // Both characters of the line end belong to the header. The two bytes behind it are pixel data,
  // whatever their values.
  EXPECT_EQ(h.dataOffset(), text.size() - 2);
}

TEST(MetaImageHeader, TypedAccessReportsTheKey) {
  // These keys are unknown to the header and are kept as text. They are converted only when asked
  // for, so the bad entry in List does not stop parse.
  const MetaImageHeader h =
      MetaImageHeader::parse(header("Count = +12\nRatio = 2.5e-3\nFlag = FALSE\nList = 1 2 x\nWord = abc\n"));
  // A leading plus sign is accepted.
  EXPECT_EQ(h.integer("Count"), 12);
  EXPECT_DOUBLE_EQ(h.number("Ratio"), 0.0025);
  // The word is recognised in any of the cases used here: FALSE, True and true.
  EXPECT_FALSE(h.boolean("Flag"));
  EXPECT_THAT([&] { h.integer("Ratio"); }, ::testing::ThrowsMessage<std::runtime_error>(
                                               HasSubstr("line 5, key 'Ratio': expected an integer, found '2.5e-3'")));
  EXPECT_THAT([&] { h.numbers("List", 3); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("key 'List': 'x' is not a number")));
  // The count is checked before the entries are converted, so the message is about three values
  // and not about the x.
  EXPECT_THAT([&] { h.numbers("List", 2); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("expected 2 numbers, found 3 values")));
  EXPECT_THAT([&] { h.boolean("Word"); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("expected True or False, found 'abc'")));
}

TEST(MetaImageHeader, OriginAndOrientationSynonymsAndTheAxisOrderOfTransformMatrix) {
  // Voxel x runs along world +y, voxel y along world -x.
  const MetaImageHeader h = MetaImageHeader::parse(header("Position = 1 2 3\nOrientation = 0 1 0 -1 0 0 0 0 1\n"));
  EXPECT_EQ(h.offset(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(h.direction().col(0), Eigen::Vector3d(0, 1, 0));
  EXPECT_EQ(h.direction().col(1), Eigen::Vector3d(-1, 0, 0));
  EXPECT_EQ(h.direction().col(2), Eigen::Vector3d(0, 0, 1));

  // With two dimensions the four numbers are two axes, (0, 1) and (-1, 0). The third axis is
  // filled in as (0, 0, 1) and the third offset as 0.
  const MetaImageHeader planar = MetaImageHeader::parse(
      "NDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nOrigin = 5 6\nRotation = 0 1 -1 0\nElementDataFile = LOCAL\n");
  Eigen::Matrix3d expected;
  expected << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_EQ(planar.direction(), expected);
  EXPECT_EQ(planar.offset(), Eigen::Vector3d(5, 6, 0));

  // Synonyms that agree are accepted, and give their common value.
  const MetaImageHeader agreeing = MetaImageHeader::parse(
      header("Offset = 1 2 3\nOrigin = 1.0 2 3\nElementByteOrderMSB = true\nBinaryDataByteOrderMSB = 1\n"));
  // The values are compared as numbers, not as text, so "1" and "1.0" agree.
  EXPECT_EQ(agreeing.offset(), Eigen::Vector3d(1, 2, 3));
  // In the same way "true" and "1" both mean True.
  EXPECT_TRUE(agreeing.byteOrderMSB());
}

TEST(MetaImageHeader, PoseOfAKnownHeaderComputedByHand) {
  const MetaImageHeader h = MetaImageHeader::parse(
      "NDims = 3\nDimSize = 3 5 7\nElementType = MET_UCHAR\nElementSpacing = 0.5 1 2\nOffset = 10 20 30\n"
      "TransformMatrix = 0 1 0 -1 0 0 0 0 1\nElementDataFile = LOCAL\n");
  // Centre voxel (1, 2, 3) lies at offset + 1 * 0.5 * (0, 1, 0) + 2 * 1 * (-1, 0, 0) + 3 * 2 * (0, 0, 1).
  Eigen::Matrix4d expected;
  // The last column is (10 - 2, 20 + 0.5, 30 + 6), the world position of the volume's centre.
  // Spacing does not appear in the rotation part because image coordinates already include it.
  expected << 0, -1, 0, 8,  //
      1, 0, 0, 20.5,        //
      0, 0, 1, 36,          //
      0, 0, 0, 1;
  EXPECT_TRUE(h.imageToWorld().isApprox(expected, 1e-15)) << h.imageToWorld();
  // The first voxel's centre, in image coordinates (-(dims - 1) / 2 * spacing), lands on Offset.
  const Eigen::Vector4d firstVoxel(-0.5, -2, -6, 1);
  // For x the product is -1 * -2 + 8 = 10, for y it is -0.5 + 20.5 = 20 and for z it is -6 + 36 =
  // 30.
  EXPECT_TRUE((h.imageToWorld() * firstVoxel).isApprox(Eigen::Vector4d(10, 20, 30, 1)));
}

TEST(MetaImageHeader, DataFileForms) {
  using Kind = MetaImageHeader::DataFile::Kind;
  // The list follows the ElementDataFile line, one name to a line. Blank lines are skipped, blanks
  // around a name are dropped but those inside it kept, and the last name needs no line end. There
  // must be two names, as the header has two slices.
  const MetaImageHeader list =
      MetaImageHeader::parse(header("", "LIST 2D") + "slice0.raw\r\n\n  slice 1.raw  ");
  EXPECT_EQ(list.dataFile().kind, Kind::List);
  ASSERT_EQ(list.dataFile().fileCount(), 2u);
  EXPECT_EQ(list.dataFile().fileName(1), "slice 1.raw");

  // The three numbers are first, last and step. Counting from 7 to 5 in steps of -2 gives 7 and 5,
  // one file for each of the two slices. In the names %% stands for a single percent sign, and
  // %03d pads with zeros to three digits.
  const MetaImageHeader pattern = MetaImageHeader::parse(header("", "img%%_%03d.raw 7 5 -2"));
  EXPECT_EQ(pattern.dataFile().kind, Kind::Pattern);
  ASSERT_EQ(pattern.dataFile().fileCount(), 2u);
  EXPECT_EQ(pattern.dataFile().fileName(0), "img%_007.raw");
  EXPECT_EQ(pattern.dataFile().fileName(1), "img%_005.raw");
  EXPECT_THROW(pattern.dataFile().fileName(2), std::out_of_range);

  // The blank inside the name must not split it into a pattern and its numbers.
  const MetaImageHeader spaced = MetaImageHeader::parse(header("", "my data.raw"));
  EXPECT_EQ(spaced.dataFile().kind, Kind::File);
  EXPECT_EQ(spaced.dataFile().fileName(0), "my data.raw");
}

TEST(MetaImageHeader, MalformedHeadersGiveClearErrors) {
  const std::string dims = "NDims = 3\nDimSize = 4 3 2\n";
  const std::string type = "ElementType = MET_SHORT\n";
  const std::string local = "ElementDataFile = LOCAL\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // Several cases sit on a limit. 2147483648 is one above the largest int, and three sizes of
  // 2147483647 overflow a 64-bit byte count. Two slices of 6e11 mm span 1.2e12 mm, just over the
  // limit of 1e12. A file pattern with step 0 or with the extreme 64-bit bounds must be refused
  // without looping forever or overflowing. Where dims, type and local are joined around a case,
  // the rest of the header is valid, so only the changed part can cause the error.
  const Case cases[] = {
      {"", "no 'ElementDataFile' line"},
      {dims + type, "no 'ElementDataFile' line"},
      {"\x89PNG\r\n\x1a\n\x00\x00", "line 1: expected 'Key = Value', found '?PNG'"},
      {dims + "just words\n" + type + local, "line 3: expected 'Key = Value', found 'just words'"},
      {dims + " = 5\n" + type + local, "line 3: no key in front of '='"},
      // Bytes outside printable ASCII that hide a key the reader uses: a byte-order mark in
      // front of a later line (two files joined), a control byte, a no-break space. Passed over
      // as an unknown key, the key they hide would be lost without a word.
      {dims + "\xef\xbb\xbf" "ElementSpacing = 2 2 2\n" + type + local,
       "line 3: the key '???ElementSpacing' starts with a byte-order mark, which no MetaImage key holds"},
      {dims + type + "  \xef\xbb\xbf ElementDataFile = LOCAL\n", "line 4: the key '??? ElementDataFile' starts with a byte-order mark"},
      {dims + "\x01" "ElementSpacing = 2 2 2\n" + type + local,
       "line 3: the key '?ElementSpacing' holds the byte 0x01, which no MetaImage key holds; it hides the key "
       "ElementSpacing"},
      {dims + "ElementSpacing\xc2\xa0 = 2 2 2\n" + type + local, "the key 'ElementSpacing?" "?' holds the byte 0xC2"},
      {dims + type + "\x1bSeq_Frame0000_ProbeToTrackerTransform = 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n" + local,
       "line 4: the key '?Seq_Frame0000_ProbeToTrackerTransform' holds the byte 0x1B"},
      {dims + type + "ElementType = MET_INT\n" + local, "MetaImage header: ElementType is given twice, by line 3 and line 4, where one is read"},
      {"DimSize = 4 3 2\n" + type + local, "the key 'NDims' is missing"},
      {"NDims = three\nDimSize = 4 3 2\n" + type + local, "key 'NDims': expected an integer, found 'three'"},
      {"NDims = 4\nDimSize = 4 3 2 1\n" + type + local, "4 dimensions; only 2D and 3D images are read"},
      {"NDims = 1\nDimSize = 4\n" + type + local, "1 dimensions"},
      {"NDims = 3\n" + type + local, "the key 'DimSize' is missing"},
      {"NDims = 3\nDimSize = 4 3\n" + type + local, "key 'DimSize': expected 3 integers, found 2 values"},
      {"NDims = 3\nDimSize = 4 0 3\n" + type + local, "key 'DimSize': size 0 out of range"},
      {"NDims = 3\nDimSize = 4 -3 3\n" + type + local, "size -3 out of range"},
      {"NDims = 3\nDimSize = 4 2147483648 3\n" + type + local, "size 2147483648 out of range"},
      {"NDims = 3\nDimSize = 4 3.5 3\n" + type + local, "'3.5' is not an integer"},
      {"NDims = 3\nDimSize = 99999999999999999999 3 3\n" + type + local, "is not an integer"},
      {"NDims = 3\nDimSize = 2147483647 2147483647 2147483647\nElementType = MET_DOUBLE\n" + local,
       "more than 2^63 bytes"},
      {dims + local, "the key 'ElementType' is missing"},
      {dims + "ElementType = MET_LONG_LONG\n" + local, "'MET_LONG_LONG' is not supported"},
      {dims + type + "ElementNumberOfChannels = 0\n" + local, "key 'ElementNumberOfChannels': 0 out of range"},
      {dims + type + "ElementNumberOfChannels = 100000\n" + local, "100000 out of range"},
      {dims + type + "ElementSpacing = 1 0 1\n" + local, "key 'ElementSpacing': the y spacing 0 is not a positive number"},
      {dims + type + "ElementSpacing = 1 -2 1\n" + local, "spacing -2 is not a positive number"},
      {dims + type + "ElementSpacing = 1 nan 1\n" + local, "is not a positive number"},
      {dims + type + "ElementSpacing = 1 1\n" + local, "expected 3 numbers, found 2 values"},
      {dims + type + "ElementSpacing = 1e308 1 1\n" + local,
       "key 'ElementSpacing': the x spacing 1e+308 mm makes the 4 pixels span inf mm, more than the 1e+12 mm"},
      {dims + type + "ElementSpacing = 1 1 6e11\n" + local, "the z spacing 6e+11 mm makes the 2 pixels span 1.2e+12 mm"},
      {dims + type + "TransformMatrix = 1e300 0 0 0 1 0 0 0 1\nElementSpacing = 1e11 1 1\n" + local,
       "key 'ElementSpacing': the image's pose is not finite"},
      {dims + type + "Offset = 1 2 3\nOrigin = 1 2 4\n" + local, "key 'Origin': disagrees with 'Offset' (line 4)"},
      {dims + type + "Offset = 1 inf 3\n" + local, "key 'Offset': not a finite number"},
      {dims + type + "TransformMatrix = 1 0 0 0 1 0 0 0 0\n" + local, "key 'TransformMatrix': the matrix is singular"},
      {dims + type + "TransformMatrix = 1 0 0 1\n" + local, "expected 9 numbers, found 4 values"},
      {dims + type + "BinaryDataByteOrderMSB = True\nElementByteOrderMSB = False\n" + local,
       "key 'ElementByteOrderMSB': disagrees with 'BinaryDataByteOrderMSB'"},
      {dims + type + "CompressedData = Maybe\n" + local, "key 'CompressedData': expected True or False"},
      {dims + type + "CompressedDataSize = -5\n" + local, "key 'CompressedDataSize': negative size"},
      {dims + type + "HeaderSize = -2\n" + local, "key 'HeaderSize': must be -1"},
      {"ObjectType = Transform\n" + dims + type + local, "key 'ObjectType': 'Transform' is not an image"},
      {dims + type + "ElementDataFile =   \n", "key 'ElementDataFile': no data file named"},
      {dims + type + "ElementDataFile = LIST\none.raw\n", "the list names 1 files, but the image has 2 slices"},
      {dims + type + "ElementDataFile = LIST 3D\na\nb\n", "'LIST' or 'LIST 2D'"},
      {"NDims = 2\nDimSize = 4 3\n" + type + "ElementDataFile = LIST\na\nb\nc\n", "for 3D images only"},
      {dims + type + "ElementDataFile = s%d_%d.raw 1 2 1\n", "exactly one integer conversion"},
      {dims + type + "ElementDataFile = s%s.raw 1 2 1\n", "exactly one integer conversion"},
      {dims + type + "ElementDataFile = s%d.raw 1 5 1\n", "do not name one file per slice (2 slices)"},
      {dims + type + "ElementDataFile = s%d.raw 1 1 0\n", "do not name one file per slice"},
      {dims + type + "ElementDataFile = s%d.raw -9223372036854775808 9223372036854775807 1\n",
       "do not name one file per slice"},
  };
  // Each text is parsed on its own. An exception of another type than runtime_error is not caught
  // here and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      MetaImageHeader::parse(c.text);
      // Reached only if parse accepted the text. This records a failure without throwing, so the
      // loop goes on to the next case.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // The common prefix must open the message, while the text from the table may stand anywhere
      // in it.
      EXPECT_THAT(e.what(), ::testing::StartsWith("MetaImage header"));
    }
  }
}

// An unknown key is another reader's business (docs/file-format.md), but one a small edit from
// a key of the format is most likely that key misspelt, which leaves the image read without it:
// "ElementSpacinq" reads the volume at spacing 1 x 1 x 1. It is named with the nearest key.
TEST(MetaImageHeader, MisspeltKeysAreNamedWithTheKeyMeant) {
  const MetaImageHeader misspelt = MetaImageHeader::parse(header("ElementSpacinq = 2 2 2\nelementtype = x\n"));
  // The suggestion is only a hint: the misspelt value must not be taken as the spacing.
  EXPECT_FALSE(misspelt.hasSpacing());
  EXPECT_EQ(misspelt.ignoredKeysWarning(),
            "ElementSpacinq (line 4) is ignored: no such key is read (did you mean ElementSpacing?); "
            "elementtype (line 5) is ignored: no such key is read (did you mean ElementType?)");

  // Per-frame and general keys of a sequence file, the format's other standard keys and keys far
  // from any key read are not named.
  EXPECT_EQ(MetaImageHeader::parse(kSequenceHeader).ignoredKeysWarning(), "");
  EXPECT_EQ(MetaImageHeader::parse(header("Kinds = domain domain list\nID = 3\nElementSize = 1 1 1\n"))
                .ignoredKeysWarning(),
            "");
}

// ITK reads an unknown key whatever its bytes, skipping it: so does the header, naming it in a
// warning. A key in UTF-8 or with a control byte in it hides no key the reader uses.
TEST(MetaImageHeader, UnknownKeysOfAnyBytesAreSkippedAndNamed) {
  // Without the odd bytes these keys would read Kommentar_Lnge, Notiz and Key, none of which the
  // header uses, so parsing goes on. The same kind of byte in front of ElementSpacing is an error
  // in MalformedHeadersGiveClearErrors.
  const MetaImageHeader h = MetaImageHeader::parse(
      header("Kommentar_L\xc3\xa4nge = 3\n\xef\xbb\xbfNotiz = a\nKe\x01y = 5\nElementSpacing = 2 2 2\n"));
  // The known key after the three odd ones must still be read.
  EXPECT_EQ(h.spacing(), Eigen::Vector3d(2, 2, 2));
  EXPECT_EQ(h.value("Kommentar_L\xc3\xa4nge"), "3");  // kept for other readers, as every unknown key
  // Each byte outside printable ASCII is shown as one question mark, so the two-byte letter gives
  // two and the byte-order mark three. Only the first such byte is named: 0xC3, not the 0xA4
  // behind it.
  EXPECT_EQ(h.ignoredKeysWarning(),
            "Kommentar_L??nge (line 4) is ignored: no such key is read: it holds the byte 0xC3, which no MetaImage "
            "key holds; "
            "???Notiz (line 5) is ignored: no such key is read: it starts with a byte-order mark, which no MetaImage "
            "key holds (are two files joined into one?); "
            "Ke?y (line 6) is ignored: no such key is read: it holds the byte 0x01, which no MetaImage key holds");
  // One near a key read is named with it, whatever its bytes.
  EXPECT_EQ(MetaImageHeader::parse(header("ElementSpac\xc4\xb1ng = 2 2 2\n")).ignoredKeysWarning(),
            "ElementSpac??ng (line 4) is ignored: no such key is read: it holds the byte 0xC4, which no MetaImage key "
            "holds (did you mean ElementSpacing?)");
}

// Older writers give ElementSize alone; ITK takes it for the spacing where ElementSpacing is
// missing, and so does the header. ElementSpacing, where given, is the spacing.
TEST(MetaImageHeader, ElementSizeGivesTheSpacingWhereElementSpacingIsMissing) {
  const MetaImageHeader sized = MetaImageHeader::parse(header("ElementSize = 0.5 0.25 2\n"));
  EXPECT_TRUE(sized.hasSpacing());
  EXPECT_EQ(sized.spacing(), Eigen::Vector3d(0.5, 0.25, 2));
  // ElementSize was used here, so it must not be reported as ignored.
  EXPECT_EQ(sized.ignoredKeysWarning(), "");

  // ElementSize comes first in the text, so the order of the lines does not decide. The two may
  // also differ, unlike Offset and Origin, whose disagreement is an error.
  const MetaImageHeader both = MetaImageHeader::parse(header("ElementSize = 0.5 0.25 2\nElementSpacing = 1 1 3\n"));
  EXPECT_EQ(both.spacing(), Eigen::Vector3d(1, 1, 3));

  // Two values suffice for a 2D image; the third spacing becomes 1.
  const MetaImageHeader planar = MetaImageHeader::parse(
      "NDims = 2\nDimSize = 4 3\nElementType = MET_UCHAR\nElementSize = 0.3 0.4\nElementDataFile = LOCAL\n");
  EXPECT_EQ(planar.spacing(), Eigen::Vector3d(0.3, 0.4, 1));

  // A spacing taken from ElementSize has to be positive as well, and the error names the key that
  // stands in the file.
  EXPECT_THAT([] { MetaImageHeader::parse(header("ElementSize = 0.5 0 2\n")); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr("line 4, key 'ElementSize': the y spacing 0 is not a positive number")));
}

TEST(MetaImageHeader, ElementTypeNames) {
  // Going from type to name and back must give the same type, so no two of these eight share a
  // name.
  for (PixelType type : {PixelType::UByte, PixelType::Byte, PixelType::UShort, PixelType::Short, PixelType::UInt,
                         PixelType::Int, PixelType::Float, PixelType::Double})
    EXPECT_EQ(MetaImageHeader::elementTypeOf(MetaImageHeader::elementTypeName(type)), type);
  EXPECT_EQ(MetaImageHeader::elementTypeName(PixelType::Short), "MET_SHORT");
  EXPECT_EQ(MetaImageHeader::elementTypeOf("MET_CHAR"), PixelType::Byte);
  // An unknown name gives an empty result here. Only parse turns an unsupported type into an
  // exception, as the MET_LONG_LONG case shows.
  EXPECT_FALSE(MetaImageHeader::elementTypeOf("MET_ULONG").has_value());
}
