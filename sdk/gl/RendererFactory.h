#pragma once

#include "sdk/gl/GlExport.h"

#include <functional>
#include <memory>

namespace Velkaron {

class Data;
class GlSliceRenderer;

/// Gives slice views (GlSlice) the renderer of each data they show.
///
/// Plug-ins register creators; a creator receives whether the renderer is for an
/// interactive view (true) or for off-screen use (false) and may return none. createRenderer
/// asks the registered creators first, in registration order, and keeps the first renderer
/// that accepts the data; when none does, image sets get the SDK's GlSliceRendererImage.
/// Registration happens at start-up on the GUI thread; the registry takes no lock.
class VELKARON_GL_EXPORT RendererFactory {
public:
  using Creator = std::function<std::unique_ptr<GlSliceRenderer>(bool interactive)>;

  /// Returns an id for unregisterRenderer.
  static int registerRenderer(Creator creator);
  static void unregisterRenderer(int id);
  /// A new renderer for `data`, or none when nothing draws it.
  static std::unique_ptr<GlSliceRenderer> createRenderer(const Data& data, bool interactive = true);
};

}  // namespace Velkaron
