#include "sdk/reg/LinkPose.h"

#include "sdk/lib/Data.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DataPose.h"

#include <Eigen/LU>

#include <algorithm>

namespace Velkaron {

namespace {
// The data items one pose change has moved so far (its source first); empty between changes.
// Links consult it so that a change travelling through several links reaches each item once.
thread_local std::vector<Data*> t_moved;

bool alreadyMoved(const Data* data) { return std::find(t_moved.begin(), t_moved.end(), data) != t_moved.end(); }
}  // namespace

LinkPose::LinkPose(const DataList& data) {
  for (Data* item : data)
    add(item);
}

void LinkPose::add(Data* item) {
  if (!item || std::any_of(m_members.begin(), m_members.end(), [item](const Member& m) { return m.data == item; }))
    return;
  m_members.push_back({item, DataPose::referencePose(*item)});
  item->signalTransformationChanged.connect(this, &LinkPose::onTransformationChanged);
  item->signalDeleted.connect(this, &LinkPose::onDeleted);
}

void LinkPose::remove(Data* item) {
  if (!item)
    return;
  item->signalTransformationChanged.disconnect(this);
  item->signalDeleted.disconnect(this);
  onDeleted(item);
}

LinkPose::~LinkPose() = default;

std::vector<Data*> LinkPose::data() const {
  std::vector<Data*> items;
  for (const Member& member : m_members)
    items.push_back(member.data);
  return items;
}

void LinkPose::onTransformationChanged(Data* source) {
  auto found = std::find_if(m_members.begin(), m_members.end(), [source](const Member& m) { return m.data == source; });
  if (found == m_members.end())
    return;
  const Eigen::Matrix4d now = DataPose::referencePose(*source);
  if (now == found->pose)
    return;  // a change that did not move the reference pose (or one this link has seen)
  const Eigen::Matrix4d change = now * found->pose.inverse();
  // The change that starts here owns the record and clears it however it ends.
  struct Record {
    bool owner = t_moved.empty();
    ~Record() {
      if (owner)
        t_moved.clear();
    }
  } record;
  if (record.owner)
    t_moved.push_back(source);
  for (Member& member : m_members) {
    if (alreadyMoved(member.data))
      continue;
    t_moved.push_back(member.data);
    DataPose::applyWorldChange(*member.data, change);
  }
  refreshPoses();
}

void LinkPose::onDeleted(Data* data) {
  m_members.erase(std::remove_if(m_members.begin(), m_members.end(), [data](const Member& m) { return m.data == data; }),
                  m_members.end());
}

void LinkPose::refreshPoses() {
  for (Member& member : m_members)
    member.pose = DataPose::referencePose(*member.data);
}

}  // namespace Velkaron
