#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/PointsOnDataManipulator.h"
#include "sdk/lib/PointsOnData.h"

#include <functional>
#include <memory>
#include <string>

namespace Velkaron {

class Data;

/// The kinds of point sets the point-correspondence tools know: for each kind, under an
/// index, how to tell whether a data item carries that kind of points, how to get a named
/// point set of a data item, and how to make the manipulator that shows and edits such a set.
///
/// Plug-ins register their kinds (registerPointsOnData) and take them back when they go
/// (unregisterPointsOnData), since the functions are their code. An index registered by
/// someone else stays theirs.
class VELKARON_GUI_EXPORT PointCorrespondencesAlgorithm {
public:
  struct PointsOnDataFunctions {
    /// Whether the data item carries this kind of points.
    std::function<bool(const Data&)> isCompatible;
    /// The point set `name` of the data item, made when missing; null for other data.
    std::function<PointsOnData*(Data&, const std::string&)> pointSet;
    /// A new manipulator for the point set; null for sets of other kinds.
    std::function<std::unique_ptr<PointsOnDataManipulator>(PointsOnData&)> manipulator;
  };

  /// Registers the points of type P on data of type D (P::getOrCreate(D&, name), P::imageSet()
  /// the owning data) shown by manipulators of type M (constructed on a P&) under `index`.
  template <typename D, typename P, typename M>
  static bool registerPointsOnData(int index) {
    PointsOnDataFunctions functions;
    functions.isCompatible = [](const Data& data) { return dynamic_cast<const D*>(&data) != nullptr; };
    functions.pointSet = [](Data& data, const std::string& name) -> PointsOnData* {
      auto* owner = dynamic_cast<D*>(&data);
      return owner ? &P::getOrCreate(*owner, name) : nullptr;
    };
    functions.manipulator = [](PointsOnData& points) -> std::unique_ptr<PointsOnDataManipulator> {
      auto* typed = dynamic_cast<P*>(&points);
      if (!typed || !dynamic_cast<D*>(typed->imageSet()))
        return nullptr;
      return std::make_unique<M>(*typed);
    };
    return registerPointsOnDataFunctions(index, std::move(functions));
  }

  /// False (nothing changed) when `index` is taken or a function is missing.
  static bool registerPointsOnDataFunctions(int index, PointsOnDataFunctions functions);
  /// False when nothing is registered under `index`.
  static bool unregisterPointsOnData(int index);
  /// The functions under `index`, or null.
  static const PointsOnDataFunctions* pointsOnData(int index);
  /// The functions of the lowest index whose kind fits `data`, or null.
  static const PointsOnDataFunctions* pointsOnDataFor(const Data& data);
};

}  // namespace Velkaron
