/*
 * Builds a 3D label volume out of 2D label frames by wrapping them in a temporary sweep and
 * running GlSweepCompounding on it. createCompatible checks that the inputs fit together and
 * creates the object; compute gets the sweep from labelSweep, runs the compounding and keeps the
 * result in m_output until takeOutput moves it out. The inputs are held by reference and raw
 * pointer, so they must outlive the algorithm.
 */
#include "us/compounding/LabelCompoundingAlgorithm.h"

#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Velkaron::US {

namespace {

/// Frames that all share frame 0's pose cannot be placed in 3D.
bool framesCarryPoses(const SharedImageSet& labels) {
  if (labels.size() < 2)
    return false;
  // The comparison is exact, and one frame that differs from the first is enough.
  const Eigen::Matrix4d first = labels.matrix(0);
  for (int i = 1; i < labels.size(); ++i)
    if (labels.matrix(i) != first)
      return true;
  return false;
}

}  // namespace

LabelCompoundingAlgorithm::LabelCompoundingAlgorithm(SharedImageSet& labels, UltrasoundSweep* sweep,
                                                     const SharedImageSet* container)
    : m_labels(labels), m_sweep(sweep), m_container(container) {}

LabelCompoundingAlgorithm::~LabelCompoundingAlgorithm() = default;

bool LabelCompoundingAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 3)
    return false;
  SharedImageSet* labels = data.getImage(Data::Kind::ImageSet, Data::Modality::Label);
  if (!labels)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound));
  SharedImageSet* volume = data.getImage(Data::Kind::Volume, Data::Modality::Ultrasound);
  // Counts the inputs that were recognised, so that leftovers are refused: labels plus one image
  // of another sort give a size of 2 against an expected 1.
  const size_t expected = 1 + (sweep ? 1 : 0) + (volume ? 1 : 0);
  if (data.size() != expected)
    return false;
  if (sweep ? labels->size() != sweep->size() : !framesCarryPoses(*labels))
    return false;
  if (out)
    *out = new LabelCompoundingAlgorithm(*labels, sweep, volume);
  return true;
}

std::unique_ptr<UltrasoundSweep> LabelCompoundingAlgorithm::labelSweep() const {
  auto sweep = std::make_unique<UltrasoundSweep>();
  // The label frames are shared, not copied.
  for (int i = 0; i < m_labels.size(); ++i)
    sweep->add(m_labels.shared(i));
  auto tracking = std::make_unique<TrackingSequence>("");
  // Index i addresses both sets, so a given sweep needs a frame for each label frame;
  // createCompatible checks this, the constructor does not.
  for (int i = 0; i < sweep->size(); ++i)
    tracking->add(m_sweep ? m_sweep->matrixToWorld(i) : m_labels.matrixToWorld(i));
  sweep->addTracking(std::move(tracking));
  sweep->setUseTracking(sweep->numTracking() - 1);
  Selection selection = m_labels.selection();
  if (selection.isNone())
    selection.setAll(sweep->size());
  sweep->setSelection(selection);
  return sweep;
}

void LabelCompoundingAlgorithm::compute() {
  // Set before any work, so an exception further down leaves Error and no old output behind.
  setStatus(Error);
  m_output.reset();
  std::unique_ptr<UltrasoundSweep> sweep = labelSweep();
  GlSweepCompounding compounding(*sweep);
  // Nearest-neighbour sampling: a voxel takes one frame's label, never a blend of two.
  compounding.mode = GlSweepCompounding::GPU_NEAREST;
  std::unique_ptr<SharedImageSet> container = m_container ? m_container->clone() : nullptr;
  if (container)
    compounding.setContainerImage(container.get());
  compounding.compute();
  setStatus(compounding.status());
  if (status() != Success)
    return;
  if (container) {
    m_output = std::move(container);
  } else {
    // The type is tested before take, so only the first image set leaves the list; the other
    // outputs are freed with it.
    OwningDataList outputs = compounding.takeOutput();
    for (size_t i = 0; i < outputs.size() && !m_output; ++i)
      if (dynamic_cast<SharedImageSet*>(outputs[i]))
        m_output.reset(static_cast<SharedImageSet*>(outputs.take(i).release()));
  }
  if (m_output)
    m_output->setModality(Data::Modality::Label);
}

OwningDataList LabelCompoundingAlgorithm::takeOutput() {
  OwningDataList out;
  if (m_output)
    out.add(std::move(m_output));
  return out;
}

std::string LabelCompoundingAlgorithm::dataHandedOut() const {
  return "the compounded label map";
}

}  // namespace Velkaron::US
