#pragma once

#include "sdk/dicom/DatasetPrescan.h"
#include "sdk/dicom/DicomExport.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;
class DcmItem;

namespace Velkaron::Dicom {

/// The items of a data set's Per-frame Functional Groups Sequence (5200,9230), one at a time.
///
/// DCMTK's object tree costs about 1.7 KB for the few values of one frame's item, more than
/// ten times what the file holds: 170 MB for a 12 MB file of 100,000 frames. The loader
/// therefore keeps the sequence of a file it reads as its encoded bytes (keepEncoded): the
/// data set holds in its place an element of VR UN whose value is the sequence's value as
/// the file encodes it, and item() parses one item at a time from it, with DCMTK, as DCMTK
/// would have parsed it within the file. A data set that holds the sequence as a tree (read
/// from bytes, or made in memory) gives the tree's items.
class VELKARON_DICOM_EXPORT PerFrameGroups {
public:
  /// The sequence at the top level of `dataset` (which must outlive this object).
  explicit PerFrameGroups(DcmItem& dataset);
  ~PerFrameGroups();
  PerFrameGroups(const PerFrameGroups&) = delete;
  PerFrameGroups& operator=(const PerFrameGroups&) = delete;

  /// Whether the data set holds the element (as a sequence or as kept bytes).
  bool exists() const { return m_exists; }
  /// How many items it holds; 0 when it is absent or no sequence.
  size_t size() const;
  /// Item `index` (from 0): the tree's own item, or one parsed from the kept bytes that the
  /// pointer owns. Throws std::runtime_error naming the item when its bytes cannot be parsed
  /// and std::out_of_range for an index beyond size().
  std::shared_ptr<DcmItem> item(size_t index) const;

  /// Replaces what `dataset` holds of the sequence by its encoded bytes, read from the file
  /// at `path` where `span` (from DatasetPrescan::perFrameGroups) says they lie; the data set
  /// was read from that file without them (in its original transfer syntax). Throws
  /// std::runtime_error when the bytes cannot be read.
  static void keepEncoded(DcmDataset& dataset, const std::string& path, const DatasetPrescan::SequenceSpan& span);
  /// Whether a span is small enough to be kept as one element value.
  static bool fitsOneValue(const DatasetPrescan::SequenceSpan& span);

private:
  class Encoded;

  bool m_exists = false;
  const Encoded* m_encoded = nullptr;
  std::vector<DcmItem*> m_treeItems;
};

}  // namespace Velkaron::Dicom
