#pragma once

#include "sdk/core/Signal.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

class Data;
class DataList;

/// Keeps the members of a data list rigidly together while it lives: when the pose of one
/// member changes, the others get the same relative change (applied on the world side, see
/// DataPose), so their placement relative to each other stays. Destroying the link ends it;
/// nothing is undone.
///
/// Changes are detected through each member's signalTransformationChanged by comparing its
/// reference pose (DataPose::referencePose) with the one seen last. Several links may exist
/// at once, also over shared members: one pose change is passed on once to every data item
/// the links connect, never back to an item it already moved. A member that is destroyed
/// leaves the link.
class VELKARON_REG_EXPORT LinkPose : public SignalReceiver {
public:
  explicit LinkPose(const DataList& data);
  ~LinkPose() override;
  LinkPose(const LinkPose&) = delete;
  LinkPose& operator=(const LinkPose&) = delete;

  /// The members still alive, in list order.
  std::vector<Data*> data() const;
  /// Links one more data item (at its current pose); an item already linked stays once.
  virtual void add(Data* data);
  /// Unlinks an item; its pose stays where it is.
  virtual void remove(Data* data);

private:
  struct Member {
    Data* data;
    Eigen::Matrix4d pose;
  };
  void onTransformationChanged(Data* source);
  void onDeleted(Data* data);
  void refreshPoses();

  std::vector<Member> m_members;
};

}  // namespace Velkaron
