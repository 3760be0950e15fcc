#pragma once

#include "sdk/lib/DataCodes.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// The text header of a MetaImage file (".mha" with the pixels after the header, ".mhd" with
/// the pixels in a separate file), as docs/file-format.md describes it.
///
/// The header is a sequence of "Key = Value" lines; "ElementDataFile" is the last key: in an
/// ".mha" file the pixel data starts right after its line. Every key is kept, in file order,
/// with its value and line number (sequence files carry thousands of per-frame keys such as
/// "Seq_Frame0012_ProbeToTrackerTransform"), and can be looked up by name.
///
/// parse() checks the standard keys the pixels depend on (dimensions, element type, channels,
/// spacing, origin, orientation, byte order, compression, data file) and decodes them once, so
/// a header that parses describes an image whose byte size fits in 64 bits. It does not look at
/// any file: whether the data is really there is the reader's question (MetaImageReader).
///
/// Errors throw std::runtime_error naming the line and the key ("line 7, key 'DimSize':
/// expected 3 integers, found 2"). A key holding bytes no key of the format holds (a byte-order
/// mark, a control byte, non-ASCII text) is passed over as an unknown key, as ITK passes it
/// over, unless those bytes hide a key that is read ("\xEF\xBB\xBFElementSpacing", a per-frame
/// key of a tracked sequence): then the header is refused naming its line.
class VELKARON_LIB_EXPORT MetaImageHeader {
public:
  /// One "Key = Value" line: key and value with the blanks around them removed
  /// (AsciiText::trimmed), and the line's number (1 for the first line).
  struct Entry {
    std::string key;
    std::string value;
    int line = 0;
  };

  /// Where the pixel data is ("ElementDataFile").
  struct DataFile {
    enum class Kind {
      Local,    ///< "LOCAL": right after the header, in the same file
      File,     ///< one file, named relative to the header's folder
      List,     ///< "LIST": one file per slice, named on the lines after the key
      Pattern,  ///< "name%03d.raw first last step": one file per slice, numbered
    };
    Kind kind = Kind::Local;
    /// File: the file name; Pattern: the pattern (exactly one integer conversion).
    std::string name;
    /// List: the file names, one per slice, in slice order.
    std::vector<std::string> names;
    /// Pattern: the numbers put into the pattern, first to last (inclusive) in steps of `step`.
    long long first = 0;
    long long last = 0;
    long long step = 1;

    /// Number of files: 1 for File, 0 for Local.
    size_t fileCount() const;
    /// Name of file i (0-based) of a File, List or Pattern; throws std::out_of_range.
    std::string fileName(size_t i) const;
  };

  /// Parses the header at the start of `text` (a whole ".mha" file may be passed: bytes after
  /// the "ElementDataFile" line are not looked at, except for "LIST", whose file names are the
  /// remaining lines). Lines end with "\n" or "\r\n"; they may be of any length. Throws
  /// std::runtime_error for a malformed line, a repeated key, a missing or malformed standard
  /// key, or a header without "ElementDataFile".
  static MetaImageHeader parse(std::string_view text);

  /// The key of one header line: the text in front of its first '=' without the blanks
  /// (AsciiText::isBlank) around it; empty for a line without '='. parse() and a reader looking
  /// for the end of the header split lines alike.
  static std::string_view keyOf(std::string_view line);
  /// Whether an "ElementDataFile" value names a file list ("LIST" or "LIST 2D", any case), whose
  /// file names are the lines after it.
  static bool namesFileList(std::string_view value);

  /// The "ElementType" name of a pixel type ("MET_USHORT" for PixelType::UShort).
  static std::string_view elementTypeName(PixelType type);
  /// The pixel type of an "ElementType" name; nullopt for a name not read.
  static std::optional<PixelType> elementTypeOf(std::string_view name);

  /// The unknown keys parse() passed over that a user should hear of, joined by "; "; empty
  /// when there is none: each at most two edits from a key of the format, which the user most
  /// likely meant ("ElementSpacinq (line 5) is ignored: no such key is read (did you mean
  /// ElementSpacing?)"), and each holding bytes no key of the format holds ("Kommentar_L??nge
  /// (line 4) is ignored: no such key is read: it holds the byte 0xC3, which no MetaImage key
  /// holds"). Other unknown keys (a sequence file's per-frame keys) are another reader's
  /// business and are not named.
  const std::string& ignoredKeysWarning() const { return m_ignoredKeysWarning; }

  /// Byte offset, in the text given to parse(), of the first byte after the line of
  /// "ElementDataFile": where LOCAL pixel data begins.
  size_t dataOffset() const { return m_dataOffset; }

  // -- every key ---------------------------------------------------------------------------
  /// All keys in file order ("ElementDataFile" last).
  const std::vector<Entry>& entries() const { return m_entries; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// The entry of `key` (exact, case-sensitive match), or null.
  const Entry* find(std::string_view key) const;
  /// The value of `key`; throws std::runtime_error when it is missing.
  const std::string& value(std::string_view key) const;
  /// The value as one integer, one number, a boolean ("True"/"False" in any case, "1"/"0"),
  /// or a list of `count` integers or numbers (any blanks between them). Throw
  /// std::runtime_error naming the key when it is missing or does not read as asked.
  long long integer(std::string_view key) const;
  double number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<long long> integers(std::string_view key, size_t count) const;
  std::vector<double> numbers(std::string_view key, size_t count) const;

  // -- standard keys, checked and decoded by parse() ---------------------------------------
  /// "NDims": 2 or 3.
  int nDims() const { return m_nDims; }
  /// "DimSize": x, y and z (1 for 2D); each at least 1.
  const Eigen::Vector3i& dimSize() const { return m_dimSize; }
  /// "ElementType" as a pixel type, and as written ("MET_USHORT").
  PixelType elementType() const { return m_elementType; }
  const std::string& elementTypeName() const { return m_elementTypeName; }
  /// "ElementNumberOfChannels"; 1 when absent.
  int channels() const { return m_channels; }
  /// "ElementSpacing" (x, y, z; z is 1 for 2D), else "ElementSize" (as ITK reads a header of
  /// older writers); (1, 1, 1) when both are absent. Finite and positive.
  const Eigen::Vector3d& spacing() const { return m_spacing; }
  bool hasSpacing() const { return m_hasSpacing; }
  /// "Offset" (or "Position" or "Origin"): the world position of the centre of the first
  /// voxel; z is 0 for 2D; zero when absent.
  const Eigen::Vector3d& offset() const { return m_offset; }
  /// "TransformMatrix" (or "Orientation" or "Rotation") as a 3x3 matrix whose column i is the
  /// world direction of voxel axis i. The file lists the matrix axis by axis (its first NDims
  /// numbers are the direction of x), that is the transpose of this matrix, row by row. 2D
  /// headers give [[a, c, 0], [b, d, 0], [0, 0, 1]] for "a b c d". Identity when absent;
  /// never singular.
  const Eigen::Matrix3d& direction() const { return m_direction; }
  /// "AnatomicalOrientation" as written ("RAI"); empty when absent. Only informative.
  const std::string& anatomicalOrientation() const { return m_anatomicalOrientation; }
  /// "BinaryData"; true when absent.
  bool binaryData() const { return m_binaryData; }
  /// "BinaryDataByteOrderMSB" or "ElementByteOrderMSB": the values are big-endian.
  bool byteOrderMSB() const { return m_byteOrderMSB; }
  /// "CompressedData": the data is one zlib (or gzip) stream.
  bool compressed() const { return m_compressed; }
  /// "CompressedDataSize": bytes of the compressed stream, when given.
  std::optional<uint64_t> compressedDataSize() const { return m_compressedDataSize; }
  /// "HeaderSize": bytes to skip in front of the data (in each data file); -1 means the data
  /// is the last bytes of the file; 0 when absent.
  long long headerSize() const { return m_headerSize; }
  /// "ElementDataFile".
  const DataFile& dataFile() const { return m_dataFile; }

  /// Bytes of the uncompressed pixel data: voxels x channels x value size.
  uint64_t dataSize() const { return m_dataSize; }
  /// The image's pose: image coordinates (millimetres, origin at the centre of the image, see
  /// ImageDescriptor) to world. The header places voxel index i at
  /// offset + direction * (i .* spacing); the image centre is at index (dimSize - 1) / 2, so
  /// pose = [direction | offset + direction * ((dimSize - 1) / 2 .* spacing)].
  Eigen::Matrix4d imageToWorld() const;

private:
  void decodeStandardKeys();
  void noteIgnoredKeys();
  const Entry& require(std::string_view key) const;
  std::vector<const Entry*> findAll(std::initializer_list<std::string_view> keys) const;

  std::vector<Entry> m_entries;
  std::map<std::string, size_t, std::less<>> m_index;
  size_t m_dataOffset = 0;
  std::string m_ignoredKeysWarning;

  int m_nDims = 0;
  Eigen::Vector3i m_dimSize = Eigen::Vector3i::Ones();
  PixelType m_elementType = PixelType::UByte;
  std::string m_elementTypeName;
  int m_channels = 1;
  Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
  bool m_hasSpacing = false;
  Eigen::Vector3d m_offset = Eigen::Vector3d::Zero();
  Eigen::Matrix3d m_direction = Eigen::Matrix3d::Identity();
  std::string m_anatomicalOrientation;
  bool m_binaryData = true;
  bool m_byteOrderMSB = false;
  bool m_compressed = false;
  std::optional<uint64_t> m_compressedDataSize;
  long long m_headerSize = 0;
  DataFile m_dataFile;
  uint64_t m_dataSize = 0;
};

}  // namespace Velkaron
