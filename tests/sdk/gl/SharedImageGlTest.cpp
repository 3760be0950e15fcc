#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Velkaron;

namespace {

class SharedImageGlTest : public Testing::GlTestContext {
protected:
  static std::unique_ptr<TypedImage<float>> ramp(int width, int height) {
    auto image = std::make_unique<TypedImage<float>>(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        image->at(x, y) = static_cast<float>(y * width + x);
    image->setSpacing(Eigen::Vector3d(0.5, 0.25, 1), true);
    return image;
  }

  // Clears the GL image to `value`, as a renderer writing into it would.
  static void clearTo(GlImage& image, float value) {
    GL::Framebuffer framebuffer;
    framebuffer.attach(image.texture(), 0);
    framebuffer.setDrawBuffers();
    auto bound = framebuffer.guardedBind();
    GL::StateGuard state(GL::StateGuard::State::ClearColor);
    glClearColor(value, value, value, value);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
  }
};

TEST_F(SharedImageGlTest, CopiesFollowWhoWroteLast) {
  SharedImage image(ramp(3, 2));
  EXPECT_FALSE(image.hasGl());
  GlImage* gl = image.gl();
  ASSERT_NE(gl, nullptr);
  EXPECT_TRUE(image.isGlCurrent());
  EXPECT_TRUE(image.isMemCurrent());
  EXPECT_EQ(gl->width(), 3);
  EXPECT_EQ(gl->spacing(), Eigen::Vector3d(0.5, 0.25, 1));
  EXPECT_EQ(gl->download()->valueAsDouble(2, 1), 5.0);

  // Rendered into: memory follows on the next mem().
  clearTo(*gl, 7.f);
  image.setDirtyGl();
  EXPECT_FALSE(image.isMemCurrent());
  EXPECT_EQ(image.mem()->valueAsDouble(1, 1), 7.0);
  EXPECT_EQ(image.descriptor().spacing(), Eigen::Vector3d(0.5, 0.25, 1));
  EXPECT_TRUE(image.isMemCurrent());

  // Written on the CPU: the same texture is refreshed on the next gl().
  static_cast<TypedImage<float>*>(image.mem())->at(0, 0) = -3.f;
  image.setDirtyMem();
  EXPECT_FALSE(image.isGlCurrent());
  EXPECT_EQ(image.gl(), gl);
  EXPECT_EQ(gl->download()->valueAsDouble(0, 0), -3.0);

  // Reading does not invalidate: a swapped-in texture keeps serving.
  GlImage replacement(PixelType::Float, 3, 2, 1, 1);
  clearTo(replacement, 2.f);
  image.gl()->swapTexID(replacement);
  EXPECT_EQ(image.mem()->valueAsDouble(0, 0), -3.0);
  EXPECT_EQ(image.gl()->download()->valueAsDouble(0, 0), 2.0);

  // New pixels of another size make a new GL copy.
  image.setMem(ramp(4, 4));
  EXPECT_EQ(image.gl()->width(), 4);
  EXPECT_EQ(image.gl()->download()->valueAsDouble(3, 3), 15.0);
}

TEST_F(SharedImageGlTest, ImageOnTheGpuOnlyDownloadsOnDemandAlsoWithoutACurrentContext) {
  auto gl = std::make_shared<GlImage>(PixelType::Float, 4, 3, 1, 1);
  gl->setSpacing(2, 3, 1, true);
  clearTo(*gl, 0.5f);
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(gl));
  SharedImage& image = *set.get(0);
  EXPECT_FALSE(image.isMemCurrent());
  EXPECT_EQ(image.descriptor().width(), 4);
  EXPECT_EQ(image.descriptor().spacing(), Eigen::Vector3d(2, 3, 1));
  EXPECT_EQ(set.gl(0), gl.get());
  EXPECT_EQ(image.sharedGl(), gl);

  // Another thread without a current context reads the pixels: its own context downloads.
  double value = 0;
  std::thread([&] {
    ASSERT_FALSE(GL::ContextManager::hasCurrentContext());
    value = set.mem(0)->valueAsDouble(3, 2);
  }).join();
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(image.mem()->descriptor().spacing(), Eigen::Vector3d(2, 3, 1));

  // A second image on the same GL copy: no pixel copy, the same texture.
  SharedImage twin(image.sharedGl());
  EXPECT_EQ(twin.gl(), gl.get());
  EXPECT_EQ(twin.clone()->mem()->valueAsDouble(0, 0), 0.5);
}

TEST_F(SharedImageGlTest, RefusesWhatCannotBe) {
  SharedImage image(ramp(2, 2));
  EXPECT_THROW(image.setDirtyGl(), std::logic_error);
  EXPECT_THROW(SharedImage(std::shared_ptr<GlImage>()), std::invalid_argument);
  auto gpuOnly = SharedImage(std::make_shared<GlImage>(PixelType::UByte, 2, 2));
  EXPECT_THROW(gpuOnly.setDirtyMem(), std::logic_error);
  // Pixel types without a texture format are refused when the GL copy is asked for.
  SharedImage doubles(std::make_unique<TypedImage<double>>(2, 2));
  EXPECT_THROW(doubles.gl(), std::invalid_argument);
  EXPECT_TRUE(doubles.isMemCurrent());
  EXPECT_EQ(SharedImageSet().gl(-1), nullptr);
}

}  // namespace
