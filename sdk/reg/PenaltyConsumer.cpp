/*
 * Keeps the link between a consumer and its penalty the same on both sides: setPenalty() and the
 * destructor edit the penalty's consumer list, while forgetPenalty() clears just this side.
 */
#include "sdk/reg/PenaltyConsumer.h"

#include "sdk/reg/ErrorFunction.h"

#include <algorithm>

namespace Velkaron {

PenaltyConsumer::~PenaltyConsumer() {
  if (m_penalty) {
    auto& consumers = m_penalty->m_consumers;
    consumers.erase(std::remove(consumers.begin(), consumers.end(), this), consumers.end());
  }
}

void PenaltyConsumer::setPenalty(ErrorFunction* penalty) {
  // Setting the same penalty again neither adds a second list entry nor calls penaltyChanged().
  if (penalty == m_penalty) return;
  if (m_penalty) {
    auto& consumers = m_penalty->m_consumers;
    consumers.erase(std::remove(consumers.begin(), consumers.end(), this), consumers.end());
  }
  m_penalty = penalty;
  if (m_penalty) m_penalty->m_consumers.push_back(this);
  penaltyChanged();
}

void PenaltyConsumer::forgetPenalty() {
  m_penalty = nullptr;
  penaltyChanged();
}

}  // namespace Velkaron
