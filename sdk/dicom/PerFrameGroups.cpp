/*
 * Serves the items of the per-frame sequence from one of two sources: the file, or a tree already
 * in memory. keepInFile plants an Encoded element in the data set; a PerFrameGroups constructed on
 * that data set later recognises it by its type and opens the file. From then on item() seeks,
 * reads and parses one item per call. The read buffer and the file position are shared by all
 * calls on one object, so those calls must not overlap.
 */
#include "sdk/dicom/PerFrameGroups.h"

#include "sdk/dicom/ContainerWalk.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <fmt/format.h>

#include <cstdio>
#include <sys/types.h>
#include <stdexcept>

namespace Velkaron::Dicom {

/// The sequence as the file encodes it, left where the file holds it: an empty element of VR
/// UN in place of the sequence, with where each item's content lies in the file and the
/// transfer syntax of its bytes.
class PerFrameGroups::Encoded : public DcmOtherByteOtherWord {
public:
  using Item = DatasetPrescan::SequenceSpan::Item;

  Encoded(std::string path, E_TransferSyntax syntax, std::vector<Item> items)
    : DcmOtherByteOtherWord(unknownTag()), m_path(std::move(path)), m_syntax(syntax), m_items(std::move(items)) {}
  Encoded(const Encoded&) = default;
  ~Encoded() override = default;
  // Copying a data set clones its elements; without this override the copy would lose the path and
  // the spans, and the constructor's cast would no longer recognise it.
  DcmObject* clone() const override { return new Encoded(*this); }

  const std::string& path() const { return m_path; }
  size_t size() const { return m_items.size(); }
  const Item& span(size_t index) const { return m_items.at(index); }
  E_TransferSyntax syntax() const { return m_syntax; }

private:
  static DcmTag unknownTag() {
    DcmTag tag(DCM_PerFrameFunctionalGroupsSequence);
    tag.setVR(EVR_UN);
    return tag;
  }

  std::string m_path;
  E_TransferSyntax m_syntax;
  std::vector<Item> m_items;  // offsets in the file
};

namespace {

/// Parses one item's content (`bytes`, its delimiter included when of undefined length) as
/// DCMTK parses it within the file.
std::shared_ptr<DcmItem> parseItem(const std::vector<uint8_t>& bytes, bool undefinedLength, E_TransferSyntax syntax,
                                   size_t index) {
  DcmInputBufferStream stream;
  stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  // Marks the buffer as the whole input, so the parser does not wait for more bytes when it
  // reaches the end.
  stream.setEos();
  // A defined length ends the item by byte count; an undefined one makes the parser read up to the
  // delimiter in `bytes`.
  auto item = std::make_shared<DcmItem>(DcmTag(DCM_Item),
                                        undefinedLength ? DCM_UndefinedLength : static_cast<Uint32>(bytes.size()));
  item->transferInit();
  const OFCondition status = item->read(stream, syntax, EGL_noChange, DCM_MaxReadLength);
  item->transferEnd();
  if (status.bad())
    throw std::runtime_error(
      fmt::format("item {} of the Per-frame Functional Groups Sequence cannot be read: {}", index + 1, status.text()));
  return item;
}

}  // namespace

PerFrameGroups::PerFrameGroups(DcmItem& dataset) {
  DcmElement* element = nullptr;
  if (dataset.findAndGetElement(DCM_PerFrameFunctionalGroupsSequence, element, OFFalse).bad() || !element)
    return;
  // Set before the kind is known: an element that is neither Encoded nor a sequence exists but has
  // size 0.
  m_exists = true;
  if ((m_encoded = dynamic_cast<const Encoded*>(element))) {
    // A failed open leaves m_file null and is reported by item(), not here.
    m_file.reset(std::fopen(m_encoded->path().c_str(), "rb"));
    return;
  }
  if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element))
    m_treeItems = ContainerWalk::items(*sequence);
}

PerFrameGroups::~PerFrameGroups() = default;

size_t PerFrameGroups::size() const {
  return m_encoded ? m_encoded->size() : m_treeItems.size();
}

std::shared_ptr<DcmItem> PerFrameGroups::item(size_t index) const {
  if (index >= size())
    throw std::out_of_range(fmt::format("the Per-frame Functional Groups Sequence holds no item {}", index + 1));
  if (m_encoded) {
    const Encoded::Item& span = m_encoded->span(index);
    m_buffer.resize(span.size);
    // The null test must come first. Reading in units of one byte makes fread return a byte count,
    // so a shortened file shows up as a mismatch.
    if (!m_file || ::fseeko(m_file.get(), static_cast<off_t>(span.begin), SEEK_SET) != 0 ||
        std::fread(m_buffer.data(), 1, m_buffer.size(), m_file.get()) != m_buffer.size())
      throw std::runtime_error(fmt::format(
        "item {} of the Per-frame Functional Groups Sequence cannot be read from '{}'", index + 1, m_encoded->path()));
    return parseItem(m_buffer, span.undefinedLength, m_encoded->syntax(), index);
  }
  return std::shared_ptr<DcmItem>(m_treeItems[index], [](DcmItem*) {});  // the tree keeps it
}

void PerFrameGroups::keepInFile(DcmDataset& dataset, const std::string& path,
                                const DatasetPrescan::SequenceSpan& span) {
  // The spans point at bytes in the file's own encoding, hence the original transfer syntax.
  auto element = std::make_unique<Encoded>(path, dataset.getOriginalXfer(), span.items);
  // `true` replaces an element already there under this tag. If insertion fails, the unique_ptr
  // still owns the element and frees it.
  if (dataset.insert(element.get(), true).bad())
    throw std::runtime_error("the Per-frame Functional Groups Sequence cannot be kept");
  element.release();  // the data set's now
}

}  // namespace Velkaron::Dicom
