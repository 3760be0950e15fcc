/*
 * Keeps one table, shared by all callers, from an index to the functions of a kind of points:
 * registering fills it, unregistering erases from it, and the lookups return pointers into it.
 * Such a pointer stays valid until its own index is unregistered, as a std::map does not move its
 * elements when others come or go.
 */
#include "sdk/gui/PointCorrespondencesAlgorithm.h"

#include <map>

namespace Velkaron {

namespace {

std::map<int, PointCorrespondencesAlgorithm::PointsOnDataFunctions>& pointsOnDataRegistry() {
  static std::map<int, PointCorrespondencesAlgorithm::PointsOnDataFunctions> registry;
  return registry;
}

}  // namespace

bool PointCorrespondencesAlgorithm::registerPointsOnDataFunctions(int index, PointsOnDataFunctions functions) {
  // Checked once here, so a caller may use each function of a looked-up entry without testing it.
  if (!functions.isCompatible || !functions.pointSet || !functions.manipulator)
    return false;
  // emplace keeps an existing entry and then reports false, so the first registration of an index
  // wins.
  return pointsOnDataRegistry().emplace(index, std::move(functions)).second;
}

bool PointCorrespondencesAlgorithm::unregisterPointsOnData(int index) {
  return pointsOnDataRegistry().erase(index) > 0;
}

const PointCorrespondencesAlgorithm::PointsOnDataFunctions* PointCorrespondencesAlgorithm::pointsOnData(int index) {
  const auto found = pointsOnDataRegistry().find(index);
  return found == pointsOnDataRegistry().end() ? nullptr : &found->second;
}

const PointCorrespondencesAlgorithm::PointsOnDataFunctions*
PointCorrespondencesAlgorithm::pointsOnDataFor(const Data& data) {
  // The map runs in ascending key order, so of several compatible kinds the lowest index is
  // returned.
  for (const auto& [index, functions] : pointsOnDataRegistry())
    if (functions.isCompatible(data))
      return &functions;
  return nullptr;
}

}  // namespace Velkaron
