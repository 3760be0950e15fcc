#pragma once

#include "sdk/dicom/DatasetPrescan.h"
#include "sdk/dicom/DicomExport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
/// therefore leaves the sequence of a file it reads where the file holds it (keepInFile), as
/// DCMTK leaves large values: the data set holds in its place an empty element of VR UN that
/// knows where each item lies, and item() reads and parses one item at a time, with DCMTK, as
/// DCMTK would have parsed it within the file (so the file must stay as it is while its data
/// set is read). A data set that holds the sequence as a tree (read from bytes, or made in
/// memory) gives the tree's items.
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

  /// Puts the element that stands for the sequence into `dataset`, which was read from the
  /// file at `path` without the sequence (in its original transfer syntax); `span` (from
  /// DatasetPrescan::perFrameGroups) says where it lies.
  static void keepInFile(DcmDataset& dataset, const std::string& path, const DatasetPrescan::SequenceSpan& span);

private:
  class Encoded;

  bool m_exists = false;
  const Encoded* m_encoded = nullptr;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_file{nullptr, &std::fclose};
  mutable std::vector<uint8_t> m_buffer;  ///< the item read last
  std::vector<DcmItem*> m_treeItems;
};

}  // namespace Velkaron::Dicom
