/*
 * Keeps a process-wide list of creators, each stored with an id, and walks it in createRenderer to
 * find a renderer for the data.
 */
#include "sdk/gl/RendererFactory.h"

#include "sdk/gl/GlSliceRendererImage.h"

#include <utility>
#include <vector>

namespace Velkaron {

namespace {

struct RegisteredRenderer {
  int id;
  RendererFactory::Creator creator;
};

std::vector<RegisteredRenderer>& registeredRenderers() {
  // Being local to the function, the list is built on first use, so a registration from another
  // file's static initialiser finds it ready.
  static std::vector<RegisteredRenderer> renderers;
  return renderers;
}

}  // namespace

int RendererFactory::registerRenderer(Creator creator) {
  static int nextId = 1;
  registeredRenderers().push_back({nextId, std::move(creator)});
  // Ids are not reused after unregistering, so an old id cannot remove a later registration.
  return nextId++;
}

void RendererFactory::unregisterRenderer(int id) {
  auto& renderers = registeredRenderers();
  std::erase_if(renderers, [id](const RegisteredRenderer& r) { return r.id == id; });
}

std::unique_ptr<GlSliceRenderer> RendererFactory::createRenderer(const Data& data, bool interactive) {
  // A creator may register others; walk a copy.
  const std::vector<RegisteredRenderer> renderers = registeredRenderers();
  // A renderer that rejects the data is destroyed before the next creator runs.
  for (const RegisteredRenderer& registered : renderers)
    if (std::unique_ptr<GlSliceRenderer> renderer = registered.creator(interactive);
        renderer && renderer->accepts(&data))
      return renderer;
  auto image = std::make_unique<GlSliceRendererImage>();
  if (image->accepts(&data))
    return image;
  return nullptr;
}

}  // namespace Velkaron
