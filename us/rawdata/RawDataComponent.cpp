/*
 * Keeps the raw image sets that travel with a B-mode set, compares and deep-copies them, and turns
 * them into property blocks and back. The sets and their type codes lie in two parallel lists, so
 * a set and its code share one index and both lists must grow and shrink together. Writing saves
 * each set to memory as a file and stores it as base64 text. Reading reverses this and appends
 * what loads to the sets already held.
 */
#include "us/rawdata/RawDataComponent.h"

#include "sdk/core/Encoding.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"

#include <cstring>
#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr const char* kRawComponentLogCategory = "UltrasoundRawDataComponent";
constexpr const char* kSerializationKey = "imageSerialization";
constexpr const char* kTypeKey = "type";

bool sameFramePixels(const SharedImageSet& a, const SharedImageSet& b, int frame) {
  const MemImage* pa = a.mem(frame);
  const MemImage* pb = b.mem(frame);
  // Two missing frames count as equal, while a missing frame never equals a present one. The
  // comparison below therefore runs with both pointers set.
  if (!pa || !pb)
    return pa == pb;
  // The sizes are compared first, so memcmp never reads past the end of the shorter buffer.
  return pa->byteSize() == pb->byteSize() && std::memcmp(pa->data(), pb->data(), pa->byteSize()) == 0;
}

bool sameSet(const SharedImageSet& a, const SharedImageSet& b) {
  if (a.size() != b.size())
    return false;
  for (int k = 0; k < a.size(); ++k)
    if (!(a.descriptor(k) == b.descriptor(k)) || !sameFramePixels(a, b, k))
      return false;
  return true;
}

}  // namespace

RawDataComponent::RawDataComponent() = default;

RawDataComponent::RawDataComponent(const RawDataComponent& other) : DataComponent(other) { *this = other; }

RawDataComponent& RawDataComponent::operator=(const RawDataComponent& other) {
  if (this == &other)
    return *this;
  // The self-assignment check above matters here, since clearing would otherwise destroy the very
  // sets to be cloned.
  images.clear();
  types.clear();
  for (size_t i = 0; i < other.images.size(); ++i) {
    images.push_back(other.images[i]->clone());
    types.push_back(other.types[i]);
  }
  return *this;
}

RawDataComponent::~RawDataComponent() = default;

bool RawDataComponent::operator==(const RawDataComponent& other) const {
  if (images.size() != other.images.size() || types.size() != other.types.size())
    return false;
  for (size_t i = 0; i < images.size(); ++i)
    if (!sameSet(*images[i], *other.images[i]))
      return false;
  return true;
}

std::unique_ptr<DataComponent> RawDataComponent::clone() const { return std::make_unique<RawDataComponent>(*this); }

void RawDataComponent::addRawData(std::unique_ptr<SharedImageSet> set, Type type) {
  if (!set)
    return;
  types.push_back(type);
  set->properties().setParam("topDown", true);
  images.push_back(std::move(set));
}

std::vector<std::string> RawDataComponent::getNames() const {
  std::vector<std::string> names;
  for (const auto& set : images)
    names.push_back(set->name());
  return names;
}

SharedImageSet* RawDataComponent::getImage(const std::string& name) const {
  for (const auto& set : images)
    if (set->name() == name)
      return set.get();
  return nullptr;
}

// Gives null both for a block without decodable bytes and for bytes that fail to load, so one bad
// block does not stop configure() from reading the rest.
std::unique_ptr<SharedImageSet> RawDataComponent::readSet(const Properties& block) {
  std::string text;
  block.getParam(kSerializationKey, text);
  const ByteBuffer bytes = Encoding::base64Decode(text);
  if (bytes.empty())
    return nullptr;
  try {
    OwningDataList loaded = VelkaronFile::load(bytes.view(), -1);
    return loaded.extractFirstImage(Data::Kind::Any, Data::Modality::Any);
  } catch (const std::exception& error) {
    Log::log(3, kRawComponentLogCategory, std::string("Skipping a raw image set that does not load: ") + error.what());
    return nullptr;
  }
}

void RawDataComponent::configure(const Properties* p) {
  if (!p)
    return;
  for (const auto& block : p->allSubProperties()) {
    std::unique_ptr<SharedImageSet> set = readSet(*block);
    if (!set)
      continue;
    int type = Raw;
    block->getParam(kTypeKey, type);
    images.push_back(std::move(set));
    types.push_back(static_cast<Type>(type));
  }
}

void RawDataComponent::configuration(Properties* p) const {
  if (!p)
    return;
  for (size_t i = 0; i < images.size(); ++i) {
    Properties* block = p->addSubProperties(images[i]->name());
    // Declared outside the try block because the encoding below still needs the bytes once the
    // file object is gone.
    ByteBuffer bytes;
    try {
      VelkaronFile file(bytes);
      file.setCompressionOptions(1, 1);
      DataList list;
      // The list only borrows the set for the time of saving; the component goes on owning it.
      list.add(images[i].get());
      file.save(list);
    } catch (const std::exception&) {
      Log::log(4, kRawComponentLogCategory, "Serialization of raw images failed.");
      return;
    }
    block->setParam(kSerializationKey, Encoding::base64Encode(bytes.view()));
    block->setParam(kTypeKey, static_cast<int>(types[i]));
  }
}

}  // namespace Velkaron::US
