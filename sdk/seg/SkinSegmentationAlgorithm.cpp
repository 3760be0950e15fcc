/*
 * Finds the body in a CT or MR volume and labels it on the volume's own voxel grid. compute()
 * averages the volume into coarse blocks, marks the blocks above a threshold, keeps the largest
 * connected part, fills the holes of each slice and copies the block marks back to the voxels. The
 * largest part is chosen before the filling, so that stray parts are gone and cannot help to
 * enclose background. takeOutput() then hands over the label map that compute() left.
 */
#include "sdk/seg/SkinSegmentationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

namespace Velkaron {

namespace {

constexpr const char* kCategory = "SkinSegmentationAlgorithm";

/// A coarse grid of blocks of f voxels per axis; one value per block.
struct BlockGrid {
  Eigen::Vector3i factor;
  Eigen::Vector3i size;
  std::vector<float> values;
  size_t index(int x, int y, int z) const {
    return (static_cast<size_t>(z) * size.y() + static_cast<size_t>(y)) * size.x() + static_cast<size_t>(x);
  }
};

BlockGrid blockMeans(const MemImage& image, double spacing) {
  BlockGrid grid;
  const Eigen::Vector3d voxel = image.descriptor().spacing();
  const Eigen::Vector3i dims(image.width(), image.height(), image.slices());
  for (int a = 0; a < 3; ++a) {
    // A spacing of 5 over voxels of 0.8 gives lround(6.25) = 6 voxels per block. Voxels of 12
    // would give 0 and are held at 1, since the factor is a divisor below.
    grid.factor[a] = std::clamp(static_cast<int>(std::lround(spacing / voxel[a])), 1, std::max(dims[a], 1));
    // Rounds up so that leftover voxels get a block too: 512 voxels in blocks of 6 make (512 + 5)
    // / 6 = 86 blocks, the last holding 2.
    grid.size[a] = (dims[a] + grid.factor[a] - 1) / grid.factor[a];
  }
  const size_t count = static_cast<size_t>(grid.size.prod());
  grid.values.assign(count, 0.0f);
  std::vector<int> samples(count, 0);
  for (int z = 0; z < dims.z(); ++z)
    for (int y = 0; y < dims.y(); ++y)
      for (int x = 0; x < dims.x(); ++x) {
        const size_t k = grid.index(x / grid.factor.x(), y / grid.factor.y(), z / grid.factor.z());
        grid.values[k] += static_cast<float>(image.valueAsDouble(x, y, z));
        ++samples[k];
      }
  for (size_t k = 0; k < count; ++k)
    grid.values[k] /= static_cast<float>(std::max(samples[k], 1));
  return grid;
}

float airThreshold(const BlockGrid& grid, Data::Modality modality) {
  // CT values follow the Hounsfield scale, with air near -1000 and water at 0, so a fixed limit
  // works; MR intensities have no such scale.
  if (modality == Data::Modality::CT)
    return -500.0f;
  const auto [low, high] = std::minmax_element(grid.values.begin(), grid.values.end());
  // Block means from 0 to 800 give 80. In a uniform volume the threshold equals the means, and as
  // compute() asks for strictly more, the mask stays empty.
  return *low + 0.1f * (*high - *low);
}

/// Keeps the largest 26-connected part of the mask.
void keepLargestComponent(const BlockGrid& grid, std::vector<unsigned char>& mask) {
  std::vector<int> component(mask.size(), 0);
  int best = 0;
  size_t bestSize = 0;
  int next = 0;
  std::deque<Eigen::Vector3i> queue;
  for (int z = 0; z < grid.size.z(); ++z)
    for (int y = 0; y < grid.size.y(); ++y)
      for (int x = 0; x < grid.size.x(); ++x) {
        const size_t start = grid.index(x, y, z);
        if (!mask[start] || component[start])
          continue;
        // Blocks are numbered when queued, not when taken out, so that none is queued twice and
        // size counts each once.
        component[start] = ++next;
        size_t size = 0;
        queue.push_back({x, y, z});
        while (!queue.empty()) {
          const Eigen::Vector3i p = queue.front();
          queue.pop_front();
          ++size;
          for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx) {
                const Eigen::Vector3i q = p + Eigen::Vector3i(dx, dy, dz);
                if ((q.array() < 0).any() || (q.array() >= grid.size.array()).any())
                  continue;
                const size_t k = grid.index(q.x(), q.y(), q.z());
                if (mask[k] && !component[k]) {
                  component[k] = next;
                  queue.push_back(q);
                }
              }
        }
        // Of equally large parts the first in scan order stays.
        if (size > bestSize) {
          bestSize = size;
          best = next;
        }
      }
  // 0 stands for background in component and for no part found in best; without the second test an
  // empty mask would turn wholly into body.
  for (size_t k = 0; k < mask.size(); ++k)
    mask[k] = component[k] == best && best != 0 ? 1 : 0;
}

/// In every axial slice, background that the slice's border cannot reach becomes body.
void fillHolesPerSlice(const BlockGrid& grid, std::vector<unsigned char>& mask) {
  const int w = grid.size.x(), h = grid.size.y();
  std::vector<unsigned char> outside(static_cast<size_t>(w) * h);
  std::deque<Eigen::Vector2i> queue;
  for (int z = 0; z < grid.size.z(); ++z) {
    std::fill(outside.begin(), outside.end(), 0);
    const auto seed = [&](int x, int y) {
      const size_t s = static_cast<size_t>(y) * w + x;
      if (!mask[grid.index(x, y, z)] && !outside[s]) {
        outside[s] = 1;
        queue.push_back({x, y});
      }
    };
    for (int x = 0; x < w; ++x) {
      seed(x, 0);
      seed(x, h - 1);
    }
    for (int y = 0; y < h; ++y) {
      seed(0, y);
      seed(w - 1, y);
    }
    while (!queue.empty()) {
      const Eigen::Vector2i p = queue.front();
      queue.pop_front();
      // Spreads to 4 neighbours, while the body is joined across corners too, so a diagonal
      // outline one block thick still keeps the flood out.
      for (const Eigen::Vector2i& d : {Eigen::Vector2i(1, 0), Eigen::Vector2i(-1, 0), Eigen::Vector2i(0, 1),
                                      Eigen::Vector2i(0, -1)}) {
        const Eigen::Vector2i q = p + d;
        if (q.x() >= 0 && q.y() >= 0 && q.x() < w && q.y() < h)
          seed(q.x(), q.y());
      }
    }
    // What the flood missed is body already or background enclosed within this slice, even if it
    // opens into a neighbouring slice.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (!outside[static_cast<size_t>(y) * w + x])
          mask[grid.index(x, y, z)] = 1;
  }
}

}  // namespace

bool SkinSegmentationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  SharedImageSet* volume = data.getImage(Data::Kind::Volume, Data::Modality::CT);
  if (!volume)
    volume = data.getImage(Data::Kind::Volume, Data::Modality::MRI);
  if (!volume)
    return false;
  // A null out only asks whether the data fits; otherwise the caller receives the new object,
  // which nothing here keeps.
  if (out)
    *out = new SkinSegmentationAlgorithm(*volume);
  return true;
}

SkinSegmentationAlgorithm::SkinSegmentationAlgorithm(SharedImageSet& volume) : m_volume(volume) {
  resampleSpacing.setAttributes("label: 'Resample spacing [mm]', description: 'size of the blocks the volume is "
                                "averaged into before the body is found'");
}

SkinSegmentationAlgorithm::~SkinSegmentationAlgorithm() = default;

void SkinSegmentationAlgorithm::compute() {
  // Dropped first, so that a failed run does not leave the result of an earlier one.
  m_output.reset();
  const MemImage* image = m_volume.mem(-1);
  // The negated comparison refuses a NaN spacing too. An empty volume must stop here because
  // airThreshold() dereferences the smallest and largest block mean.
  if (!image || image->descriptor().byteSize() == 0 || !(resampleSpacing.value() > 0.0)) {
    setStatus(InvalidInput);
    Log::error(kCategory, "Skin segmentation needs a volume in memory and a positive resampleSpacing");
    return;
  }
  const BlockGrid grid = blockMeans(*image, resampleSpacing);
  const float threshold = airThreshold(grid, m_volume.modality());
  std::vector<unsigned char> mask(grid.values.size());
  for (size_t k = 0; k < mask.size(); ++k)
    mask[k] = grid.values[k] > threshold ? 1 : 0;
  keepLargestComponent(grid, mask);
  fillHolesPerSlice(grid, mask);

  auto labels = std::make_unique<TypedImage<unsigned char>>(image->width(), image->height(), image->slices());
  labels->setSpacing(image->descriptor().spacing(), image->descriptor().isMetric());
  // Uses the same division as blockMeans(), so a voxel gets the mark of the block it was averaged
  // into and the label's edge follows block borders.
  for (int z = 0; z < image->slices(); ++z)
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x)
        labels->at(x, y, z) = mask[grid.index(x / grid.factor.x(), y / grid.factor.y(), z / grid.factor.z())];
  auto output = std::make_unique<SharedImageSet>();
  output->add(std::make_shared<SharedImage>(std::move(labels)));
  output->setMatrixToWorld(m_volume.matrixToWorld(-1));
  output->setModality(Data::Modality::Label);
  output->setName(m_volume.name() + " skin");
  m_output = std::move(output);
  setStatus(Success);
}

OwningDataList SkinSegmentationAlgorithm::takeOutput() {
  OwningDataList list;
  // After a failed compute() there is nothing to hand over and the list stays empty.
  if (m_output)
    list.add(std::move(m_output));
  return list;
}

std::string SkinSegmentationAlgorithm::dataHandedOut() const {
  return "the skin label map";
}

}  // namespace Velkaron
