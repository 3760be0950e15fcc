/*
 * Keeps a list of presets (name, depth, fan) and a list of image templates, and finds the preset
 * whose template best fits a grabbed image. The lists are paired by index: template i belongs to
 * preset i, and presets beyond the last template have none. Configurations come in through load,
 * which fills the presets through configure and then builds the templates from the images; toSis
 * and save go the other way. Changes are announced by signals after the lists are updated, so
 * listeners can read the new state.
 */
#include "us/processing/FrameGrabbingPresets.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "sdk/lib/VelkaronFileIoAlgorithm.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/processing/FrameGrabbingConfigComponent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace Velkaron::US {

namespace {

constexpr const char* kPresetsCategory = "FrameGrabbingPresets";
// Loading reports under the name of the panel that first offered it, where users look for it.
constexpr const char* kPresetsLoadCategory = "FrameGrabbingController";
constexpr int kTemplateMetric = ImageTemplate::CrossCorrelation;
constexpr double kTemplateThreshold = 0.2;
// Compression of configuration files: zstd (bit 0) at level 1 on three threads (bit 6).
constexpr int kConfigCompressionMode = 65;

/// Whole millimetres below 80 mm, multiples of 5 mm from there on; halves away from zero.
double roundedDepth(double depth) {
  // Below 80 mm, 77.4 gives 77. From 80 mm on the steps are 5 mm: 82.4 gives 80, and 82.5 gives 85
  // because 16.5 rounds up to 17. The limit is tested on the unrounded depth.
  return std::abs(depth) < 80.0 ? std::round(depth) : 5.0 * std::round(depth / 5.0);
}

/// numerator / denominator when both are usable, else nothing.
std::optional<double> fanScale(double numerator, double denominator) {
  // A zero numerator is refused as well, since it would scale the depth to nothing. NaN and
  // infinity are refused before they can reach a preset.
  if (!std::isfinite(numerator) || !std::isfinite(denominator) || denominator == 0.0 || numerator == 0.0)
    return std::nullopt;
  return numerator / denominator;
}

/// The depth shown by `fan` when `reference` of the same kind shows `referenceDepth`: scaled
/// by the ratio of the short radii and by the ratio of the fans' depths.
template <class Fan>
std::optional<double> radialFanDepthEstimate(const Fan& fan, const Fan& reference, double referenceDepth) {
  // The radius ratio is reference over fan: a radius drawn smaller means the image is zoomed out
  // and shows more depth. With radii 60 and 40, fan depths 400 (reference) and 360, and a
  // reference at 100 mm, the result is 1.5 * 100 * 360 / 400 = 135 mm.
  const std::optional<double> radius = fanScale(reference.shortRadius(), fan.shortRadius());
  // The second scale is computed only as a test. It keeps a zero or non-finite fan depth out of
  // the formula below.
  if (!radius || !fanScale(fan.depth(), reference.depth()))
    return std::nullopt;
  return *radius * referenceDepth * fan.depth() / reference.depth();
}

}  // namespace

FrameGrabbingPresets::Preset::Preset() = default;
FrameGrabbingPresets::Preset::Preset(std::string presetName, double presetDepth, std::unique_ptr<FrameGeometry> fan)
    : name(std::move(presetName)), depth(presetDepth), geometry(std::move(fan)) {}
FrameGrabbingPresets::Preset::Preset(Preset&&) noexcept = default;
FrameGrabbingPresets::Preset& FrameGrabbingPresets::Preset::operator=(Preset&&) noexcept = default;
FrameGrabbingPresets::Preset::~Preset() = default;

FrameGrabbingPresets::FrameGrabbingPresets() = default;
FrameGrabbingPresets::~FrameGrabbingPresets() = default;

// Templates and geometries are duplicated, so the copy can be edited on its own. The lists are
// filled directly, not through addPreset, and no signals are sent.
std::unique_ptr<FrameGrabbingPresets> FrameGrabbingPresets::clone() const {
  auto copy = std::make_unique<FrameGrabbingPresets>();
  for (const auto& t : m_templates)
    copy->m_templates.push_back(t->clone());
  for (const Preset& p : m_presets)
    copy->m_presets.emplace_back(p.name, p.depth, p.geometry ? p.geometry->clone() : nullptr);
  copy->m_current = m_current;
  copy->m_matchThreshold = m_matchThreshold;
  return copy;
}

// -- presets ---------------------------------------------------------------------------------

const FrameGrabbingPresets::Preset* FrameGrabbingPresets::preset(int index) const {
  // -1 stands for the current preset. An index that is still out of range gives null, which name,
  // depth and geometry turn into an empty string, -1 and null. The pointer is good only until the
  // preset list changes.
  if (index == -1)
    index = m_current;
  if (index < 0 || index >= size())
    return nullptr;
  return &m_presets[static_cast<size_t>(index)];
}

std::vector<std::string> FrameGrabbingPresets::presetNames() const {
  std::vector<std::string> names;
  for (const Preset& p : m_presets)
    names.push_back(p.name);
  return names;
}

std::string FrameGrabbingPresets::name(int index) const {
  const Preset* p = preset(index);
  return p ? p->name : std::string();
}

double FrameGrabbingPresets::depth(int index) const {
  const Preset* p = preset(index);
  return p ? p->depth : -1.0;
}

const FrameGeometry* FrameGrabbingPresets::geometry(int index) const {
  const Preset* p = preset(index);
  return p ? p->geometry.get() : nullptr;
}

// The index is not checked against the list; preset() does that on reading. Setting the same index
// again sends no signal, which keeps listeners that set it themselves from looping.
void FrameGrabbingPresets::setCurrentPreset(int index) {
  if (index == m_current)
    return;
  m_current = index;
  currentPresetChanged.emitSignal(index);
}

// Names need not be unique, since presets of equal depth get the same name from depthName; the
// first one wins. The result is true even if that preset was already current.
bool FrameGrabbingPresets::setCurrentPreset(const std::string& presetName) {
  for (int i = 0; i < size(); ++i)
    if (m_presets[static_cast<size_t>(i)].name == presetName) {
      setCurrentPreset(i);
      return true;
    }
  return false;
}

int FrameGrabbingPresets::addPreset(Preset&& p) {
  m_presets.push_back(std::move(p));
  const int index = size() - 1;
  presetAdded.emitSignal(index);
  return index;
}

// The template is stored first, so a listener to presetAdded already finds it. Template and preset
// get the same index only while each earlier preset has a template too, so add presets without
// templates last.
int FrameGrabbingPresets::addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate, Preset&& p) {
  m_templates.push_back(std::move(imageTemplate));
  return addPreset(std::move(p));
}

int FrameGrabbingPresets::addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate,
                                      std::unique_ptr<FrameGeometry>&& fan, double presetDepth) {
  return addTemplate(std::move(imageTemplate), Preset(depthName(presetDepth), presetDepth, std::move(fan)));
}

std::string FrameGrabbingPresets::depthName(double presetDepth) {
  return fmt::format("Depth {}mm", presetDepth);
}

// A null fan keeps the present geometry, while depth and name are replaced in either case, so a
// name set by hand is lost. The template stays as it is. Changing the current preset sends a
// second signal for those who follow only the current one.
void FrameGrabbingPresets::setPreset(int index, std::unique_ptr<FrameGeometry>&& fan, double presetDepth) {
  if (index < 0 || index >= size())
    return;
  Preset& p = m_presets[static_cast<size_t>(index)];
  if (fan)
    p.geometry = std::move(fan);
  p.depth = presetDepth;
  p.name = depthName(presetDepth);
  presetModified.emitSignal(index);
  if (index == m_current)
    currentPresetChanged.emitSignal(index);
}

bool FrameGrabbingPresets::removePreset(int index, bool quiet) {
  if (index < 0 || index >= size())
    return false;
  m_presets.erase(m_presets.begin() + index);
  // The template goes together with its preset, so the later pairs move down by one and still
  // match. A preset beyond the templates has none to erase.
  if (index < templateCount())
    m_templates.erase(m_templates.begin() + index);
  // The signal carries a half-open range: removing preset 2 reports 2 and 3.
  if (!quiet)
    presetsRemoved.emitSignal(index, index + 1);
  return true;
}

bool FrameGrabbingPresets::removePreset(const std::string& presetName, bool quiet) {
  for (int i = 0; i < size(); ++i)
    if (m_presets[static_cast<size_t>(i)].name == presetName)
      return removePreset(i, quiet);
  return false;
}

// The file path is left alone. load(file) depends on this, as it stores the path before load(set)
// calls clear.
void FrameGrabbingPresets::clear() {
  const int before = size();
  m_presets.clear();
  m_templates.clear();
  presetsRemoved.emitSignal(0, before + 1);
}

// -- templates and matching ----------------------------------------------------------------

const ImageTemplate* FrameGrabbingPresets::imageTemplate(int i) const {
  // Any index is allowed, so match can pass m_current without checking it first.
  return i >= 0 && i < templateCount() ? m_templates[static_cast<size_t>(i)].get() : nullptr;
}

FrameGrabbingPresets::ROI FrameGrabbingPresets::roi() const {
  // The first template speaks for them all, as load and setRoi write the same rectangle into each
  // one. Without templates or regions the result is a default ROI.
  if (m_templates.empty() || m_templates.front()->regions().empty())
    return {};
  const ImageTemplate::Region& r = m_templates.front()->regions().front();
  return {r.topLeft, r.bottomRight};
}

void FrameGrabbingPresets::setRoi(const ROI& rect) {
  for (auto& t : m_templates) {
    // region(0) needs an existing region, so a template without one gets an empty region first.
    // Only the corners of the first region are changed.
    if (t->regions().empty())
      t->addRegion({});
    t->region(0).topLeft = rect.topLeft;
    t->region(0).bottomRight = rect.bottomRight;
  }
}

// Returns the index of the template with the highest score above the threshold, or -1. A threshold
// of 0 means the stored one. With scores 0.5, 0.8, 0.8 and threshold 0.6 the result is 1: a score
// must be strictly higher to replace the best, so ties go to the first.
int FrameGrabbingPresets::match(const MemImage* image, double threshold) const {
  if (!image)
    return -1;
  // The current template is tried first, and a perfect score ends the search at once whatever the
  // threshold. An unchanged screen thus costs one comparison, and a second template with the same
  // score cannot take over.
  if (const ImageTemplate* current = imageTemplate(m_current); current && current->match(*image) == 1.0)
    return m_current;
  double running = threshold == 0 ? m_matchThreshold : threshold;
  int best = -1;
  for (int i = 0; i < templateCount(); ++i) {
    const double score = m_templates[static_cast<size_t>(i)]->match(*image);
    // No later template can beat a perfect score, so the search stops here.
    if (score == 1.0 && score > running)
      return i;
    if (score > running) {
      best = i;
      running = score;
    }
  }
  return best;
}

// -- depth -------------------------------------------------------------------------------------

void FrameGrabbingPresets::setSpeedOfSound(double speed, bool rescale) {
  // Scaling must come before the new speed is stored, because it divides by the old one. A depth
  // of 154 mm at 1540 becomes 150 mm at 1500. Without `rescale` the depths keep their numbers and
  // only the speed changes.
  if (rescale)
    for (Preset& p : m_presets)
      p.depth *= speed / m_speedOfSound;
  m_speedOfSound = speed;
}

// The fallback when no ratio can be formed: 10 mm more than the reference, so 100 gives 110. The
// reason goes into the warning.
double FrameGrabbingPresets::plainDepthEstimate(double referenceDepth, const char* reason) const {
  Log::logf(Log::Warning, kPresetsCategory, "Cannot scale the depth of the reference preset: {}; estimating {} mm",
            reason, NumberText::forPerson(referenceDepth + 10.0));
  return referenceDepth + 10.0;
}

double FrameGrabbingPresets::estimateDepth(const FrameGeometry* fan) const {
  if (m_presets.empty())
    return 0.0;
  // The reference is the last but one preset, or the only one: index 1 of three, index 0 of one.
  const Preset& reference = m_presets[m_presets.size() >= 2 ? m_presets.size() - 2 : 0];
  const double d = reference.depth;
  const FrameGeometry* known = reference.geometry.get();
  std::optional<double> estimate;
  const char* reason = nullptr;
  // The null cases come first because the branches below dereference both geometries. The kinds
  // must agree, since a width cannot be compared with a radius.
  if (!fan || !known) {
    reason = fan ? "the reference preset has no geometry" : "no geometry was given";
  } else if (fan->isLinear() && known->isLinear()) {
    if (auto scale = fanScale(fan->asLinear()->width(), known->asLinear()->width()))
      estimate = d * *scale;
  } else if (fan->isSector() && known->isSector()) {
    estimate = radialFanDepthEstimate(*fan->asSector(), *known->asSector(), d);
  } else if (fan->isConvex() && known->isConvex()) {
    estimate = radialFanDepthEstimate(*fan->asConvex(), *known->asConvex(), d);
  } else {
    reason = "its geometry is of another kind";
  }
  // `reason` is still null when the kinds agree but a size could not be used; the text for that
  // case is supplied here.
  const double value = estimate ? *estimate : plainDepthEstimate(d, reason ? reason : "a size of zero");
  Log::logf(Log::Debug, kPresetsCategory, "Estimated depth: {}mm", NumberText::forPerson(value));
  // Estimate and fallback are both rounded, so 83.7 is returned as 85. The debug line shows the
  // value before rounding.
  return roundedDepth(value);
}

// -- storage -------------------------------------------------------------------------------------

void FrameGrabbingPresets::presetsConfiguration(Properties* p, int first) const {
  if (!p)
    return;
  // A negative start is raised to 0. toSis passes 0 to write the whole list, configuration a later
  // index to write only the tail.
  for (int i = std::max(first, 0); i < size(); ++i) {
    const Preset& preset = m_presets[static_cast<size_t>(i)];
    Properties* block = p->addSubProperties(preset.name);
    Properties* geometryBlock = block->addSubProperties("frameGeometry");
    block->setParam("depth", preset.depth);
    if (!preset.geometry)
      continue;
    FrameGeometryMetadata holder;
    // Geometries are written in pixels whatever system the preset uses. The conversion makes a new
    // object and leaves the preset unchanged.
    holder.setFrameGeometry(preset.geometry->convertTo(CoordinateSystem::Pixels));
    holder.configuration(geometryBlock);
  }
}

// Writes the path and only those presets that reading it back would not restore. After loading a
// file with 5 presets and adding 2, the blocks for indices 5 and 6 are written. When nothing was
// loaded, the start is the number of templates.
void FrameGrabbingPresets::configuration(Properties* p) const {
  if (!p)
    return;
  Configurable::configuration(p);
  if (!m_path.empty())
    p->setParam("file", m_path);
  // The file stores every preset it was saved with, those without templates too: repeating
  // them here would add them twice when the configuration is read back.
  presetsConfiguration(p, m_presetsFromFile >= 0 ? m_presetsFromFile : templateCount());
}

void FrameGrabbingPresets::configure(const Properties* p) {
  if (!p)
    return;
  // The list is replaced, not extended. Presets from the file come first, and those from the
  // blocks are added behind them.
  clear();
  Configurable::configure(p);
  std::string file;
  // load(set) calls this method again with the tree from the file. The flag stops a "file" key in
  // that tree from starting another load.
  if (!m_readingFile && p->getParam("file", file))
    load(file);
  // Read after the file, so a speed given here overrides the one the file brought. When load(set)
  // is the caller, it sets the component's speed afterwards.
  p->getParam("speedOfSound", m_speedOfSound);
  for (const auto& block : p->allSubProperties()) {
    const Properties* geometryBlock = block->subProperties("frameGeometry");
    // Blocks without this sub-block are not presets and are passed over without a message.
    if (!geometryBlock)
      continue;
    FrameGeometryMetadata holder;
    // An exception is only logged, so one bad block does not stop the rest. The test below decides
    // whether the block gave a geometry.
    try {
      holder.configure(geometryBlock);
    } catch (const std::exception& e) {
      Log::logf(Log::Warning, kPresetsCategory, "Preset '{}': {}", block->name(), e.what());
    }
    if (!holder.frameGeometry()) {
      Log::error(kPresetsCategory, "Found frameGeometry subproperties, but couldn't configure the geometry");
      continue;
    }
    // A block without depth gives a preset of depth 0: no depth is known for it.
    addPreset(Preset(block->name(), block->param<double>("depth", 0.0), holder.frameGeometry()->clone()));
  }
}

// The path is stored before reading and stays stored on failure, so configuration still writes it.
// An unreadable file leaves the present presets and templates in place.
bool FrameGrabbingPresets::load(const std::string& file) {
  m_path = file;
  VelkaronFileIoAlgorithm reader;
  reader.setLocation(file);
  reader.compute();
  OwningDataList items = reader.status() == Algorithm::Success ? reader.takeOutput() : OwningDataList();
  std::unique_ptr<SharedImageSet> set = items.extractFirstImage();
  if (!set) {
    Log::error(kPresetsLoadCategory, "Error in loading '" + file + "'");
    // -1 tells configuration that no presets come from a file, so it starts at the template count
    // instead.
    m_presetsFromFile = -1;
    return false;
  }
  return load(set.get());
}

// The old content is cleared before the component is looked up, so a set without one leaves the
// lists empty. The set is only read, and may be destroyed afterwards, as load(file) does.
bool FrameGrabbingPresets::load(const SharedImageSet* set) {
  clear();
  const auto* component = set ? set->components().get<FrameGrabbingConfigComponent>() : nullptr;
  if (!component) {
    Log::error(kPresetsCategory, "SharedImageSet doesn't have FrameGrabbingConfigComponent");
    return false;
  }
  // configure returns at once on null, so a component without a tree is read through an empty one
  // and takes the usual path.
  const Properties none;
  m_readingFile = true;
  configure(component->properties() ? component->properties() : &none);
  m_readingFile = false;
  m_speedOfSound = component->speedOfSound();
  const ImageDescriptor focus = set->descriptor(-1);
  // The stored blocks are read without the images at hand, so the geometries get their image
  // descriptor here.
  for (Preset& p : m_presets)
    if (p.geometry)
      p.geometry->setImgDesc(focus);
  // Each image needs a preset with the same index. With 3 images and 5 presets, the first three
  // get templates; with more images than presets none are made, but the presets stay and the load
  // still succeeds.
  if (size() >= set->size()) {
    for (int i = 0; i < set->size(); ++i) {
      auto t = std::make_unique<ImageTemplate>(set->mem(i)->clone(), kTemplateMetric, kTemplateThreshold);
      t->addRegion({std::string(), component->depthRoi().topLeft, component->depthRoi().bottomRight});
      m_templates.push_back(std::move(t));
    }
  } else {
    Log::error(kPresetsCategory, "SharedImageSet contains more images than presets, skipping the loading of templates");
  }
  // Counted after configure has filled the list, so presets added later lie at or above this index
  // and configuration can tell them apart.
  m_presetsFromFile = size();
  presetsLoaded.emitSignal();
  return true;
}

// The reverse of load(set): image i is the reference of template i, and the tree holds all presets
// in list order, so the pairing survives. Images and tree are copies, independent of this object.
std::unique_ptr<SharedImageSet> FrameGrabbingPresets::toSis() const {
  auto set = std::make_unique<SharedImageSet>();
  auto component = std::make_unique<FrameGrabbingConfigComponent>();
  for (const auto& t : m_templates)
    set->add(std::make_shared<SharedImage>(t->reference().clone()));
  if (!m_templates.empty())
    component->setDepthRoi(roi());
  component->setSpeedOfSound(m_speedOfSound);
  auto tree = std::make_unique<Properties>();
  presetsConfiguration(tree.get(), 0);
  component->setProperties(std::move(tree));
  set->components().add(std::move(component));
  return set;
}

// Exceptions from building the set or from writing it are logged and returned as false. The list
// passed to the writer holds a plain pointer, so `set` has to live until save returns.
bool FrameGrabbingPresets::save(const std::string& file) const {
  try {
    const std::unique_ptr<SharedImageSet> set = toSis();
    VelkaronFile out(file);
    out.setCompressionOptions(kConfigCompressionMode, 1, 3, 3);
    out.save(DataList{set.get()});
    return true;
  } catch (const std::exception& e) {
    Log::error(kPresetsCategory, "Error in saving to '" + file + "': " + e.what());
    return false;
  }
}

// Lists are compared in order, so the same presets in another order are not equal. The threshold
// may differ by less than 1e-5, but depths must match exactly. The current preset and the speed of
// sound do not take part.
bool FrameGrabbingPresets::operator==(const FrameGrabbingPresets& other) const {
  if (size() != other.size() || templateCount() != other.templateCount() || m_path != other.m_path ||
      std::abs(m_matchThreshold - other.m_matchThreshold) >= 1e-5)
    return false;
  for (int i = 0; i < size(); ++i) {
    const Preset& a = m_presets[static_cast<size_t>(i)];
    const Preset& b = other.m_presets[static_cast<size_t>(i)];
    // Two missing geometries count as equal, one missing geometry does not.
    const bool sameGeometry = (!a.geometry && !b.geometry) || (a.geometry && b.geometry && *a.geometry == *b.geometry);
    if (a.name != b.name || a.depth != b.depth || !sameGeometry)
      return false;
  }
  for (int i = 0; i < templateCount(); ++i) {
    const ImageTemplate* a = imageTemplate(i);
    const ImageTemplate* b = other.imageTemplate(i);
    if (a && b && !(*a == *b))
      return false;
  }
  return true;
}

}  // namespace Velkaron::US
