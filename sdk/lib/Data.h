#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <string>

namespace Velkaron {

/// Base of every item of the data model (image sets, volumes, point sets, ...).
///
/// `Kind` and `Modality` are the codes of DataCodes.h (values fixed, see docs/sdk.md).
class VELKARON_LIB_EXPORT Data : public SignalReceiver {
public:
  using Kind = DataKind;
  using Modality = DataModality;

  Data() = default;
  /// Copies the name; the copy's signals start without connections.
  Data(const Data& other);
  Data& operator=(const Data& other);
  /// Emits `signalDeleted` (unless a subclass did already, see emitDeleted()).
  ~Data() override;

  virtual Kind kind() const = 0;
  virtual Modality modality() const { return Modality::None; }

  const std::string& name() const { return m_name; }
  void setName(std::string name);

  /// The data's placement in the world (its own coordinates to world); an image set gives
  /// the pose of its focus frame. Registrations that move a whole data item use these two.
  Eigen::Matrix4d matrix() const { return worldMatrix(); }
  /// Sets that placement and emits signalTransformationChanged; an image set places its
  /// focus frame.
  void setMatrix(const Eigen::Matrix4d& matrix) { setWorldMatrix(matrix); }

  /// Emitted at the start of destruction, with the object still valid.
  Signal<Data*> signalDeleted;
  /// Emitted whenever a pose of the data changes (placement in the world).
  Signal<Data*> signalTransformationChanged;

protected:
  virtual Eigen::Matrix4d worldMatrix() const { return m_matrix; }
  virtual void setWorldMatrix(const Eigen::Matrix4d& matrix);
  /// Emits `signalDeleted` once. Subclasses call it first thing in their destructor so
  /// that receivers still see their state; ~Data() emits it when no subclass did.
  void emitDeleted();

private:
  std::string m_name;
  Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
  bool m_deletedEmitted = false;
};

}  // namespace Velkaron
