/*
 * Chains several motion models into one by multiplying their poses frame by frame. configure()
 * builds the chain from the first configuration that names known models, and afterwards only
 * passes settings on. Parameter access and fitting go to the active sub-model through get(), while
 * defineMotion() uses the whole chain whichever one is active.
 */
#include "us/motion/ComposedMotionModel.h"

#include "sdk/core/Properties.h"

namespace Velkaron::US {

ComposedMotionModel::ComposedMotionModel(int numFrames) : MotionTrajectoryModel(numFrames) {}

ComposedMotionModel::~ComposedMotionModel() {
  // Last first, the reverse of creation.
  while (!m_models.empty())
    m_models.pop_back();
}

// The index can come straight from a configuration, so it is checked on each use and not when it
// is set.
MotionTrajectoryModel* ComposedMotionModel::get() {
  return m_activeModel >= 0 && m_activeModel < numberOfModels() ? m_models[static_cast<size_t>(m_activeModel)].get()
                                                                 : nullptr;
}

const MotionTrajectoryModel* ComposedMotionModel::get() const {
  return const_cast<ComposedMotionModel*>(this)->get();
}

void ComposedMotionModel::configure(const Properties* p) {
  if (!p)
    return;
  // The chain's own parameter list and shift are unused: only the blocks and the index count.
  Configurable::configure(p);
  // Decided once before the loop; testing inside it would stop creating after the first model.
  const bool create = m_models.empty();
  for (const auto& block : p->allSubProperties()) {
    if (create) {
      if (auto model = MotionTrajectoryModel::create(block->name(), numFrames())) {
        model->configure(block.get());
        m_models.push_back(std::move(model));
        m_activeModel = numberOfModels() - 1;
      }
      continue;
    }
    for (auto& model : m_models)
      if (model->name() == block->name())
        model->configure(block.get());
  }
  // Read last, so that a configured index replaces the one set while creating the models.
  p->getParam("activeModel", m_activeModel);
}

void ComposedMotionModel::configuration(Properties* p) const {
  if (!p || m_models.empty())
    return;
  Configurable::configuration(p);
  for (const auto& model : m_models) {
    Properties* block = p->addSubProperties(model->name());
    block->setAttribute("description", "the settings of the motion model of that name");
    model->configuration(block);
  }
  p->setParam("activeModel", m_activeModel);
}

int ComposedMotionModel::numberOfParameters() const {
  const MotionTrajectoryModel* active = get();
  return active ? active->numberOfParameters() : 0;
}

std::vector<double> ComposedMotionModel::parameters() const {
  const MotionTrajectoryModel* active = get();
  return active ? active->parameters() : std::vector<double>{};
}

void ComposedMotionModel::setParameters(const std::vector<double>& values) {
  if (MotionTrajectoryModel* active = get())
    active->setParameters(values);
}

// Only the active model sees the matrices; the poses of the others are not divided out first.
Eigen::Matrix4d ComposedMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) {
  MotionTrajectoryModel* active = get();
  return active ? active->fitMatrices(matrices) : Eigen::Matrix4d::Identity();
}

std::vector<Eigen::Matrix4d> ComposedMotionModel::defineMotion() const {
  const auto n = static_cast<size_t>(std::max(0, numFrames()));
  if (m_models.empty())
    return std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity());
  std::vector<Eigen::Matrix4d> motion = m_models.front()->defineMotion();
  // A sub-model may return fewer poses, even none; identities fill the gap so the rest of the
  // chain still counts.
  motion.resize(n, Eigen::Matrix4d::Identity());
  for (size_t k = 1; k < m_models.size(); ++k) {
    const std::vector<Eigen::Matrix4d> next = m_models[k]->defineMotion();
    for (size_t j = 0; j < n && j < next.size(); ++j)
      motion[j] = motion[j] * next[j];
  }
  return motion;
}

}  // namespace Velkaron::US
