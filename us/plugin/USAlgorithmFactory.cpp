/*
 * Enters the plug-in's classes into the host's registries and takes the outside entries back at
 * the end. The constructor fills the factory's own algorithm table, then adds data components,
 * point annotations on sweeps, a deformation and a file plug-in to registries outside this object.
 * Members record what was added there: a pointer, a list of ids and two flags. The destructor
 * works from these records, so a further outside registration needs both a record here and a
 * matching step there; the algorithm rows have no such step.
 */
#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/gui/PointCorrespondencesAlgorithm.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/LabelCompoundingAlgorithm.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/motion/SweepMotion.h"
#include "us/processing/ConvertToSweep.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/processing/ExtractDoppler.h"
#include "us/processing/FrameGrabbingConfigComponent.h"
#include "us/processing/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/processing/MergeSweepsAlgorithm.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/SweepPropertiesAlgorithm.h"
#include "us/processing/SweepToMeshAlgorithm.h"
#include "us/processing/SweepWireframeAlgorithm.h"
#include "us/scanconversion/GeometryDetectionAlgorithm.h"
#include "us/scanconversion/Geometry3DDetectionAlgorithm.h"
#include "us/scanconversion/ScanConversion.h"
#include "us/scanconversion/ScanConversion3D.h"
#include "us/scanconversion/SweepCroppingAlgorithm.h"
#include "us/segmentation/BoneSegmentationAlgorithm.h"
#include "us/segmentation/BoneSegmentationBaseAlgorithm.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "sdk/cl/ClEnvironment.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/SweepVelkaronFilePlugin.h"
#include "us/plugin/ExampleInputs.h"

namespace Velkaron::US {

// Each algorithm's row is added with its class, in its place in the order below; the order is
// the order of the menus and of lists of applicable algorithms.
USAlgorithmFactory::USAlgorithmFactory() : AlgorithmFactory("US") {
  // A row gives an id, a menu path split at semicolons and an attribute. "Ultrasound;Convert to
  // Sweep" sits directly under Ultrasound, "Ultrasound;Advanced;Extract Doppler" one level deeper.
  // The panel is chosen separately, by class: a new algorithm also needs a test in
  // USAlgorithmControllerFactory::create(), unless a listed base already gives it the right panel
  // or it needs none.
  registerAlgorithm<ConvertToSweep>("ConvertToSweep", "Ultrasound;Convert to Sweep", Attribute::None);
  // USAlgorithmControllerFactory::create() has no test for this class or for
  // LabelCompoundingAlgorithm below, so either one gets a panel from it only through a listed base
  // class.
  registerAlgorithm<ExtractDoppler>("ExtractDoppler", "Ultrasound;Advanced;Extract Doppler", Attribute::None);
  registerAlgorithm<FreehandUSFileIoAlgorithm>("FreehandUSFileIo", "IO;Ultrasound;Freehand Ultrasound File",
                                               Attribute::QuickAccess);
  // Order counts within a submenu even when the rows lie far apart: under "IO;Ultrasound" the
  // freehand file comes first, this folder second and the sweep calibration file, registered much
  // later, third.
  registerAlgorithm<FreehandUSFolderIoAlgorithm>("FreehandUSFolderIo", "IO;Ultrasound;Freehand Ultrasound Folder",
                                                 Attribute::None);
  registerAlgorithm<GlSweepCompounding>("GlSweepCompounding", "Ultrasound;Sweep Compounding", Attribute::QuickAccess);
  registerAlgorithm<LabelCompoundingAlgorithm>("LabelCompounding", "Ultrasound;Label Compounding", Attribute::None);
  registerAlgorithm<MergeSweepsAlgorithm>("MergeSweeps", "Ultrasound;Merge Sweeps", Attribute::None);
  registerAlgorithm<NeedleSweepCalibrationAlgorithm>("NeedleSweepCalibration",
                                                     "Ultrasound;Advanced;Needle-based Sweep Calibration",
                                                     Attribute::None);
  registerAlgorithm<ProcessUltrasoundClip>("ProcessUltrasoundClip", "Ultrasound;Process Ultrasound Clip",
                                           Attribute::None);
  registerAlgorithm<RemoveDuplicateFrames>("RemoveDuplicateFrames", "Ultrasound;Advanced;Remove Duplicate Frames",
                                           Attribute::None);
  registerAlgorithm<ScanConversion>("ScanConversion", "Ultrasound;Advanced;Scan-conversion", Attribute::None);
  registerAlgorithm<ScanConversion3D>("ScanConversion3D", "Ultrasound;Advanced;3D Scan-conversion", Attribute::None);
  registerAlgorithm<SweepCroppingAlgorithm>("SweepCropping", "Ultrasound;Sweep Cropping", Attribute::None);
  registerAlgorithm<SweepMotion>("SweepMotion", "Ultrasound;Edit Sweep Motion", Attribute::None);
  registerAlgorithm<SweepProcessingAlgorithm>("SweepProcessing", "Ultrasound;Sweep Processing", Attribute::None);
  registerAlgorithm<SweepPropertiesAlgorithm>("SweepProperties", "Ultrasound;Legacy;Sweep Properties",
                                              Attribute::QuickAccess);
  registerAlgorithm<FrameGeometryPropertiesAlgorithm>("FrameGeometryProperties", "Ultrasound;Frame Geometry Properties",
                                                      Attribute::QuickAccess);
  registerAlgorithm<SweepWireframeAlgorithm>("SweepWireframe", "Ultrasound;Advanced;Sweep 3D Wireframe",
                                             Attribute::None);
  registerAlgorithm<GeometryDetectionAlgorithm>("GeometryDetection", "Ultrasound;Detect Geometry", Attribute::None);
  registerAlgorithm<Geometry3DDetectionAlgorithm>("Geometry3DDetection", "Ultrasound;Detect 3D Geometry",
                                                  Attribute::None);
  registerAlgorithm<SweepToMeshAlgorithm>("SweepToMesh", "Ultrasound;Advanced;Sweep to Mesh", Attribute::None);
  registerAlgorithm<VolumeReslicingAlgorithm>("VolumeReslicing", "Ultrasound;Volume Reslicing", Attribute::None);
  registerAlgorithm<SyntheticUltrasoundSweepAlgorithm>("SyntheticUltrasoundSweep",
                                                       "Ultrasound;Advanced;Synthetic Ultrasound Sweep", Attribute::None);
  registerAlgorithm<FrameGrabbingConfigEditorAlgorithm>("FrameGrabbingConfigEditor",
                                                        "Ultrasound;Advanced;Edit Frame Grabbing Config", Attribute::None);
  registerAlgorithm<ExportCalibrationAlgorithm>("ExportCalibration", "Ultrasound;Export Calibration", Attribute::None);
  registerAlgorithm<ImportCalibrationAlgorithm>("ImportCalibration", "Ultrasound;Import Calibration", Attribute::None);
  // Ids are free strings and need not match the class: this one drops the "IO" suffix, and
  // SetAcousticParametersAlgorithm below is "AcousticProperties". A lookup by id must use the
  // string given here.
  registerAlgorithm<SweepCalibrationDataIO>("SweepCalibrationData", "IO;Ultrasound;Sweep Calibration File",
                                            Attribute::None);
  registerAlgorithm<SetAcousticParametersAlgorithm>("AcousticProperties", "Ultrasound;Acoustic Properties",
                                                    Attribute::None);
  registerAlgorithm<ProbeDeformationAlgorithm>("ProbeDeformation", "Ultrasound;Advanced;Probe Deformation",
                                               Attribute::None);
  registerAlgorithm<SweepGlobalInitAlgorithm>("SweepGlobalInit", "Ultrasound;Sweep Global Initialization",
                                              Attribute::None);
  registerAlgorithm<SweepPointCorrAlgorithm>("SweepPointCorr", "Ultrasound;Sweep to Volume Point Correspondences",
                                             Attribute::None);
  registerAlgorithm<UltrasoundCalibration>("UltrasoundCalibration", "Ultrasound;Ultrasound Calibration",
                                           Attribute::None);
  registerAlgorithm<UltrasoundRegistrationAlgorithm>("UltrasoundRegistration", "Ultrasound;Ultrasound Registration",
                                                     Attribute::None);
  // Registered without a condition, unlike the hybrid simulation that follows, so this row does
  // not depend on the OpenCL answer.
  registerAlgorithm<UltrasoundSimulation>("UltrasoundSimulation", "Ultrasound;Advanced;Ultrasound Simulation",
                                          Attribute::None);

  // Row 35, the hybrid simulation, runs on OpenCL and is offered only where OpenCL is usable:
  // answering the question loads the OpenCL driver (with its compiler), so it is asked when the
  // algorithms are first listed or looked up, from the machine's cached answer where the
  // OpenCL setup has not changed since it was last probed.
  registerAlgorithmWhen<UltrasoundSimulationHybrid>(&ClEnvironment::hasOpenCLCached, "UltrasoundSimulationHybrid",
                                                    "Ultrasound;Advanced;Hybrid Ultrasound Simulation",
                                                    Attribute::None);

  registerAlgorithm<BoneSegmentationAlgorithm>("BoneSegmentation", "Ultrasound;Advanced;Ultrasound Bone Segmentation",
                                               Attribute::None);
  // The only row marked Hidden; it still has an id and a path like the others. In
  // USAlgorithmControllerFactory::create() the test for BoneSegmentationAlgorithm comes before the
  // one for this class.
  registerAlgorithm<BoneSegmentationBaseAlgorithm>(
      "BoneSegmentationBase", "Ultrasound;Advanced;Ultrasound Bone Segmentation Base", Attribute::Hidden);
  registerAlgorithm<SliceToVolumeRegistrationAlgorithm>("SliceToVolumeRegistration",
                                                        "Ultrasound;Slice to Volume Registration", Attribute::None);
  registerAlgorithm<UltrasoundDISARegistrationAlgorithm>(
      "UltrasoundDISARegistration", "Ultrasound;Advanced;Ultrasound DISA Registration", Attribute::None);
  registerAlgorithm<UltrasoundConeCalibrationAlgorithm>("UltrasoundConeCalibration", "Ultrasound;Cone Calibration",
                                                        Attribute::Experimental);

  // After the algorithms: the data components, the point annotations on sweeps and the
  // "GlProbeDeformation" deformation, each with its class. An id registered by someone else
  // stays theirs.
  auto& components = DataComponentFactory::instance();
  // The result of registerComponent() decides whether the id is recorded. Recording it without
  // that check would make the destructor unregister a component that someone else had put under
  // the same id.
  if (components.registerComponent<FrameGrabbingConfigComponent>(FrameGrabbingConfigComponent::kId))
    m_componentIds.push_back(FrameGrabbingConfigComponent::kId);
  // The id is read from a temporary object, since id() is called on an instance here, whereas
  // FrameGrabbingConfigComponent offers constants. The registered id is thus the one a
  // default-constructed component reports.
  if (components.registerComponent<AcousticParametersDataComponent>(AcousticParametersDataComponent().id()))
    m_componentIds.push_back(AcousticParametersDataComponent().id());
  // The same class under a second id, so a component asked for by either name is a
  // FrameGrabbingConfigComponent. Each id is checked and recorded by itself: if only the alias is
  // taken, kId still works and is still removed at the end.
  if (components.registerComponent<FrameGrabbingConfigComponent>(FrameGrabbingConfigComponent::kAliasId))
    m_componentIds.push_back(FrameGrabbingConfigComponent::kAliasId);
  // Point annotations on sweeps, shown and edited on the sweep's frames.
  m_pointsOnSweepsRegistered =
      PointCorrespondencesAlgorithm::registerPointsOnData<UltrasoundSweep, PointsOnImage, PointsOnSweepManipulator>(
          kPointsOnSweepsIndex);
  // The probe compression, made by id for workspaces; the image set it is given is not needed.
  m_probeDeformationRegistered = DeformationFactory::instance().registerDeformation(
      "GlProbeDeformation", [](std::unique_ptr<SharedImageSet>) -> std::unique_ptr<Deformation> {
        // The image set arrives by value in an unnamed parameter, so this call takes ownership of
        // it and it is destroyed once the call is over. A caller that still needs the set must not
        // hand over its only copy.
        return std::make_unique<GlProbeDeformation>();
      });

  // Sweeps in the native data file.
  auto filePlugin = std::make_unique<SweepVelkaronFilePlugin>();
  // The raw pointer has to be taken before the std::move below, which leaves filePlugin null.
  // Ownership passes to VelkaronFile; m_filePlugin owns nothing and serves as the handle by which
  // the destructor names the plug-in to remove.
  m_filePlugin = filePlugin.get();
  VelkaronFile::addPlugin(std::move(filePlugin));
}

// The file plug-in's code lives in this library. The host destroys the factory together with
// the plug-in object, before it unloads the library, so this is the last moment at which the
// file plug-in can be taken back; left registered, the next load or save of a sweep would
// call into unloaded code.
USAlgorithmFactory::~USAlgorithmFactory() {
  // Needs no flag, because the constructor adds the file plug-in unconditionally.
  VelkaronFile::removePlugin(m_filePlugin);
  // Covers just the ids this factory registered itself. If the alias was already taken, for
  // example, the list holds two ids, kId and the acoustic one, and the alias stays with its owner;
  // with an empty list the loop does nothing.
  for (const std::string& id : m_componentIds)
    DataComponentFactory::instance().unregisterComponent(id);
  // The index must be the constant used at registration, as it is what identifies the entry. The
  // flag keeps an entry that was not accepted from being removed in someone else's place.
  if (m_pointsOnSweepsRegistered)
    PointCorrespondencesAlgorithm::unregisterPointsOnData(kPointsOnSweepsIndex);
  // The registered maker is a lambda whose code lies in this library, so it has to go before the
  // library is unloaded, just like the file plug-in. The string must match the one in the
  // constructor.
  if (m_probeDeformationRegistered)
    DeformationFactory::instance().unregisterDeformation("GlProbeDeformation");
}

// The constructor does not touch these inputs, so creating the factory builds no example frames;
// they are requested only through this call.
std::vector<AlgorithmFactory::ExampleInput> USAlgorithmFactory::exampleInputs() const { return ExampleInputs::all(); }

}  // namespace Velkaron::US
