#include "us/plugin/USAlgorithmControllerFactory.h"

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/IoController.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ExportCalibrationController.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationController.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/NeedleSweepCalibrationController.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/calibration/UltrasoundCalibrationController.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/SweepCompoundingController.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/processing/ConvertToSweep.h"
#include "us/processing/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/processing/FrameGrabbingConfigEditorController.h"
#include "us/processing/MergeSweepsAlgorithm.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/processing/ProcessUltrasoundClipController.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/SweepProcessingController.h"
#include "us/processing/SweepProperties.h"
#include "us/processing/SweepPropertiesAlgorithm.h"
#include "us/processing/SweepToMeshAlgorithm.h"
#include "us/processing/SweepWireframeAlgorithm.h"
#include "us/processing/SweepWireframeController.h"
#include "us/rawdata/RawDataController.h"
#include "us/scanconversion/GeometryDetectionAlgorithm.h"
#include "us/scanconversion/GeometryDetectionController.h"
#include "us/scanconversion/Geometry3DDetectionAlgorithm.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryPropertiesController.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/scanconversion/ScanConversion.h"
#include "us/scanconversion/ScanConversion3D.h"
#include "us/scanconversion/SweepCroppingAlgorithm.h"
#include "us/segmentation/BoneSegmentationAlgorithm.h"
#include "us/segmentation/BoneSegmentationBaseAlgorithm.h"
#include "us/segmentation/BoneSegmentationController.h"
#include "us/sweep/SweepTrackingProperties.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/simulation/SetAcousticParameterController.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/ProbeDeformationController.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/SweepPointCorrController.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationController.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationController.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepGlobalInitController.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationController.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/simulation/UltrasoundSimulationHybridController.h"
#include "us/simulation/UltrasoundSimulationController.h"

namespace Velkaron::US {

// Each row of the chain, and each data controller, is added with its class, in its place in
// the order below.
USAlgorithmControllerFactory::USAlgorithmControllerFactory() : AlgorithmControllerFactory("US") {
  // Data controllers "Ultrasound;Sweep Display" and "Ultrasound;Ultrasound Raw Data", in
  // that order.
  registerDataController<SweepDisplayDataController>("Ultrasound;Sweep Display");
  registerDataController<RawDataController>("Ultrasound;Ultrasound Raw Data");
}

USAlgorithmControllerFactory::~USAlgorithmControllerFactory() = default;

AlgorithmController* USAlgorithmControllerFactory::create(Algorithm* algorithm) const {
  if (!algorithm)
    return nullptr;
  // Row 1: conversion to a sweep gets the generic panel and hides its input once converted.
  if (dynamic_cast<ConvertToSweep*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, true);
  // Row 2: the freehand file import gets the IO panel.
  if (auto* a = dynamic_cast<FreehandUSFileIoAlgorithm*>(algorithm))
    return new IoController(a, false, false);
  // Row 3: the freehand folder import and export gets the IO panel.
  if (auto* a = dynamic_cast<FreehandUSFolderIoAlgorithm*>(algorithm))
    return new IoController(a, false, false);
  // Row 4: the calibration file editor opens through the IO panel.
  if (auto* a = dynamic_cast<SweepCalibrationDataIO*>(algorithm))
    return new IoController(a, false, true);
  // Row 5: sweep compounding gets its own panel.
  if (auto* a = dynamic_cast<GlSweepCompounding*>(algorithm))
    return new SweepCompoundingController(a);
  // Row 6: merging gets the generic panel.
  if (dynamic_cast<MergeSweepsAlgorithm*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, false);
  // Row 7: the needle calibration gets its own panel.
  if (auto* a = dynamic_cast<NeedleSweepCalibrationAlgorithm*>(algorithm))
    return new NeedleSweepCalibrationController(a);
  // Row 8: clip processing gets its own panel.
  if (auto* a = dynamic_cast<ProcessUltrasoundClip*>(algorithm))
    return new ProcessUltrasoundClipController(a);
  // Row 9: duplicate removal works in place and gets the generic panel.
  if (dynamic_cast<RemoveDuplicateFrames*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, true);
  // Rows 10-11: scan conversion and sweep cropping get the generic panel; cropping hides its
  // inputs once it has handed out cropped copies.
  if (dynamic_cast<ScanConversion*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, false);
  if (dynamic_cast<SweepCroppingAlgorithm*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, true);
  // Row 12: sweep processing gets its own panel.
  if (auto* a = dynamic_cast<SweepProcessingAlgorithm*>(algorithm))
    return new SweepProcessingController(a);
  // Row 13: the legacy sweep properties get their own dialog (before row 22, which would take
  // them by their base).
  if (auto* a = dynamic_cast<SweepPropertiesAlgorithm*>(algorithm))
    return new SweepProperties(a);
  // Row 14: the sweep's wireframe gets its own panel.
  if (auto* a = dynamic_cast<SweepWireframeAlgorithm*>(algorithm))
    return new SweepWireframeController(a);
  // Row 15: the detection's panel takes the algorithm through its base, with the compute button.
  if (auto* a = dynamic_cast<GeometryDetectionAlgorithm*>(algorithm))
    return new GeometryDetectionController(a, true);
  // Row 16: 3D geometry detection gets the generic panel.
  if (dynamic_cast<Geometry3DDetectionAlgorithm*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, false);
  // Row 17: the sweep's mesh gets the generic panel.
  if (dynamic_cast<SweepToMeshAlgorithm*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, false);
  // Row 18: volume reslicing gets the generic panel.
  if (dynamic_cast<VolumeReslicingAlgorithm*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, false);
  // Row 19: 3D scan conversion gets the generic panel.
  if (dynamic_cast<ScanConversion3D*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, false);
  // Row 20: the synthetic sweep gets the generic panel with its spline buttons.
  if (auto* a = dynamic_cast<SyntheticUltrasoundSweepAlgorithm*>(algorithm))
    return new SyntheticUltrasoundSweepController(a);
  // Row 21: the frame geometry properties get their own panel.
  if (auto* a = dynamic_cast<FrameGeometryPropertiesAlgorithm*>(algorithm))
    return new FrameGeometryPropertiesController(a);
  // Row 22: the host's tracking panel becomes the sweep's only for a sweep; for any other
  // image set the chain goes on.
  if (auto* a = dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(algorithm)) {
    if (dynamic_cast<UltrasoundSweep*>(a->image()))
      return new SweepTrackingProperties(a);
  }
  // Row 23: the frame-grabbing configuration editor gets its own panel.
  if (auto* a = dynamic_cast<FrameGrabbingConfigEditorAlgorithm*>(algorithm))
    return new FrameGrabbingConfigEditorController(*a);
  // Rows 24-25: the calibration export (no panel) and import.
  if (auto* a = dynamic_cast<ExportCalibrationAlgorithm*>(algorithm))
    return new ExportCalibrationController(*a);
  if (auto* a = dynamic_cast<ImportCalibrationAlgorithm*>(algorithm))
    return new ImportCalibrationController(a);
  // Row 26: the acoustic properties editor.
  if (auto* a = dynamic_cast<SetAcousticParametersAlgorithm*>(algorithm))
    return new SetAcousticParameterController(a);
  // Row 27: the sweep point correspondences.
  if (auto* a = dynamic_cast<SweepPointCorrAlgorithm*>(algorithm))
    return new SweepPointCorrController(a);
  // Row 28: the probe deformation gets its own panel.
  if (auto* a = dynamic_cast<ProbeDeformationAlgorithm*>(algorithm))
    return new ProbeDeformationController(a);
  // Row 29: the slice-to-volume registration gets its own panel.
  if (auto* a = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(algorithm))
    return new SliceToVolumeRegistrationController(a);
  // Row 30: the sweep global initialisation gets its own panel.
  if (auto* a = dynamic_cast<SweepGlobalInitAlgorithm*>(algorithm))
    return new SweepGlobalInitController(a);
  // Row 31: the sweep motion gets its own panel.
  if (auto* a = dynamic_cast<SweepMotion*>(algorithm))
    return new SweepMotionController(a);
  // Row 32: the image-based calibration gets its own panel.
  if (auto* a = dynamic_cast<UltrasoundCalibration*>(algorithm))
    return new UltrasoundCalibrationController(a);
  // Row 33: the ultrasound registration gets its own panel.
  if (auto* a = dynamic_cast<UltrasoundRegistrationAlgorithm*>(algorithm))
    return new UltrasoundRegistrationController(a);
  // Row 34: the GL simulation gets its own panel.
  if (auto* a = dynamic_cast<UltrasoundSimulation*>(algorithm))
    return new UltrasoundSimulationController(a);
  if (auto* a = dynamic_cast<UltrasoundSimulationHybrid*>(algorithm))
    return new UltrasoundSimulationHybridController(a);
  // Row 36: the multi-sweep bone segmentation gets its own panel.
  if (auto* a = dynamic_cast<BoneSegmentationAlgorithm*>(algorithm))
    return new BoneSegmentationController(a);
  // Row 37: the bone segmentation base gets the generic panel.
  if (dynamic_cast<BoneSegmentationBaseAlgorithm*>(algorithm))
    return new DefaultAlgorithmController(algorithm, QString(), false, false);
  if (auto* a = dynamic_cast<UltrasoundDISARegistrationAlgorithm*>(algorithm))
    return new UltrasoundDISARegistrationController(a);
  // Row 39: UltrasoundConeCalibrationAlgorithm.
  return nullptr;
}

}  // namespace Velkaron::US
