#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/OwningDataList.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class RawDataComponent;

/// Works on a B-mode ultrasound set carrying a RawDataComponent (and, optionally, a label map
/// drawn on it): keeps the frame geometries of the B-mode set and of its raw sets on the
/// B-mode grid, fits their fan offset by registering a rendered raw image to the B-mode frame
/// ("fitGeometry"), derives "IQ Log Magnitude" and "IQ Phase" from the IQ set ("convertIQ"),
/// hands out a raw set or the B-mode set in raw space ("extractRaw") and the label map in raw
/// space ("convertSegmentation"), and converts sets and points between raw (prescan) space and
/// B-mode space for its panel. Conversions run the scan conversion and need a GL context.
///
/// Log lines go to category "RawDataAlgorithm". compute() ends with status 0, or 1 when the
/// offset fit cannot render the raw image, or when the fit table "resultFilename" asks for
/// cannot be written or has no fit to hold because the registration failed (the geometries
/// then stay as they were; without a table, a failed registration only leaves them so), a bad
/// "extractRaw" index is asked for, or "convertSegmentation" has no label map to convert.
class VELKARON_US_EXPORT RawDataAlgorithm : public Algorithm {
public:
  /// One or two entries: an ultrasound 2D image set carrying a RawDataComponent, and
  /// optionally a label map of its frame count and frame size.
  static bool createCompatible(const DataList& data, Algorithm** out);

  RawDataAlgorithm(SharedImageSet& bmodeSet, SharedImageSet* labelMap);
  ~RawDataAlgorithm() override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  /// The fit table at "resultFilename".
  std::vector<OutputGate::Target> filesToWrite() const override;

  /// `set` converted into raw space (`toRaw`) or rendered into B-mode space; null when there
  /// is no raw set to take the raw layout from, no frame geometry, a geometry that is neither
  /// sector nor convex, or the scan conversion gives nothing.
  std::unique_ptr<SharedImageSet> convert(const SharedImageSet* set, bool toRaw) const;
  /// A point of the B-mode image (image millimetres) in the raw image's coordinates; the point
  /// itself with `toRaw` false or when no mapping is possible.
  Eigen::Vector3d convert(const Eigen::Vector3d& point, bool toRaw) const;
  /// The reference pixel of the B-mode image (from "dicomRoi" and "UltrasoundReferencePixel"
  /// when present, else the top centre) in image millimetres.
  Eigen::Vector3d referencePixel() const;

  SharedImageSet& bmodeSet() const { return m_bmodeSet; }
  SharedImageSet* labelMap() const { return m_labelMap; }
  SharedImageSet* iqSet() const { return m_iqSet; }
  const std::vector<SharedImageSet*>& rawSets() const { return m_rawSets; }
  RawDataComponent* rawComponent() const { return m_rawComponent; }

  Parameter<bool> fitGeometry{"fitGeometry", false, this};
  Parameter<std::string> resultFilename{"resultFilename", "", this};
  Parameter<bool> convertIQ{"convertIQ", true, this};
  Parameter<bool> convertSegmentation{"convertSegmentation", false, this};
  Parameter<int> extractRaw{"extractRaw", -1, this};

private:
  void updateGeometryDescriptor(SharedImageSet& set) const;
  /// The offset fit; false when the raw image cannot be rendered, or the fit table asked for
  /// cannot be written or has no fit to hold.
  bool fitOffsets();
  void applyPixelShift(const Eigen::Vector2d& shift) const;
  /// False (logged) when the table cannot be written.
  bool writeFitTable(const Eigen::Vector2d& shift, double initialSimilarity, double optimalSimilarity) const;
  void computeIQImages();
  /// Appends a conversion to the outputs; false when it gave nothing.
  bool addOutput(std::unique_ptr<SharedImageSet> set);

  SharedImageSet& m_bmodeSet;
  SharedImageSet* m_labelMap = nullptr;
  SharedImageSet* m_iqSet = nullptr;
  std::vector<SharedImageSet*> m_rawSets;
  OwningDataList m_outputs;
  RawDataComponent* m_rawComponent = nullptr;
};

}  // namespace Velkaron::US
