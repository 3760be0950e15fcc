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
#include <stdexcept>

namespace Velkaron::Dicom {

/// The sequence as the file encodes it: the value of an element of VR UN in place of the
/// sequence, with where each item's content lies in it and the transfer syntax of its bytes.
class PerFrameGroups::Encoded : public DcmOtherByteOtherWord {
public:
  using Item = DatasetPrescan::SequenceSpan::Item;

  Encoded(E_TransferSyntax syntax, std::vector<Item> items)
    : DcmOtherByteOtherWord(unknownTag()), m_syntax(syntax), m_items(std::move(items)) {}
  Encoded(const Encoded&) = default;
  ~Encoded() override = default;
  DcmObject* clone() const override { return new Encoded(*this); }

  size_t size() const { return m_items.size(); }

  std::shared_ptr<DcmItem> parse(size_t index) const {
    const Item& span = m_items.at(index);
    Uint8* bytes = nullptr;
    if (const_cast<Encoded*>(this)->getUint8Array(bytes).bad() || !bytes || span.end > getLengthField())
      throw std::runtime_error(fmt::format("item {} of the Per-frame Functional Groups Sequence is not held", index + 1));
    DcmInputBufferStream stream;
    stream.setBuffer(bytes + span.begin, static_cast<offile_off_t>(span.end - span.begin));
    stream.setEos();
    auto item = std::make_shared<DcmItem>(
      DcmTag(DCM_Item), span.undefinedLength ? DCM_UndefinedLength : static_cast<Uint32>(span.end - span.begin));
    item->transferInit();
    const OFCondition status = item->read(stream, m_syntax, EGL_noChange, DCM_MaxReadLength);
    item->transferEnd();
    if (status.bad())
      throw std::runtime_error(fmt::format("item {} of the Per-frame Functional Groups Sequence cannot be read: {}",
                                           index + 1, status.text()));
    return item;
  }

private:
  static DcmTag unknownTag() {
    DcmTag tag(DCM_PerFrameFunctionalGroupsSequence);
    tag.setVR(EVR_UN);
    return tag;
  }

  E_TransferSyntax m_syntax;
  std::vector<Item> m_items;  // offsets within the value
};

PerFrameGroups::PerFrameGroups(DcmItem& dataset) {
  DcmElement* element = nullptr;
  if (dataset.findAndGetElement(DCM_PerFrameFunctionalGroupsSequence, element, OFFalse).bad() || !element)
    return;
  m_exists = true;
  if ((m_encoded = dynamic_cast<const Encoded*>(element)))
    return;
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
  if (m_encoded)
    return m_encoded->parse(index);
  return std::shared_ptr<DcmItem>(m_treeItems[index], [](DcmItem*) {});  // the tree keeps it
}

bool PerFrameGroups::fitsOneValue(const DatasetPrescan::SequenceSpan& span) {
  return span.end - span.valueBegin < 0xFFFFFFF0u;
}

void PerFrameGroups::keepEncoded(DcmDataset& dataset, const std::string& path,
                                 const DatasetPrescan::SequenceSpan& span) {
  const uint64_t length = span.end - span.valueBegin;
  std::vector<DatasetPrescan::SequenceSpan::Item> items = span.items;
  for (DatasetPrescan::SequenceSpan::Item& item : items) {
    item.begin -= span.valueBegin;
    item.end -= span.valueBegin;
  }
  auto element = std::make_unique<Encoded>(dataset.getOriginalXfer(), std::move(items));
  Uint8* bytes = nullptr;
  if (!fitsOneValue(span) || element->createUint8Array(static_cast<Uint32>(length), bytes).bad() || (length && !bytes))
    throw std::runtime_error("the Per-frame Functional Groups Sequence cannot be held");
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file || ::fseeko(file.get(), static_cast<off_t>(span.valueBegin), SEEK_SET) != 0 ||
      std::fread(bytes, 1, length, file.get()) != length)
    throw std::runtime_error("the Per-frame Functional Groups Sequence cannot be read from the file");
  if (dataset.insert(element.get(), true).bad())
    throw std::runtime_error("the Per-frame Functional Groups Sequence cannot be kept");
  element.release();  // the data set's now
}

}  // namespace Velkaron::Dicom
