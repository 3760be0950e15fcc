#pragma once

#include "sdk/core/Signal.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/GlExport.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Velkaron {

class Data;
class DisplayOptions2d;
class GlSliceRenderer;
namespace GL {
class ViewState;
}

/// The plane a slice view shows and what it draws on it: a pose (local x, y in the plane, z
/// along its normal, origin at its centre; world millimetres), two half-extents, and a list of
/// (data, 2D display options) pairs, each drawn by the renderer RendererFactory gives it.
///
/// An MPR slice (isMpr) belongs to a view that shows an arbitrary plane through the data; a
/// frame view's slice follows the focus frame of its first image set instead.
///
/// Neither the data nor the options are owned; an entry whose data is deleted leaves the list
/// (the slice listens to the data's deletion). signalChanged fires after the pose, the
/// extents or the list changed.
class VELKARON_GL_EXPORT GlSlice : public SignalReceiver {
public:
  using Entry = std::pair<Data*, DisplayOptions2d*>;

  GlSlice();
  ~GlSlice() override;
  GlSlice(const GlSlice&) = delete;
  GlSlice& operator=(const GlSlice&) = delete;

  const std::vector<Entry>& data() const { return m_entries; }
  /// Replaces the list (entries with null data or options are skipped).
  void setData(const std::vector<Entry>& entries);
  bool contains(const Data* data) const;
  /// The options of `data` in the list, or null.
  DisplayOptions2d* displayOptions(const Data* data) const;

  const Eigen::Matrix4d& matrix() const { return m_matrix; }
  void setMatrix(const Eigen::Matrix4d& matrix);
  double halfWidth() const { return m_halfWidth; }
  double halfHeight() const { return m_halfHeight; }
  void setHalfExtents(double halfWidth, double halfHeight);
  Slice slice() const { return Slice(m_matrix, m_halfWidth, m_halfHeight); }

  bool isMpr() const { return m_mpr; }
  void setMpr(bool mpr) { m_mpr = mpr; }

  /// Moves the plane by `steps` slice distances along its normal (negative steps backwards).
  /// The slice distance is the smallest spacing of the focus image of the first image set in
  /// the list, 1 mm without one.
  void setNextSlice(int steps);
  double sliceDistance() const;

  /// The renderer's default pose for `data` on `plane` (GlSliceRenderer::defaultPose); the
  /// plane's own rotation through the origin when nothing renders the data.
  Eigen::Matrix4d defaultPose(const Data& data, Slice::AnatomicalPlane plane);
  /// The renderer of `data`, made on first use; null when nothing draws it.
  GlSliceRenderer* renderer(const Data& data);
  /// The renderers of the listed data in list order (made on first use); data that nothing
  /// draws are left out.
  std::vector<GlSliceRenderer*> renderers();

  /// Draws the list (but `skipped`, which the caller drew) on this slice with the view's camera, into the current framebuffer: the
  /// first entry overwrites; the second is mixed in by `blendFactor` (mode Blend: the result
  /// is (1 - f) first + f second where the second is opaque) or laid over with its own alpha
  /// (mode Overlay); later entries (label maps, masks) are laid over with their own alpha.
  /// Needs a current GL context.
  enum BlendingMode : int {
    Blend = 0,
    Overlay = 1,
  };
  void render(const GL::ViewState& view, double blendFactor = 0.5, int blendingMode = Blend);
  /// The same on `drawn` (this slice's plane with the extents the view shows) instead.
  void render(const GL::ViewState& view, const Slice& drawn, double blendFactor, int blendingMode,
              const Data* skipped = nullptr);

  Signal<GlSlice*> signalChanged;

private:
  void forget(Data* data);

  std::vector<Entry> m_entries;
  std::map<const Data*, std::unique_ptr<GlSliceRenderer>> m_renderers;
  Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
  double m_halfWidth = 100.0;
  double m_halfHeight = 100.0;
  bool m_mpr = false;
};

}  // namespace Velkaron
