/*
 * Lets a test read back as floats what its drawing code produced, by rendering into a temporary
 * image.
 */
#include "tests/support/FloatDrawTarget.h"

#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/MemImage.h"

namespace Velkaron::Testing {

std::unique_ptr<MemImage> drawIntoFloatTarget(int width, int height, int channels, const std::function<void()>& draw) {
  GlImage target(PixelType::Float, width, height, 1, channels);
  GL::Framebuffer framebuffer;
  {
    // The guard's block ends before the download, so the target is no longer bound when its pixels
    // are read.
    const auto bound = framebuffer.guardedBind();
    framebuffer.attach(target.texture(), 0);
    framebuffer.setDrawBuffers();
    glViewport(0, 0, width, height);
    glClearColor(-1, -1, -1, -1);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    draw();
  }
  return target.download();
}

}  // namespace Velkaron::Testing
