#pragma once

#include "sdk/reg/RegExport.h"

namespace Velkaron {

class ErrorFunction;

/// A registration that combines its similarity with a penalty (an ErrorFunction it does not
/// own). Penalty modules attach themselves through this face without knowing the
/// registration's class:
///
///     if (auto* consumer = dynamic_cast<PenaltyConsumer*>(algorithm)) consumer->setPenalty(this);
///
/// The link is kept on both sides, so a penalty destroyed while attached leaves the consumer
/// with none, and a consumer destroyed first is forgotten by its penalty.
class VELKARON_REG_EXPORT PenaltyConsumer {
public:
  PenaltyConsumer() = default;
  PenaltyConsumer(const PenaltyConsumer&) = delete;
  PenaltyConsumer& operator=(const PenaltyConsumer&) = delete;
  virtual ~PenaltyConsumer();

  ErrorFunction* penalty() const { return m_penalty; }
  /// Sets the penalty (null: none); the previous one forgets this consumer.
  void setPenalty(ErrorFunction* penalty);

protected:
  /// Called after the penalty changed, also when a dying penalty removed itself.
  virtual void penaltyChanged() {}

private:
  friend class ErrorFunction;
  void forgetPenalty();

  ErrorFunction* m_penalty = nullptr;
};

}  // namespace Velkaron
