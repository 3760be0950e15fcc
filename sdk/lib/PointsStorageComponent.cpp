/*
 * Keeps named point sets as an ordered vector of name and pointer pairs, searched from the front
 * by name. Reading a block fills a temporary component first and takes over its sets at the end,
 * while writing emits one block per set in vector order. Copies go through each set's clone(), so
 * two components never share a set.
 */
#include "sdk/lib/PointsStorageComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/PointsOnImage.h"

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

namespace {

// The SDK's own component is known to every file reader without a plug-in registering it.
const bool registered = DataComponentFactory::instance().registerComponent<PointsStorageComponent>("PointsStorageComponent");

// Maps a stored type name to an empty set; null tells configure() to skip the block. A set type is
// only read back if the name its typeName() writes is listed here.
std::unique_ptr<PointsOnData> createPoints(const std::string& type) {
  if (type == "PointsOnImage")
    return std::make_unique<PointsOnImage>();
  if (type == "PointsOnData")
    return std::make_unique<PointsOnData>();
  return nullptr;
}

std::string setRefusal(const std::string& name, const std::string& problem) {
  return "point set '" + name + "': " + problem;
}

}  // namespace

PointsStorageComponent::PointsStorageComponent(const PointsStorageComponent& other) : DataComponent(other) {
  (void)registered;
  for (const auto& [name, points] : other.m_sets)
    m_sets.emplace_back(name, points->clone());
}

PointsStorageComponent& PointsStorageComponent::operator=(const PointsStorageComponent& other) {
  if (this != &other) {
    // Cloning into a temporary first means that a clone() that throws leaves the present sets
    // untouched.
    PointsStorageComponent copy(other);
    m_sets = std::move(copy.m_sets);
  }
  return *this;
}

PointsStorageComponent::~PointsStorageComponent() = default;

std::unique_ptr<DataComponent> PointsStorageComponent::clone() const {
  return std::make_unique<PointsStorageComponent>(*this);
}

std::vector<std::string> PointsStorageComponent::names() const {
  std::vector<std::string> names;
  names.reserve(m_sets.size());
  for (const auto& entry : m_sets)
    names.push_back(entry.first);
  return names;
}

PointsOnData* PointsStorageComponent::get(const std::string& name) const {
  for (const auto& [setName, points] : m_sets)
    if (setName == name)
      return points.get();
  return nullptr;
}

PointsOnData& PointsStorageComponent::set(const std::string& name, std::unique_ptr<PointsOnData> points) {
  if (!points)
    throw std::invalid_argument("PointsStorageComponent: no point set for \"" + name + "\"");
  for (auto& entry : m_sets)
    if (entry.first == name) {
      // The old set is destroyed here, so pointers obtained from get() for this name end with it.
      entry.second = std::move(points);
      return *entry.second;
    }
  // Growing the vector moves only the owning pointers, so references to the other sets stay valid.
  m_sets.emplace_back(name, std::move(points));
  return *m_sets.back().second;
}

bool PointsStorageComponent::remove(const std::string& name) {
  const auto it = std::find_if(m_sets.begin(), m_sets.end(), [&](const auto& entry) { return entry.first == name; });
  if (it == m_sets.end())
    return false;
  m_sets.erase(it);
  return true;
}

void PointsStorageComponent::configure(const Properties* p) {
  if (!p)
    return;
  PointsStorageComponent read;
  for (const Properties* block : p->subPropertiesAll("PointSet")) {
    std::string name, type;
    if (!block->getParam("name", name) || !block->getParam("type", type))
      continue;
    std::unique_ptr<PointsOnData> points = createPoints(type);
    // The first block of a name wins: a later "PointSet" with the same name is skipped, unlike
    // set(), which replaces.
    if (!points || read.get(name))
      continue;
    try {
      points->configure(block);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(setRefusal(name, e.what()));
    }
    read.m_sets.emplace_back(name, std::move(points));
  }
  // Reached only when no block threw. A block without any "PointSet" leaves the component empty.
  m_sets = std::move(read.m_sets);
}

std::string PointsStorageComponent::storedValueProblem() const {
  for (const auto& [name, points] : m_sets)
    if (const std::string problem = points->storedValueProblem(); !problem.empty())
      return setRefusal(name, problem);
  return {};
}

void PointsStorageComponent::configuration(Properties* p) const {
  if (!p)
    return;
  for (const auto& [name, points] : m_sets) {
    Properties* block = p->addSubProperties("PointSet");
    block->setParam("name", name);
    block->setParam("type", points->typeName());
    points->configuration(block);
  }
}

}  // namespace Velkaron
