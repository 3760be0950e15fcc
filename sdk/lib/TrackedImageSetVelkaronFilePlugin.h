#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/VelkaronFilePlugin.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>

namespace Velkaron {

class BinaryReader;
class SharedImageSet;

/// The container-file plug-in for image sets, and the base of plug-ins for image-set types
/// of their own.
///
/// It reads and writes everything an image set holds (docs/file-format.md, "Image-set
/// blocks"): name, modality, selection and properties of the set; every frame with its
/// descriptor, pixels, pose, name and timestamp; the tracking sequences of a tracked set
/// with their samples, times, qualities, calibration, registration, temporal offset, tracker
/// and name; and, as the custom property block, the data components of the set and of each
/// frame, recreated on load through DataComponentFactory. Frame masks are not stored.
///
/// By itself it stores plain image sets as blocks of type kImageSetBlockType and tracked
/// image sets (and sets of derived types that no other plug-in claims) as
/// kTrackedImageSetBlockType. Subclasses choose their own block types and item class in
/// loadInstance and saveType and call loadTrackingSequencesAndMeta and
/// saveTrackingSequencesAndMeta from load and save.
///
/// The legacy geometry header: older writers stored a fan geometry of ultrasound frames as a
/// header in the block. It is read into m_legacyGeometry (a block without it reads as
/// kNoLegacyGeometry, all values 0) and written from it; subclasses interpret it.
class VELKARON_LIB_EXPORT TrackedImageSetVelkaronFilePlugin : public VelkaronFilePlugin {
public:
  static constexpr unsigned int kImageSetBlockType = 16;
  static constexpr unsigned int kTrackedImageSetBlockType = 24;
  /// Geometry code meaning "the block holds no legacy geometry".
  static constexpr int32_t kNoLegacyGeometry = 255;
  /// Name of the sub-block of the custom property block holding one block per frame.
  static constexpr const char* kElementwiseComponentsName = "ElementwiseDataComponentList";

  struct LegacyGeometryHeader {
    int32_t geometry = kNoLegacyGeometry;
    double reference = 0.0;
    double centerX = 0.0;
    double centerY = 0.0;
    double length1 = 0.0;
    double length2 = 0.0;
    double angle = 0.0;
    double bottomCurvature = 0.0;
    /// Four further header fields of older writers, kept as read; written as set.
    std::array<uint32_t, 4> fields{};
  };

  TrackedImageSetVelkaronFilePlugin();
  ~TrackedImageSetVelkaronFilePlugin() override;

  /// A TrackedSharedImageSet for kTrackedImageSetBlockType, a SharedImageSet for
  /// kImageSetBlockType; null for other types or n = 0.
  std::unique_ptr<Data> loadInstance(unsigned int type, unsigned int n) override;
  /// kTrackedImageSetBlockType for any TrackedSharedImageSet, kImageSetBlockType for any
  /// other SharedImageSet, 0 otherwise.
  unsigned int saveType(const Data* d) override;
  /// loadTrackingSequencesAndMeta; 1 when `d` is no image set.
  int load(unsigned int type, Data* d, std::istream& in, Progress* progress) override;
  /// Refuses what the reader refuses, naming it as the reader does: a frame's spacing no image
  /// can have (ImageDescriptor::spacingProblem), a pose, calibration, registration or temporal
  /// offset that is not finite, an infinite time or quality (StoredValueRule), and a component
  /// of the set or a frame whose stored values its configure() refuses.
  void requireStorable(const Data* d) const override;
  /// Resets the legacy header (no geometry, fields 0), then saveTrackingSequencesAndMeta;
  /// 1 when `d` is no image set.
  int save(Data* d, std::ostream& out, Progress* progress) override;
  using VelkaronFilePlugin::save;
  /// The set's components, each as a sub-block named by its id holding its configuration,
  /// and, when any frame has components, a sub-block kElementwiseComponentsName with one
  /// sub-block "Frame" per frame holding that frame's components the same way. Null for an
  /// item that is no image set.
  std::unique_ptr<Properties> customPropertiesToSave(Data* d) override;
  /// Recreates the components stored by customPropertiesToSave: each sub-block is made by
  /// DataComponentFactory::instance() from its name and configured with it; unknown ids
  /// are skipped with a warning. `p` itself is taken as the per-frame list when its name is
  /// kElementwiseComponentsName. Throws std::runtime_error when the per-frame list has more
  /// blocks than the set has frames or a component refuses its configuration. False when
  /// `d` is no image set.
  bool loadCustomProperties(Data* d, Properties* p) override;
  /// Reverses the row order of every slice of every frame (a vertical flip) and removes the
  /// property "storedUpsideDown". Poses, masks and components are left as they are.
  void applyFlipToEnsureConsistency(Data* d) override;

  /// Reads the content of an image-set block into `set`, which must be empty: the frames,
  /// tracking sequences (when the block has any, `set` must be a TrackedSharedImageSet),
  /// timestamps, properties, selection and the legacy header. False when `set` is null;
  /// throws std::runtime_error saying what is wrong for damaged content.
  bool loadTrackingSequencesAndMeta(SharedImageSet* set, unsigned int type, std::istream& in,
                                    Progress* progress = nullptr);
  /// Writes the content of an image-set block for `set`, with the current legacy header.
  void saveTrackingSequencesAndMeta(SharedImageSet* set, std::ostream& out, Progress* progress = nullptr);

  /// Section tags of the content.
  static constexpr uint32_t kHeaderTag = velkaronFileTag("SETH");
  static constexpr uint32_t kLegacyGeometryTag = velkaronFileTag("LGEO");
  static constexpr uint32_t kPropertiesTag = velkaronFileTag("PROP");
  static constexpr uint32_t kFrameTag = velkaronFileTag("FRAM");
  static constexpr uint32_t kTrackingTag = velkaronFileTag("TRAK");

protected:
  LegacyGeometryHeader m_legacyGeometry;

private:
  void readLegacyGeometry(BinaryReader& r);
};

}  // namespace Velkaron
