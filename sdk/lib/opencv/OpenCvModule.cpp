// The module libVelkaronOpenCV.so: the OpenCV operations of the SDK and the plug-in behind one
// C entry (sdk/lib/OpenCvOperations.h), so that OpenCV is loaded only when one is used.
#include "sdk/lib/OpenCvOperations.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/video/tracking.hpp>

#include <limits>

namespace Velkaron::OpenCv {

namespace {

cv::Mat wrap(const ImageView& view) {
  const int depth = view.isFloat ? CV_32F : CV_8U;
  return cv::Mat(view.height, view.width, CV_MAKETYPE(depth, view.channels), view.data);
}

int openCvMethod(int method) {
  switch (method) {
    case SquaredDifferenceNormed: return cv::TM_SQDIFF_NORMED;
    case CorrelationCoefficientNormed: return cv::TM_CCOEFF_NORMED;
    default: return cv::TM_CCORR_NORMED;
  }
}

float matchTemplate(const ImageView& image, const ImageView& reference, int method) {
  try {
    cv::Mat result;
    cv::matchTemplate(wrap(image), wrap(reference), result, openCvMethod(method));
    return result.at<float>(0, 0);
  } catch (const cv::Exception&) {
    return std::numeric_limits<float>::quiet_NaN();
  }
}

int inpaintWhereZero(const ImageView& image, const ImageView& keep, double radius) {
  try {
    cv::Mat pixels = wrap(image);
    // OpenCV fills where its mask is non-zero: the opposite of `keep`.
    const cv::Mat missing = wrap(keep) == 0;
    if (cv::countNonZero(missing) == 0)
      return 0;
    cv::Mat filled;
    cv::inpaint(pixels, missing, filled, radius, cv::INPAINT_TELEA);
    filled.copyTo(pixels);
    return 1;
  } catch (const cv::Exception&) {
    return -1;
  }
}

bool denseFlow(const ImageView& first, const ImageView& second, float* flow) {
  try {
    cv::Mat result(first.height, first.width, CV_32FC2, flow);
    cv::calcOpticalFlowFarneback(wrap(first), wrap(second), result, 0.5, 3, 15, 3, 5, 1.2, 0);
    // The output was allocated by us at the right size and type, so OpenCV wrote into it.
    return result.data == reinterpret_cast<uchar*>(flow);
  } catch (const cv::Exception&) {
    return false;
  }
}

bool growThenShrink(const ImageView& mask, int grow, int shrink) {
  try {
    cv::Mat pixels = wrap(mask);
    const auto square = [](int radius) {
      return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
    };
    cv::dilate(pixels, pixels, square(grow));
    cv::erode(pixels, pixels, square(shrink), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

const Operations kOperations{&matchTemplate, &inpaintWhereZero, &denseFlow, &growThenShrink};

}  // namespace

}  // namespace Velkaron::OpenCv

extern "C" __attribute__((visibility("default"))) const Velkaron::OpenCv::Operations* velkaronOpenCvOperations() {
  return &Velkaron::OpenCv::kOperations;
}
