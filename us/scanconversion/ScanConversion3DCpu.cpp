// The CPU conversions of ScanConversion3D: the reference the shaders follow.
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "us/scanconversion/ScanConversion3D.h"
#include "us/scanconversion/ScanConversion3DMapping.h"

#include <cmath>
#include <utility>

namespace Velkaron::US {

namespace {

// Channel 0 of a volume, read fast for 8-bit images and through the generic accessor else.
class VolumeReader {
public:
  // Keeps only a reference to the image and, for 8-bit data, its raw pointer, so the image must
  // outlive the reader. A null m_bytes selects the generic accessor.
  explicit VolumeReader(const MemImage& image)
    : m_image(image), m_bytes(image.pixelType() == PixelType::UByte ? static_cast<const uint8_t*>(image.data()) : nullptr),
      m_size(image.width(), image.height(), image.slices()), m_channels(image.channels()) {}

  const Eigen::Vector3i& size() const { return m_size; }
  double value(const Eigen::Vector3i& v) const {
    // Channels are interleaved and x runs fastest: with size 4 x 3 and 2 channels, voxel (1, 2, 1)
    // is at ((1 * 3 + 2) * 4 + 1) * 2 = 42. The index is not range-checked here.
    if (m_bytes)
      return m_bytes[(static_cast<size_t>(v.z() * m_size.y() + v.y()) * m_size.x() + v.x()) * m_channels];
    return m_image.valueAsDouble(v.x(), v.y(), v.z(), 0);
  }

private:
  const MemImage& m_image;
  const uint8_t* m_bytes;
  Eigen::Vector3i m_size;
  int m_channels;
};

// Without a mask every voxel counts as inside. The voxel's value is handed over as well, as the
// first of four components.
bool insideMask(const Mask* mask, const Eigen::Vector3i& voxel, double value) {
  return !mask || mask->maskValue(voxel, Eigen::Vector4f(static_cast<float>(value), 0.f, 0.f, 0.f)) != 0;
}

// Linear interpolation that leaves out voxels outside the mask: a step between two values
// takes the inside one when only one is inside, and is outside when neither is. The callers
// sample within the volume; beyond it the edges would repeat.
std::pair<double, bool> maskedValueDouble(const VolumeReader& volume, const Mask* mask, const Eigen::Vector3d& q) {
  VolumeSampler::Cell<double> cell;
  VolumeSampler(volume.size(), VolumeSampler::Border::clamp()).cell(q.x(), q.y(), q.z(), cell);
  const Eigen::Vector3d f(cell.fx, cell.fy, cell.fz);
  double values[8];
  bool inside[8];
  // Bit 0 of the corner number picks the x neighbour, bit 1 y and bit 2 z, so corner 5 is (x1, y0,
  // z1).
  for (int corner = 0; corner < 8; ++corner) {
    const Eigen::Vector3i voxel((corner & 1) ? cell.x1 : cell.x0, ((corner >> 1) & 1) ? cell.y1 : cell.y0,
                                ((corner >> 2) & 1) ? cell.z1 : cell.z0);
    values[corner] = volume.value(voxel);
    inside[corner] = insideMask(mask, voxel, values[corner]);
  }
  // Each round merges neighbouring pairs along one axis, 8 to 4 to 2 to 1, in the bit order used
  // above. Writing in place works because slot pair is never beyond the slots still to be read.
  for (int axis = 0, count = 8; axis < 3; ++axis, count /= 2) {
    for (int pair = 0; pair < count / 2; ++pair) {
      const int a = 2 * pair, b = 2 * pair + 1;
      // With 100 inside, 200 outside and a fraction of 0.75 the result is 100, not 175. If neither
      // is inside, the value kept is irrelevant because its flag is false.
      if (inside[a] && inside[b])
        values[pair] = values[a] + (values[b] - values[a]) * f[axis];  // exact where both are equal
      else
        values[pair] = inside[a] ? values[a] : values[b];
      inside[pair] = inside[a] || inside[b];
    }
  }
  return {values[0], inside[0]};
}

uint8_t sampleVolume(const VolumeReader& volume, const Mask* mask, const Eigen::Vector3d& q,
                     const ConversionParameters& p) {
  double value = 0.0;
  bool valid = true;
  if (p.interpolationMode == 0) {
    const Eigen::Vector3i voxel(static_cast<int>(std::round(q.x())), static_cast<int>(std::round(q.y())),
                                static_cast<int>(std::round(q.z())));
    value = volume.value(voxel);
    valid = insideMask(mask, voxel, value);
  } else {
    std::tie(value, valid) = maskedValueDouble(volume, mask, q);
  }
  // The mask test comes before the raise to 1, so masked-out samples stay 0 even with
  // ensureInsideAboveZero.
  if (!valid)
    return 0;
  if (p.ensureInsideAboveZero && value < 1.0)
    value = 1.0;
  // The cast truncates after clamping: 254.9 becomes 254, and 300 becomes 255.
  return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

std::unique_ptr<TypedImage<uint8_t>> createConvertedVolume(const Eigen::Vector3i& size) {
  if (size.minCoeff() < 1)
    return nullptr;
  return std::make_unique<TypedImage<uint8_t>>(size.x(), size.y(), size.z());
}

}  // namespace

// Walks the output voxels and looks up where each falls in the scanline volume, so the result has
// no gaps between beams.
std::unique_ptr<TypedImage<uint8_t>> ScanConversion3D::convertFrameCPUForward(const MemImage& input, const Mask* mask,
                                                                              ConversionParameters& p) {
  if (!ScanConversion3DMapping::invalidReason(p).empty())
    return nullptr;
  auto output = createConvertedVolume(p.dimensions);
  if (!output)
    return nullptr;
  output->setSpacing(p.spacing, true);
  const VolumeReader volume(input);
  const Eigen::Vector3i n = p.dimensions;
  uint8_t* out = output->pointer();
#pragma omp parallel for schedule(static)
  for (int k = 0; k < n.z(); ++k) {
    // Samples at voxel centres: with a box minimum of -10 and a spacing of 0.5, k = 0 gives -9.75.
    const double z = p.box.min().z() + (k + 0.5) * p.spacing.z();
    for (int j = 0; j < n.y(); ++j) {
      const double y = p.box.min().y() + (j + 0.5) * p.spacing.y();
      // The angle depends only on y and z, so one value serves the whole row.
      const double phi = ScanConversion3DMapping::elevationalAngle(y, z);
      // Fractional plane index: a minimum of -35, a span of 70 and 71 planes put phi = 0 at plane
      // 35.
      const double m = (phi - p.steerElevationMin) * (p.scanlineDimensions.z() - 1) / p.steerElevationSpan;
      // The negated form also skips NaN, which fails both comparisons.
      if (!(m > 0.0 && m < p.scanlineDimensions.z() - 1))
        continue;  // the output starts zeroed: a row outside the elevational range stays 0
      // Each (k, j) owns its own row, so the threads never write to the same voxel.
      uint8_t* row = out + (static_cast<size_t>(k) * n.y() + j) * n.x();
      for (int i = 0; i < n.x(); ++i) {
        const Eigen::Vector3d point(p.box.min().x() + (i + 0.5) * p.spacing.x(), y, z);
        if (const auto position = ScanConversion3DMapping::scanlinePosition(p, point, phi))
          row[i] = sampleVolume(volume, mask, *position, p);
      }
    }
  }
  return output;
}

// Mirrors the forward conversion: walks the scanline samples and looks each one up in the
// Cartesian volume.
std::unique_ptr<TypedImage<uint8_t>> ScanConversion3D::convertFrameCPUInverse(const MemImage& input, const Mask* mask,
                                                                              ConversionParameters& p) {
  if (!ScanConversion3DMapping::invalidReason(p).empty())
    return nullptr;
  auto output = createConvertedVolume(p.scanlineDimensions);
  if (!output)
    return nullptr;
  const VolumeReader volume(input);
  const Eigen::Vector3i n = p.scanlineDimensions;
  const Eigen::Vector3i size = volume.size();
  uint8_t* out = output->pointer();
#pragma omp parallel for schedule(static)
  for (int k = 0; k < n.z(); ++k) {
    for (int j = 0; j < n.y(); ++j) {
      uint8_t* row = out + (static_cast<size_t>(k) * n.y() + j) * n.x();
      for (int i = 0; i < n.x(); ++i) {
        const auto point = ScanConversion3DMapping::cartesianPoint(p, i, j, k);
        if (!point)
          continue;
        // Undoes the voxel-centre formula of the forward conversion: -9.75 with minimum -10 and
        // spacing 0.5 gives index 0.
        const Eigen::Vector3d q = ((*point - p.box.min()).array() / p.spacing.array() - 0.5).matrix();
        // Bounds come from the actual input size, not from p.dimensions. Staying strictly between
        // the first and last centres keeps rounding and interpolation within the volume; samples
        // elsewhere, or with NaN, are skipped.
        if (!(q.z() > 0.0 && q.z() < size.z() - 1) || !(q.y() > 0.0 && q.y() < size.y() - 1) ||
            !(q.x() > 0.0 && q.x() < size.x() - 1))
          continue;
        row[i] = sampleVolume(volume, mask, q, p);
      }
    }
  }
  return output;
}

}  // namespace Velkaron::US
