#pragma once

#include <functional>
#include <memory>

namespace Velkaron {
class MemImage;
}

namespace Velkaron::Testing {

/// Runs `draw` with a new float image of `width` x `height` pixels and `channels` channels bound
/// as the framebuffer (the viewport covers it; cleared to -1, so pixels nothing drew stand out)
/// and returns what the image holds afterwards. The previous framebuffer is bound again and the
/// clear colour is transparent black. Needs a current GL context (GlTestContext).
std::unique_ptr<MemImage> drawIntoFloatTarget(int width, int height, int channels, const std::function<void()>& draw);

}  // namespace Velkaron::Testing
