#include "sdk/reg/NloptRun.h"

#include <nlopt.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace Velkaron {

namespace {

// The methods that draw no random number. A test runs each under two seeds of the calling
// thread's generator and finds the same evaluations; a method missing here only costs a thread.
constexpr nlopt::algorithm kDrawingNothing[] = {
    nlopt::GN_DIRECT,        nlopt::GN_DIRECT_L,     nlopt::GN_DIRECT_NOSCAL, nlopt::GN_DIRECT_L_NOSCAL,
    nlopt::GN_ORIG_DIRECT,   nlopt::GN_ORIG_DIRECT_L, nlopt::LD_LBFGS,         nlopt::LD_VAR1,
    nlopt::LD_VAR2,          nlopt::LD_TNEWTON,      nlopt::LD_TNEWTON_RESTART, nlopt::LD_TNEWTON_PRECOND,
    nlopt::LD_TNEWTON_PRECOND_RESTART, nlopt::LD_MMA, nlopt::LN_COBYLA,       nlopt::LN_NEWUOA,
    nlopt::LN_NEWUOA_BOUND,  nlopt::LN_NELDERMEAD,   nlopt::LN_SBPLX,         nlopt::LN_BOBYQA,
    nlopt::LD_SLSQP,         nlopt::LD_CCSAQ,
};

double callObjective(unsigned /*n*/, const double* x, double* gradient, void* data) {
  return (*static_cast<const NloptRun::Objective*>(data))(x, gradient);
}

/// Hands the evaluations a method asks for on its own thread to the thread that serves them,
/// one at a time: the method waits while the value is computed.
class EvaluationRelay {
public:
  explicit EvaluationRelay(const NloptRun::Objective& objective) : m_objective(objective) {}

  /// On the method's thread: the value at `x` as the serving thread computed it (rethrowing
  /// what the objective threw there, so that NLopt ends the run as it would have).
  double evaluate(const double* x, double* gradient) {
    std::unique_lock lock(m_mutex);
    m_x = x;
    m_gradient = gradient;
    m_turn = Turn::Evaluation;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_turn == Turn::Method; });
    if (m_error)
      std::rethrow_exception(std::exchange(m_error, nullptr));
    return m_value;
  }

  /// On the method's thread, when the method has returned.
  void finish() {
    std::lock_guard lock(m_mutex);
    m_turn = Turn::Finished;
    m_changed.notify_all();
  }

  /// On the calling thread: evaluates what the method asks for until it finishes.
  void serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [this] { return m_turn != Turn::Method; });
      if (m_turn == Turn::Finished)
        return;
      lock.unlock();
      double value = 0.0;
      std::exception_ptr error;
      try {
        value = m_objective(m_x, m_gradient);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      m_value = value;
      m_error = error;
      m_turn = Turn::Method;
      m_changed.notify_all();
    }
  }

private:
  enum class Turn { Method, Evaluation, Finished };

  const NloptRun::Objective& m_objective;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Turn m_turn = Turn::Method;
  const double* m_x = nullptr;
  double* m_gradient = nullptr;
  double m_value = 0.0;
  std::exception_ptr m_error;
};

double relayObjective(unsigned /*n*/, const double* x, double* gradient, void* data) {
  return static_cast<EvaluationRelay*>(data)->evaluate(x, gradient);
}

void setObjective(nlopt::opt& opt, bool minimize, nlopt::func function, void* data) {
  if (minimize)
    opt.set_min_objective(function, data);
  else
    opt.set_max_objective(function, data);
}

}  // namespace

bool NloptRun::drawsNothing(int algorithm) {
  // Compared as numbers: a number beyond NLopt's methods is no value of its enum, and casting it
  // to one is undefined.
  return std::any_of(std::begin(kDrawingNothing), std::end(kDrawingNothing),
                     [algorithm](nlopt::algorithm method) { return static_cast<int>(method) == algorithm; });
}

int NloptRun::optimize(nlopt::opt& opt, bool minimize, Objective objective, std::vector<double>& x, double& value,
                       unsigned long seed) {
  if (drawsNothing(opt.get_algorithm())) {
    setObjective(opt, minimize, callObjective, &objective);
    return opt.optimize(x, value);
  }
  EvaluationRelay relay(objective);
  setObjective(opt, minimize, relayObjective, &relay);
  nlopt::result result = nlopt::FAILURE;
  std::exception_ptr failure;
  std::thread method([&] {
    nlopt::srand(seed);
    try {
      result = opt.optimize(x, value);
    } catch (...) {
      failure = std::current_exception();
    }
    relay.finish();
  });
  relay.serve();
  method.join();
  if (failure)
    std::rethrow_exception(failure);
  return result;
}

}  // namespace Velkaron
