/*
 * Reads and writes multi-frame data sets whose frames carry their own geometry and time. On
 * reading, loadFrames() first compares the number of per-frame items with the frame count;
 * describeFrame() overlays the base class's description with values from the frame's item or the
 * shared one, and frameModules() builds one frame's lookup list on demand. On writing, save()
 * validates the whole set before changing the data set, then writes patient and study values,
 * identifiers, one group item per frame and finally the pixels. The same 0-based frame index
 * selects the descriptor, the group item and the pixel block.
 */
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"

#include "sdk/core/NumberText.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace Velkaron::Dicom {

namespace EnhancedMultiFrame {

/// The first item of each functional-group macro's sequence inside a functional-groups item.
std::vector<DcmItem*> macroItems(DcmItem& item) {
  std::vector<DcmItem*> items;
  for (const DcmTagKey& tag : {DCM_PixelMeasuresSequence, DCM_PlanePositionSequence, DCM_PlaneOrientationSequence,
                               DCM_FrameContentSequence}) {
    DcmItem* sub = nullptr;
    // A macro sequence that is absent or has no items is skipped, so the result holds at most four
    // items and no null.
    if (item.findAndGetSequenceItem(tag, sub, 0).good() && sub)
      items.push_back(sub);
  }
  return items;
}

/// A decimal string (DS) of at most 16 characters, as precise as that allows, in the C
/// notation the standard requires whatever the user's locale ("0.2", never "0,2").
std::string decimal(double value) {
  std::string text = NumberText::format(value);
  // Digits are dropped one at a time until the text fits, because sign, point and exponent also
  // take up characters. For 1/3 in plain notation, 16 digits give 18 characters, 15 give 17, and
  // 14 give "0.33333333333333" with exactly 16.
  for (int digits = 16; text.size() > 16 && digits > 0; --digits)
    text = NumberText::significant(value, digits);
  return text;
}

// The backslash separates the values of a multi-valued DICOM element: 0.2 and 0.5 become 0.2\0.5.
std::string decimals(std::initializer_list<double> values) {
  std::string text;
  for (double value : values)
    text += (text.empty() ? "" : "\\") + decimal(value);
  return text;
}

std::string newUid() {
  // A DICOM UID has at most 64 characters, so the buffer also has room for the terminator.
  char uid[100];
  return dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
}

void put(DcmItem& item, const DcmTagKey& tag, const std::string& value) {
  if (item.putAndInsertString(tag, value.c_str()).bad())
    throw std::runtime_error(fmt::format("cannot set ({:04X},{:04X}) to '{}'", tag.getGroup(), tag.getElement(), value));
}

DcmItem& newItem(DcmItem& parent, const DcmTagKey& sequence) {
  DcmItem* item = nullptr;
  // Item number -2 tells DCMTK to append a new item. Repeated calls therefore add items in call
  // order, which is what ties per-frame item i to frame i.
  if (parent.findOrCreateSequenceItem(sequence, item, -2).bad() || !item)
    throw std::runtime_error("cannot add a sequence item");
  return *item;
}

std::string modalityText(DataModality modality) {
  switch (modality) {
    case DataModality::Ultrasound: return "US";
    case DataModality::CT: return "CT";
    case DataModality::MRI: return "MR";
    default: return "OT";
  }
}

void writePatientAndStudy(DcmDataset& dataset, const SharedImageSet& set) {
  // Type 2 elements are present even when empty; known values come from the set's information.
  for (const DcmTagKey& tag : {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex, DCM_StudyDate,
                               DCM_StudyTime, DCM_ReferringPhysicianName, DCM_StudyID, DCM_AccessionNumber,
                               DCM_SeriesNumber, DCM_InstanceNumber, DCM_PatientOrientation, DCM_ContentDate,
                               DCM_ContentTime})
    put(dataset, tag, "");
  // This runs after the empty placeholders are in place, so a known value replaces its placeholder
  // and an empty one leaves it there.
  if (const auto* info = set.components().get<ImageInfoDataComponent>())
    for (const auto& [key, tag] : CommonModule::keyTags())
      if (const std::string value = info->value(key); !value.empty())
        put(dataset, DcmTagKey(tag.group, tag.element), value);
}

void writeFrameGroups(DcmDataset& dataset, const SharedImageSet& set) {
  // The shared sequence is written without items, since the loop below puts all geometry into each
  // frame's own item.
  dataset.insertEmptyElement(DCM_SharedFunctionalGroupsSequence);
  for (int i = 0; i < set.size(); ++i) {
    const ImageDescriptor descriptor = set.descriptor(i);
    const Eigen::Vector3d& spacing = descriptor.spacing();
    const Eigen::Matrix4d pose = set.matrix(i);
    const Eigen::Vector3d firstPixel = descriptor.pixelToImage(Eigen::Vector3d::Zero());
    // The stored position is that of the first pixel, not the origin of the image's coordinates.
    // The fourth component 1 makes the pose's translation apply.
    const Eigen::Vector3d position = (pose * Eigen::Vector4d(firstPixel.x(), firstPixel.y(), 0.0, 1.0)).head<3>();
    // The first two pose columns are the directions of the image's x and y axes; normalizing them
    // removes any scale, as the orientation holds unit vectors.
    const Eigen::Vector3d row = pose.col(0).head<3>().normalized();
    const Eigen::Vector3d column = pose.col(1).head<3>().normalized();

    DcmItem& frame = newItem(dataset, DCM_PerFrameFunctionalGroupsSequence);
    DcmItem& measures = newItem(frame, DCM_PixelMeasuresSequence);
    // DICOM puts the row spacing (y) first: a spacing of x 0.5 and y 0.2 is written as 0.2\0.5.
    // describeFrame() swaps the two back.
    put(measures, DCM_PixelSpacing, decimals({spacing.y(), spacing.x()}));
    put(measures, DCM_SliceThickness, decimal(spacing.z()));
    put(newItem(frame, DCM_PlanePositionSequence), DCM_ImagePositionPatient,
        decimals({position.x(), position.y(), position.z()}));
    put(newItem(frame, DCM_PlaneOrientationSequence), DCM_ImageOrientationPatient,
        decimals({row.x(), row.y(), row.z(), column.x(), column.y(), column.z()}));
    DcmItem& content = newItem(frame, DCM_FrameContentSequence);
    put(content, DCM_FrameAcquisitionNumber, std::to_string(i + 1));
    // NaN stands for a frame without a time; its element is left out, not written as a number.
    if (const double time = set.timestamp(i); !std::isnan(time))
      content.putAndInsertFloat64(DCM_TemporalPositionTimeOffset, time);
  }
}

}  // namespace EnhancedMultiFrame

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FunctionalGroupMacro(DcmItem& item)
  : SequenceItem(item, EnhancedMultiFrame::macroItems(item)),
    pixelSpacing(*this, {0x0028, 0x0030}, Optional, true),
    sliceThickness(*this, {0x0018, 0x0050}, Optional, true),
    imagePositionPatient(*this, {0x0020, 0x0032}, Optional, true),
    imageOrientationPatient(*this, {0x0020, 0x0037}, Optional, true),
    temporalPositionTimeOffset(*this, {0x0020, 0x930D}, Optional, true) {
  // The size is tested first, so a shorter vector is never indexed. describeFrame() relies on this
  // condition when it takes both values without a further check.
  pixelSpacing.setCondition([](const std::vector<double>& v) { return v.size() == 2 && v[0] > 0 && v[1] > 0; });
  sliceThickness.setCondition([](double v) { return v > 0; });
}

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::~FunctionalGroupMacro() = default;

EnhancedMultiFrameImageIOD::EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string path)
  : MultiFrameImageIOD(dataset, std::move(path)), m_perFrame(dataset) {}

EnhancedMultiFrameImageIOD::~EnhancedMultiFrameImageIOD() = default;

std::vector<FrameDescriptor> EnhancedMultiFrameImageIOD::loadFrames() {
  // describeFrame() and frameModules() use the frame number as an index into these items, so the
  // counts must agree before any frame is described. A data set without the sequence passes and
  // uses the shared groups.
  if (m_perFrame.exists() && m_perFrame.size() != static_cast<size_t>(numberOfFrames()))
    throw std::runtime_error(fmt::format("the Per-frame Functional Groups Sequence holds {} items for {} frames",
                                         m_perFrame.size(), numberOfFrames()));
  return MultiFrameImageIOD::loadFrames();
}

std::vector<DcmItem*> EnhancedMultiFrameImageIOD::lookupChain(DcmItem* own) const {
  // The items are looked up in the frame's own groups, the shared ones, then the data set,
  // as a FunctionalGroupMacro looks them up.
  std::vector<DcmItem*> chain;
  // The frame's item and its macros come first because the first item holding a tag wins. The
  // chain holds bare pointers, so the caller must keep the item alive as long as the list built
  // from it.
  if (own) {
    chain.push_back(own);
    const std::vector<DcmItem*> macros = EnhancedMultiFrame::macroItems(*own);
    chain.insert(chain.end(), macros.begin(), macros.end());
  }
  if (m_shared.size() > 0)
    chain.insert(chain.end(), m_shared[0].items().begin(), m_shared[0].items().end());
  chain.push_back(&dataset());
  return chain;
}

std::shared_ptr<ModuleList> EnhancedMultiFrameImageIOD::frameModules(const FrameDescriptor& frame) {
  if (!m_perFrame.exists())
    return nullptr;  // the frame holds the shared list itself
  /// The list with the frame's item it looks up.
  struct OwnModules {
    // The item is declared before the list, so it is already set when lookupChain() needs it and
    // outlives the list on destruction. The parameter has been moved from by then, hence
    // item.get().
    OwnModules(std::shared_ptr<DcmItem> ownItem, EnhancedMultiFrameImageIOD& iod)
      : item(std::move(ownItem)), list(iod.lookupChain(item.get()), &iod) {}
    std::shared_ptr<DcmItem> item;
    ModuleList list;
  };
  auto modules = std::make_shared<OwnModules>(m_perFrame.item(static_cast<size_t>(frame.frameNumber)), *this);
  // The returned pointer addresses the list but shares ownership of the whole OwnModules, so the
  // frame's item lives as long as a caller holds the list.
  return std::shared_ptr<ModuleList>(modules, &modules->list);
}

FrameDescriptor EnhancedMultiFrameImageIOD::describeFrame(int frameNumber, const ImageDescriptor& layout) {
  // The base class's description is the starting point; the fields below are overwritten only
  // where a functional group gives a usable value.
  FrameDescriptor frame = MultiFrameImageIOD::describeFrame(frameNumber, layout);
  std::shared_ptr<DcmItem> ownItem;
  std::unique_ptr<FunctionalGroupMacro> ownGroups;
  if (m_perFrame.exists()) {
    ownItem = m_perFrame.item(static_cast<size_t>(frameNumber));
    ownGroups = std::make_unique<FunctionalGroupMacro>(*ownItem);
    ownGroups->setParentRecorder(this);
  }
  const FunctionalGroupMacro* own = ownGroups.get();
  const FunctionalGroupMacro* shared = m_shared.size() > 0 ? &m_shared[0] : nullptr;

  // A frame with its own groups gets its list when asked for (frameModules).
  frame.moduleList = nullptr;
  // Without per-frame items the chain is the same for each frame, so one list is built at the
  // first such frame and shared by the rest.
  if (!own) {
    if (!m_sharedModuleList)
      m_sharedModuleList = std::make_shared<ModuleList>(lookupChain(nullptr), this);
    frame.moduleList = m_sharedModuleList;
  }

  // The frame's own value first, then the shared one; without either the data set's stays.
  const auto pick = [&](auto member, auto fallback) {
    // Testing isValid() before value() lets a present but unusable own value fall through to the
    // shared one: an own spacing of 0\0.5 fails its condition and is passed over. The fallback
    // must have the element's value type, as both returns deduce one type.
    for (const FunctionalGroupMacro* macro : {own, shared})
      if (macro && (macro->*member).isValid())
        return (macro->*member).value();
    return fallback;
  };
  if (const auto spacing = pick(&FunctionalGroupMacro::pixelSpacing, std::vector<double>()); !spacing.empty()) {
    // The thickness is picked separately from the spacing, so it may come from the other macro,
    // and is 1.0 when neither has a valid one.
    frame.imageDescriptor.setSpacing(
      Eigen::Vector3d(spacing[1], spacing[0], pick(&FunctionalGroupMacro::sliceThickness, 1.0)), true);
    frame.spacingValid = true;
  }
  const auto position = pick(&FunctionalGroupMacro::imagePositionPatient, std::vector<double>());
  const auto orientation = pick(&FunctionalGroupMacro::imageOrientationPatient, std::vector<double>());
  // Position and orientation may come from different macros, such as an own position with a shared
  // orientation. The spacing has to be set before this call, because the descriptor is an input to
  // the pose. If no pose results, the base class's pose stays.
  if (const auto pose = poseFromPatientPosition(position, orientation, frame.imageDescriptor)) {
    frame.pose = *pose;
    frame.poseValid = true;
  }
  // Written out instead of using pick(), because timeValid may be set only when a value was really
  // found.
  for (const FunctionalGroupMacro* macro : {own, shared})
    if (macro && macro->temporalPositionTimeOffset.isValid()) {
      frame.time = macro->temporalPositionTimeOffset.value();
      frame.timeValid = true;
      break;
    }
  return frame;
}

void EnhancedMultiFrameImageIOD::checkWritable(const SharedImageSet& set, const std::string& sopClassUid) {
  PixelType expected;
  if (sopClassUid == kGreyByteSecondaryCapture)
    expected = PixelType::UByte;
  else if (sopClassUid == kGreyWordSecondaryCapture)
    expected = PixelType::UShort;
  else
    throw std::runtime_error("the SOP class '" + sopClassUid + "' is not written by the multi-frame writer");
  if (set.size() == 0)
    throw std::runtime_error("the image set has no frames");
  const ImageDescriptor first = set.descriptor(0);
  // Checking frame 0 against the SOP class is enough for pixel type, channels and slices, since
  // the loop below holds the other frames to its layout.
  if (first.channels() != 1 || first.pixelType() != expected || first.slices() != 1)
    throw std::runtime_error(fmt::format(
      "its frames hold {} channel(s) of pixel type {} in {} slice(s); SOP class {} describes one 2D channel of {}",
      first.channels(), static_cast<int>(first.pixelType()), first.slices(), sopClassUid,
      expected == PixelType::UByte ? "unsigned 8-bit values" : "unsigned 16-bit values"));
  for (int i = 1; i < set.size(); ++i)
    if (!set.descriptor(i).isApprox(first, Flags<ImageComparison>(ImageComparison::Size) | ImageComparison::PixelType |
                                             ImageComparison::Channels | ImageComparison::Slices))
      throw std::runtime_error(fmt::format("frame {} differs in layout from frame 0", i));
}

void EnhancedMultiFrameImageIOD::save(const SharedImageSet& set, const std::string& sopClassUid) {
  using namespace EnhancedMultiFrame;
  // Must stay first: a refused set then leaves the data set untouched.
  checkWritable(set, sopClassUid);
  DcmDataset& data = dataset();
  // Comes before the elements below, so that values set there replace copied ones with the same
  // tag.
  writePatientAndStudy(data, set);
  put(data, DCM_SOPClassUID, sopClassUid);
  put(data, DCM_SOPInstanceUID, newUid());
  put(data, DCM_SeriesInstanceUID, newUid());
  // A study UID already in the data set is kept, so the new series stays in that study; the
  // instance and series UIDs are always new.
  if (!data.tagExistsWithValue(DCM_StudyInstanceUID))
    put(data, DCM_StudyInstanceUID, newUid());
  put(data, DCM_FrameOfReferenceUID, newUid());
  put(data, DCM_Modality, modalityText(set.modality()));
  put(data, DCM_ConversionType, "WSD");
  if (!set.name().empty())
    put(data, DCM_SeriesDescription, set.name());
  put(data, DCM_NumberOfFrames, std::to_string(set.size()));
  // Frames are told apart by their functional groups; the label vector names them in order.
  data.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameLabelVector);
  std::string labels;
  // One label per frame, counted from 1 and separated by backslashes: two frames give Frame
  // 1\Frame 2.
  for (int i = 0; i < set.size(); ++i)
    labels += fmt::format("{}Frame {}", i ? "\\" : "", i + 1);
  put(data, DCM_FrameLabelVector, labels);
  writeFrameGroups(data, set);
  savePixelData(set);
}

void EnhancedMultiFrameImageIOD::savePixelData(const SharedImageSet& set) {
  using namespace EnhancedMultiFrame;
  // Repeated from checkWritable() because this method is public and can be called without save();
  // descriptor(0) needs at least one frame.
  if (set.size() == 0)
    throw std::runtime_error("the image set has no frames");
  const ImageDescriptor first = set.descriptor(0);
  // One-byte pixels give 8 bits allocated and stored with high bit 7, two-byte pixels 16 and 15;
  // all bits carry the value.
  const int bits = static_cast<int>(first.typeSize()) * 8;
  if (first.channels() != 1 || (first.pixelType() != PixelType::UByte && first.pixelType() != PixelType::UShort))
    throw std::runtime_error("only one channel of unsigned 8 or 16 bits is written as DICOM pixel data");
  DcmDataset& data = dataset();
  data.putAndInsertUint16(DCM_SamplesPerPixel, 1);
  put(data, DCM_PhotometricInterpretation, "MONOCHROME2");
  data.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(first.height()));
  data.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(first.width()));
  data.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(bits));
  data.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bits));
  data.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bits - 1));
  data.putAndInsertUint16(DCM_PixelRepresentation, 0);

  const size_t frameBytes = first.byteSize();
  // The frames lie one after another without gaps. With 640 x 480 pixels of one byte, frameBytes
  // is 307200 and frame 2 starts at byte 614400.
  std::vector<uint8_t> pixels(frameBytes * static_cast<size_t>(set.size()));
  for (int i = 0; i < set.size(); ++i) {
    const MemImage* image = set.mem(i);
    // The copy below reads and writes exactly frameBytes, so an image of another size would
    // overrun a buffer or leave part of its block unfilled.
    if (!image || image->byteSize() != frameBytes)
      throw std::runtime_error(fmt::format("frame {} has no pixels of the first frame's size", i));
    std::memcpy(pixels.data() + frameBytes * static_cast<size_t>(i), image->data(), frameBytes);
  }
  // The element count is in units of the pixel type: bytes for 8 bits, but 16-bit words otherwise,
  // hence half the buffer size.
  const OFCondition status =
    bits == 8 ? data.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()))
              : data.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()),
                                             static_cast<unsigned long>(pixels.size() / 2));
  if (status.bad())
    throw std::runtime_error(std::string("cannot store the pixel data: ") + status.text());
}

}  // namespace Velkaron::Dicom
