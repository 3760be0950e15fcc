/*
 * Mirrors the host-side ray arrays of the base class in OpenCL buffers of a fixed number of slots.
 * Each buffer is built from the current host data when first asked for and afterwards handed out
 * as it is, so later host changes reach the device only through synchronize(). That call refreshes
 * the buffers that exist and then creates the missing ones; if it fails, all four are dropped
 * together.
 */
#include "us/simulation/ClRayModel.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/core/Log.h"

#include <exception>

namespace Velkaron::US {

namespace {

// At least one slot, so that a model without rays still gets a buffer of non-zero size: capacity 0
// with 4 values per slot gives a width of 4.
ImageDescriptor slotDescriptor(PixelType type, int capacity, int valuesPerSlot) {
  return ImageDescriptor(type, std::max(capacity, 1) * valuesPerSlot, 1);
}

}  // namespace

ClRayModel::ClRayModel(int rays, int passes, int lines, int samples, double depthMm, double speed,
                       ClEnvironment* environment)
    : RayModel(rays, passes, lines, samples, depthMm, speed),
      m_environment(environment ? environment : &ClEnvironment::defaultEnvironment()) {}

ClRayModel::~ClRayModel() { dropBuffers(); }

void ClRayModel::dropBuffers() {
  m_idxImage.reset();
  m_posImage.reset();
  m_dirImage.reset();
  m_parImage.reset();
}

// Spreads 3-component vectors to a stride of 4 floats: vector 2 lands in values 8 to 10 and value
// 11 stays 0. Slots beyond the vectors are zero as well. There must be no more vectors than slots,
// since the loop writes without a bounds check.
std::vector<float> ClRayModel::padded(const std::vector<std::array<float, 3>>& vectors) const {
  std::vector<float> values(static_cast<size_t>(std::max(capacity, 1)) * 4, 0.0f);
  for (size_t s = 0; s < vectors.size(); ++s)
    for (int c = 0; c < 3; ++c)
      values[4 * s + c] = vectors[s][c];
  return values;
}

std::vector<float> ClRayModel::paddedParameters() const {
  std::vector<float> values(static_cast<size_t>(std::max(capacity, 1)) * 4, 0.0f);
  for (size_t s = 0; s < parameters.size(); ++s)
    for (int c = 0; c < 4; ++c)
      values[4 * s + c] = parameters[s][c];
  return values;
}

ClImage* ClRayModel::bufferIdx() {
  if (!m_idxImage) {
    std::vector<int32_t> indices(scanlineIndex);
    indices.resize(static_cast<size_t>(std::max(capacity, 1)), 0);
    m_idxImage = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite,
                                           slotDescriptor(PixelType::UInt, capacity, 1), indices.data());
  }
  return m_idxImage.get();
}

ClImage* ClRayModel::bufferPos() {
  if (!m_posImage)
    m_posImage = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite,
                                           slotDescriptor(PixelType::Float, capacity, 4), padded(positions).data());
  return m_posImage.get();
}

ClImage* ClRayModel::bufferDir() {
  if (!m_dirImage)
    m_dirImage = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite,
                                           slotDescriptor(PixelType::Float, capacity, 4), padded(directions).data());
  return m_dirImage.get();
}

ClImage* ClRayModel::bufferPar() {
  if (!m_parImage)
    m_parImage = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite,
                                           slotDescriptor(PixelType::Float, capacity, 4), paddedParameters().data());
  return m_parImage.get();
}

void ClRayModel::synchronize() {
  try {
    if (m_idxImage) {
      std::vector<int32_t> indices(scanlineIndex);
      indices.resize(static_cast<size_t>(std::max(capacity, 1)), 0);
      m_idxImage->update(indices.data(), true);
    }
    // The padded copy is a temporary that dies at the end of the statement, so the upload has to
    // block.
    if (m_posImage)
      m_posImage->update(padded(positions).data(), true);
    if (m_dirImage)
      m_dirImage->update(padded(directions).data(), true);
    if (m_parImage)
      m_parImage->update(paddedParameters().data(), true);
    bufferIdx();
    bufferPos();
    bufferDir();
    bufferPar();
  } catch (const std::exception& e) {
    // Nothing is rethrown. The next request for a buffer tries to create it again and lets its
    // exception through.
    Log::log(Log::Error, "", std::string("ClRayModel synchronize failed! ") + e.what());
    dropBuffers();
  }
}

}  // namespace Velkaron::US
