#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/NotCopyable.h"
#include "sdk/core/Signal.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class ImageTemplate;
class MemImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;

/// The presets of a scanner whose screen is grabbed: per scanner setting a name, the imaging
/// depth (mm) and the fan geometry in the grabbed image (pixel coordinates), optionally with a
/// reference image of the screen in that setting (an ImageTemplate). A grabbed frame is matched
/// against the templates to find the active preset (match), and the depth of a fan detected in
/// an unknown setting can be estimated from a known preset (estimateDepth).
///
/// Stored as a frame-grabbing configuration file: the native container file with one image set
/// of the reference images (image i belongs to preset i) carrying a FrameGrabbingConfigComponent
/// with the speed of sound, the depth region of interest and the preset blocks (save, load,
/// toSis). Preset blocks (presetsConfiguration): one block per preset, named by the preset,
/// with "depth" and a block "frameGeometry" holding the geometry in pixels.
///
/// Signals (emitted unless blocked): presetsLoaded; presetAdded(index); presetModified(index);
/// presetsRemoved(first, end); currentPresetChanged(index).
class VELKARON_US_EXPORT FrameGrabbingPresets : public Configurable, public Utils::NotCopyable {
public:
  /// Name, depth and fan of one scanner setting.
  struct Preset {
    Preset();
    Preset(std::string name, double depth, std::unique_ptr<FrameGeometry> geometry);
    Preset(Preset&&) noexcept;
    Preset& operator=(Preset&&) noexcept;
    ~Preset();

    std::string name;
    double depth = 0.0;
    std::unique_ptr<FrameGeometry> geometry;
  };

  /// A rectangle of pixels: columns and rows from topLeft to bottomRight.
  struct ROI {
    Eigen::Vector2i topLeft = Eigen::Vector2i::Zero();
    Eigen::Vector2i bottomRight = Eigen::Vector2i::Zero();
    bool isEmpty() const { return topLeft.isZero() && bottomRight.isZero(); }
    bool operator==(const ROI& other) const = default;
  };

  static constexpr double kDefaultSpeedOfSound = 1540.0;
  static constexpr double kDefaultMatchThreshold = 0.99;

  FrameGrabbingPresets();
  ~FrameGrabbingPresets() override;

  /// A copy with cloned templates and presets, the current index and the match threshold; its
  /// path is empty and its speed of sound 1540.
  std::unique_ptr<FrameGrabbingPresets> clone() const;

  // -- presets -------------------------------------------------------------------------------
  int size() const { return static_cast<int>(m_presets.size()); }
  std::vector<std::string> presetNames() const;
  /// Index -1 means the current preset; no such preset gives "", -1.0 and null.
  std::string name(int index = -1) const;
  double depth(int index = -1) const;
  const FrameGeometry* geometry(int index = -1) const;

  int currentPreset() const { return m_current; }
  /// Stores the index unchecked; emits currentPresetChanged when it changes.
  void setCurrentPreset(int index);
  /// The first preset of that name becomes current; false (and no change) when there is none.
  bool setCurrentPreset(const std::string& name);

  /// Appends the preset; returns its index and emits presetAdded.
  int addPreset(Preset&& preset);
  /// Appends the template and the preset; returns the preset's index and emits presetAdded.
  int addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate, Preset&& preset);
  /// As above, the preset named "Depth {}mm" after the depth (60 for 60.0, 62.5 for 62.5).
  int addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate, std::unique_ptr<FrameGeometry>&& geometry,
                  double depth);
  /// For a valid index: a non-null geometry replaces the preset's, the depth is set and the
  /// name becomes "Depth {}mm"; emits presetModified (and currentPresetChanged for the
  /// current preset).
  void setPreset(int index, std::unique_ptr<FrameGeometry>&& geometry, double depth);
  /// Removes the preset and its template; emits presetsRemoved(index, index + 1) unless quiet.
  /// False for no such preset. The current index stays as it is.
  bool removePreset(int index, bool quiet = false);
  bool removePreset(const std::string& name, bool quiet = false);
  /// Removes every preset and template; emits presetsRemoved(0, n + 1) with n the presets
  /// before (also for none).
  void clear();

  /// The name "Depth {}mm" of a preset of that depth.
  static std::string depthName(double depth);

  // -- templates and matching ----------------------------------------------------------------
  int templateCount() const { return static_cast<int>(m_templates.size()); }
  /// Template i, or null.
  const ImageTemplate* imageTemplate(int i) const;
  /// The first region of the first template; empty without templates.
  ROI roi() const;
  /// Gives the first region of every template the rectangle.
  void setRoi(const ROI& roi);
  double matchThreshold() const { return m_matchThreshold; }
  void setMatchThreshold(double threshold) { m_matchThreshold = threshold; }
  /// The index of the preset whose template matches `image` best above the threshold (0: the
  /// stored match threshold), the current preset first when it matches perfectly; -1 for none
  /// or a null image.
  int match(const MemImage* image, double threshold = 0) const;

  // -- depth ---------------------------------------------------------------------------------
  double speedOfSound() const { return m_speedOfSound; }
  /// With `rescale` every depth is multiplied by speed / the current speed of sound.
  void setSpeedOfSound(double speed, bool rescale);
  /// The depth (mm) of a fan `geometry` in another setting, from the second-to-last preset (the
  /// only one when there is one) by the fan's scale: linear fans by their width, convex and
  /// sector fans by their short radius. Without a usable reference (no geometry, another kind,
  /// a size of zero) the reference depth + 10 mm, with a warning. Rounded to whole millimetres
  /// below 80 mm, to 5 mm from 80 mm on; 0 without presets.
  double estimateDepth(const FrameGeometry* geometry) const;

  // -- storage -------------------------------------------------------------------------------
  /// Clears, then reads "file" (load), "speedOfSound" and every sub-block holding
  /// "frameGeometry" as a further preset.
  void configure(const Properties* p) override;
  /// "file" (when there is a path), then the blocks of the presets beyond those the file gave
  /// (beyond those with templates when no file was read).
  void configuration(Properties* p) const override;
  /// The blocks of the presets from index `first` on.
  void presetsConfiguration(Properties* p, int first) const;

  /// Reads the configuration file at `path` (remembered as the path). False, with an error
  /// logged and nothing changed, when it cannot be read or holds no image set.
  bool load(const std::string& path);
  /// Takes presets, speed of sound and templates from a configuration image set. False, with an
  /// error logged, when the set carries no FrameGrabbingConfigComponent.
  bool load(const SharedImageSet* set);
  /// Writes the configuration file (compressed); false, with an error logged, on failure.
  bool save(const std::string& path) const;
  /// A new configuration image set: the templates' reference images and the component.
  std::unique_ptr<SharedImageSet> toSis() const;
  const std::string& path() const { return m_path; }

  /// Same presets (names, depths, geometries), templates, match threshold and path.
  bool operator==(const FrameGrabbingPresets& other) const;

  Signal<> presetsLoaded;
  Signal<int> presetAdded;
  Signal<int> presetModified;
  Signal<int, int> presetsRemoved;
  Signal<int> currentPresetChanged;

private:
  const Preset* preset(int index) const;
  /// The plain estimate with a warning saying why the reference cannot scale it.
  double plainDepthEstimate(double referenceDepth, const char* reason) const;

  std::vector<Preset> m_presets;
  int m_current = -1;
  std::vector<std::unique_ptr<ImageTemplate>> m_templates;
  double m_matchThreshold = kDefaultMatchThreshold;
  std::string m_path;
  double m_speedOfSound = kDefaultSpeedOfSound;
  /// Set while a configuration file is being read: a "file" key inside it is not followed, so
  /// a file naming itself cannot make reading recurse without end.
  bool m_readingFile = false;
  /// How many presets the last file read gave; -1 when no file was read.
  int m_presetsFromFile = -1;
};

}  // namespace Velkaron::US
