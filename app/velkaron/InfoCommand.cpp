/*
 * Loads one data file and prints what it holds, item by item, as indented text. Each item gets its
 * kind and modality; an image set goes on to its frames, focus pose, probe, tracking, components
 * and properties, each written by its own helper to the same stream. Nested property blocks share
 * one recursive printer. After the items, a MetaImage header is read a second time for
 * tracked-sequence keys. The helpers for pose and frames rely on the caller or on an early return
 * to keep empty sets from being indexed.
 */
#include "app/velkaron/InfoCommand.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "app/datafiles/DataFiles.h"
#include "app/velkaron/CommandHint.h"

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <set>
#include <typeinfo>
#include <vector>

namespace Velkaron::App {

namespace {

// The switch has no default, so a compiler can warn when an enumerator is added; a value outside
// the list reads "other", and describeData prints the number beside the name to tell such values
// apart.
std::string modalityName(Data::Modality modality) {
  switch (modality) {
    case Data::Modality::None: return "none";
    case Data::Modality::XRay: return "X-ray";
    case Data::Modality::CT: return "CT";
    case Data::Modality::MRI: return "MRI";
    case Data::Modality::Ultrasound: return "ultrasound";
    case Data::Modality::Label: return "label map";
  }
  return "other";
}

// Names give signedness and width in bits, so Byte, which is signed here, reads "int8" and UByte
// "uint8".
std::string pixelTypeName(PixelType type) {
  switch (type) {
    case PixelType::Byte: return "int8";
    case PixelType::UByte: return "uint8";
    case PixelType::Short: return "int16";
    case PixelType::UShort: return "uint16";
    case PixelType::Int: return "int32";
    case PixelType::UInt: return "uint32";
    case PixelType::Float: return "float32";
    case PixelType::Double: return "float64";
  }
  return "unknown";
}

std::string layout(const ImageDescriptor& d) {
  return fmt::format("{} x {} x {}, {} channel{}, {}, spacing {}{}", d.width(), d.height(), d.slices(), d.channels(),
                     d.channels() == 1 ? "" : "s", pixelTypeName(d.pixelType()),
                     NumberText::forPerson(d.spacing().data(), 3, " x "), d.isMetric() ? " mm" : " (not metric)");
}

/// A value as one short line: long or binary texts are summarised.
std::string shortValue(const std::string& text) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
  // be negative and count as control characters. Tabs and line breaks do count as such, so a text
  // of several lines is shown as its byte count and keeps the output to one line per value.
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
  if (!printable)
    return fmt::format("({} bytes)", text.size());
  // A text of 80 bytes is shown whole; one of 81 becomes its first 77 and three dots, 80 again.
  if (text.size() > 80)
    return text.substr(0, 77) + "...";
  return text;
}

// Writes the values of a block before its sub-blocks, each of which recurses two spaces deeper.
// Values pass through shortValue, so this is a summary and not a text to read back.
void describeBlock(std::ostream& out, const Properties& p, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (const std::string& name : p.paramNames())
    out << pad << name << " = " << shortValue(p.paramText(name).value_or("")) << '\n';
  for (const auto& sub : p.allSubProperties()) {
    out << pad << sub->name() << ":\n";
    describeBlock(out, *sub, indent + 2);
  }
}

void describeFrames(std::ostream& out, const SharedImageSet& set) {
  if (set.size() == 0) {
    out << "  frames: none\n";
    return;
  }
  size_t bytes = 0;
  // Not the number of distinct layouts but one plus the frames that differ from the first: layouts
  // A, B, B give 3. Only whether it exceeds 1 is used.
  int layouts = 1;
  for (int i = 0; i < set.size(); ++i) {
    // A frame without pixel memory adds nothing to the sum.
    bytes += set.mem(i) ? set.mem(i)->byteSize() : 0;
    if (i > 0 && !(set.descriptor(i) == set.descriptor(0)))
      ++layouts;
  }
  out << fmt::format("  frames: {} of {}{}; {} bytes of pixels\n", set.size(), layout(set.descriptor(0)),
                     layouts > 1 ? " (first frame; the frames differ)" : "", bytes);

  // A NaN time marks a frame without one and is skipped. The infinities let the first timed frame
  // set both ends of the range; they are never printed, because `timed` is then 0.
  double first = INFINITY, last = -INFINITY;
  int timed = 0;
  for (int i = 0; i < set.size(); ++i)
    if (const double t = set.timestamp(i); !std::isnan(t)) {
      first = std::min(first, t);
      last = std::max(last, t);
      ++timed;
    }
  if (timed == 0)
    out << "  timestamps: none\n";
  else
    out << fmt::format("  timestamps: {} to {}{}\n", NumberText::forPerson(first), NumberText::forPerson(last),
                       timed < set.size() ? fmt::format(" ({} of {} frames)", timed, set.size()) : "");
  out << fmt::format("  selection: {} frame{} selected, focus {}\n", set.selection().size(),
                     set.selection().size() == 1 ? "" : "s", set.focus());
}

// Lists each tracking sequence with its index, so that the number after "in use" can be matched to
// a line. Optional details are added only when present, a temporal offset only when it is not
// zero.
void describeTracking(std::ostream& out, const TrackedSharedImageSet& set) {
  if (set.numTracking() == 0) {
    out << "  tracking sequences: none\n";
    return;
  }
  out << fmt::format("  tracking sequences: {}, in use: {}{}\n", set.numTracking(), set.trackingUsed(),
                     set.useTimestamps() ? " (poses by frame time)" : " (poses by frame index)");
  for (int i = 0; i < set.numTracking(); ++i) {
    const TrackingSequence& t = *set.tracking(i);
    std::string details = fmt::format("{} sample{}", t.size(), t.size() == 1 ? "" : "s");
    // These are the times of the first and last sample, not a minimum and maximum as for the
    // frames.
    if (t.hasTimestamps())
      details += fmt::format(", times {} to {}", NumberText::forPerson(t.timestamp(0)),
                             NumberText::forPerson(t.timestamp(t.size() - 1)));
    if (t.hasQuality())
      details += ", with quality";
    if (t.temporalOffset() != 0.0)
      details += ", temporal offset " + NumberText::forPerson(t.temporalOffset());
    if (!t.trackerID().empty())
      details += ", tracker " + t.trackerID().name();
    out << fmt::format("    {} \"{}\": {}\n", i, t.name(), details);
    out << "      calibration: " << PropertyValue<Eigen::Matrix4d>::toText(t.calibration()) << '\n';
    out << "      registration: " << PropertyValue<Eigen::Matrix4d>::toText(t.registration()) << '\n';
  }
}

/// Where the focus frame lies in the world: its centre, the angle of its rotation and the
/// matrix (row by row, as files store it), so that a registration's result can be checked.
/// The centre stands beside the frame's extent, as the compounding logs a volume's centre: a
/// centre at 0 computed as -3.55e-15 reads 0.
void describePose(std::ostream& out, const SharedImageSet& set) {
  // Index -1 addresses the focus frame, here and for the descriptor below, so the set must hold at
  // least one frame; describeData checks that. The centre is the matrix's translation column.
  const Eigen::Matrix4d pose = set.matrix(-1);
  const Eigen::Vector3d centre = pose.block<3, 1>(0, 3);
  const double extent = set.descriptor(-1).extent().cwiseAbs().maxCoeff();
  // The angle comes out between 0 and 180 degrees, whatever the axis, so the sense of a turn shows
  // only in the matrix. Passing 180 as the scale treats rounding noise in the angle as the extent
  // does for the centre.
  const Eigen::AngleAxisd rotation(Eigen::Matrix3d(pose.topLeftCorner<3, 3>()));
  out << fmt::format("  pose (focus frame to world): centre {} mm, rotation {} degrees\n",
                     NumberText::forPerson(centre.data(), 3, " ", extent),
                     NumberText::forPerson(rotation.angle() * 180.0 / M_PI, 180.0));
  out << "    matrix: " << PropertyValue<Eigen::Matrix4d>::toText(pose) << '\n';
}

/// The probe named by the acquisition metadata of the first frame, else of the set.
std::string probeName(const SharedImageSet& set) {
  // The first component with this id decides, even when it names no probe. An empty result for the
  // first frame then falls back to the set's own components.
  auto probeOf = [](const DataComponentList& components) {
    for (const DataComponent* c : components.all())
      if (c->id() == "UltrasoundMetadata") {
        Properties configuration;
        c->configuration(&configuration);
        return configuration.param<std::string>("probe");
      }
    return std::string();
  };
  std::string name = set.size() > 0 ? probeOf(set.elementwiseComponents(0)) : std::string();
  return name.empty() ? probeOf(set.components()) : name;
}

// Components of the whole set are printed with their configuration; those attached to frames are
// only tallied by id, which keeps a long sweep from repeating the same block for every frame.
void describeComponents(std::ostream& out, const SharedImageSet& set) {
  if (set.components().empty()) {
    out << "  components: none\n";
  } else {
    out << "  components:\n";
    for (const DataComponent* c : set.components().all()) {
      out << "    " << c->id() << '\n';
      Properties configuration;
      c->configuration(&configuration);
      describeBlock(out, configuration, 6);
    }
  }
  // A vector with a linear search keeps the ids in the order they are first met, where a map would
  // sort them.
  std::vector<std::pair<std::string, int>> perFrame;
  for (int i = 0; i < set.size(); ++i)
    for (const DataComponent* c : set.elementwiseComponents(i).all()) {
      auto it = std::find_if(perFrame.begin(), perFrame.end(), [&](const auto& e) { return e.first == c->id(); });
      if (it == perFrame.end())
        perFrame.emplace_back(c->id(), 1);
      else
        ++it->second;
    }
  for (const auto& [id, count] : perFrame)
    out << fmt::format("  frame components: {} on {} of {} frames\n", id, count, set.size());
}

/// A MetaImage header that records a tracked sequence (a frame's pose and time in keys such as
/// "Seq_Frame0012_ProbeToTrackerTransform") is read here, as by every MetaImage reader, as one
/// volume: the note says what the file holds beyond that and which import reads it.
void describeTrackedSequence(std::ostream& out, const std::string& path) {
  // Lower case lets "SWEEP.MHA" match too. Other files return before a MetaImage reader is made
  // for them.
  const std::string extension = AsciiText::lower(std::filesystem::path(path).extension().string());
  if (extension != MetaImageReader::kExtensionLocal && extension != MetaImageReader::kExtensionSeparate)
    return;
  constexpr std::string_view prefix = "Seq_Frame";
  // Frames are kept by their digits as text, and a set holds each once, so a frame with several
  // transforms counts as one posed frame.
  std::set<std::string> posed, timed;
  MetaImageReader reader(path);
  reader.setWarnsOfIgnoredKeys(false);  // the load said it
  for (const MetaImageHeader::Entry& entry : reader.header().entries()) {
    const std::string_view key = entry.key;
    // For "Seq_Frame0012_ProbeToTrackerTransform" the prefix takes 9 characters and the digits end
    // at 13, giving frame "0012" and field "ProbeToTrackerTransform". On a key shorter than the
    // prefix the search just returns npos, so it may run before the prefix is tested.
    const size_t digitsEnd = key.find_first_not_of("0123456789", prefix.size());
    if (!key.starts_with(prefix) || digitsEnd == prefix.size() || digitsEnd == std::string_view::npos ||
        key[digitsEnd] != '_')
      continue;
    const std::string frame(key.substr(prefix.size(), digitsEnd - prefix.size()));
    const std::string_view field = key.substr(digitsEnd + 1);
    // "Transform" has 9 letters, so the length test demands a name before it. A field such as
    // "ProbeToTrackerTransformStatus" does not end that way and is passed over.
    if (field == "Timestamp")
      timed.insert(frame);
    else if (field.size() > 9 && field.ends_with("Transform"))
      posed.insert(frame);
  }
  if (posed.empty())
    return;
  out << fmt::format("  tracked sequence: the header gives {} frame{} a pose{}, which a volume does not keep; "
                     "`{}` imports the file as a sweep of its frames with their poses (docs/freehand-import.md)\n",
                     posed.size(), posed.size() == 1 ? "" : "s", timed.empty() ? "" : " and a time",
                     CommandHint::importCommand("US.FreehandUSFileIo", path));
}

}  // namespace

// One line for an item, such as its kind followed by "modality CT, int16". The pixel type is that
// of the focus frame and is left out for an empty set or an item that is no image set.
std::string itemSummary(const Data& item) {
  std::string summary = fmt::format("{}, modality {}", dataKindName(item.kind()), modalityName(item.modality()));
  const auto* set = dynamic_cast<const SharedImageSet*>(&item);
  if (set && set->size() > 0)
    summary += ", " + pixelTypeName(set->descriptor(-1).pixelType());
  return summary;
}

void describeData(std::ostream& out, const OwningDataList& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    const Data& d = *data[i];
    out << fmt::format("item {}: {} \"{}\"\n", i, GlobalSettings::demangledName(typeid(d).name()), d.name());
    out << fmt::format("  kind: {}, modality: {} ({})\n", dataKindName(d.kind()), modalityName(d.modality()),
                       static_cast<int>(d.modality()));
    if (const auto* mesh = dynamic_cast<const Mesh*>(&d))
      out << fmt::format("  vertices: {}, triangles: {}\n", mesh->numberOfVertices(), mesh->numberOfTriangles());
    const auto* set = dynamic_cast<const SharedImageSet*>(&d);
    // Items that are no image set end here, after the general lines and, for a mesh, its counts.
    if (!set)
      continue;
    describeFrames(out, *set);
    if (set->size() > 0)
      describePose(out, *set);
    if (const std::string probe = probeName(*set); !probe.empty())
      out << "  probe: " << probe << '\n';
    if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(set))
      describeTracking(out, *tracked);
    describeComponents(out, *set);
    // The summary line names top-level keys only, with a trailing slash for a block; the values
    // follow below it.
    std::vector<std::string> keys = set->properties().paramNames();
    for (const auto& sub : set->properties().allSubProperties())
      keys.push_back(sub->name() + "/");
    out << "  properties: " << (keys.empty() ? "none" : fmt::format("{}", fmt::join(keys, ", "))) << '\n';
    describeBlock(out, set->properties(), 4);
  }
}

int infoCommand(const Arguments& arguments) {
  if (arguments.size() != 1)
    throw UsageError{"'info' takes one file"};
  const std::string& path = arguments.front();
  // Checked before loading, so that a folder gets the import command as its answer and not a
  // reader's error. The exception ends the command with exit code 1.
  if (const std::string refusal = CommandHint::folderRefusal(path); !refusal.empty())
    throw std::runtime_error(refusal);
  const OwningDataList data = loadDataFile(path);
  std::error_code ec;
  // The error_code overload keeps a failed size query from throwing after a successful load; the
  // size then reads 0. Only the named file is measured, so for a header with separate pixel data
  // it is the header's size.
  const auto size = std::filesystem::file_size(path, ec);
  std::cout << fmt::format("{}: {} bytes, {} item{}\n", path, ec ? 0 : size, data.size(),
                           data.size() == 1 ? "" : "s");
  describeData(std::cout, data);
  describeTrackedSequence(std::cout, path);
  return 0;
}

}  // namespace Velkaron::App
