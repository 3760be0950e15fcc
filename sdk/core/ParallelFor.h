#pragma once

namespace Velkaron {

/// Calls f(i) for every i in [begin, end): shared among OpenMP's threads when `parallel`, else
/// in a plain loop on the calling thread.
///
/// Unlike `#pragma omp parallel for if (parallel)`, the serial case enters no OpenMP region:
/// libgomp ends every region, even one it ran on the calling thread alone, with a system call
/// that wakes its thread pool. A registration that scores a small volume a thousand times,
/// each score a hundred loops of a few microseconds, spent more time in those calls than in
/// its arithmetic.
template <typename Index, typename Function>
void parallelFor(Index begin, Index end, bool parallel, const Function& f) {
  if (!parallel) {
    for (Index i = begin; i < end; ++i)
      f(i);
    return;
  }
#pragma omp parallel for schedule(static)
  for (Index i = begin; i < end; ++i)
    f(i);
}

}  // namespace Velkaron
