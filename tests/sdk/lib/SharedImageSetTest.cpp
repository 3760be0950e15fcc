/*
 * Checks SharedImageSet as the owner of a list of frames and of the state attached to each:
 * timestamp, components, mask, and its place in the selection. Changing the list must keep this
 * state with the right frame, and index -1 stands for the focus frame throughout. Other tests
 * cover when the selection signal is sent, which arguments are refused, what clone() copies or
 * shares, and how an incomplete selection is filled in. Frames are filled with one known value, so
 * reading a pixel identifies the frame.
 */
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Velkaron;

namespace {

// A minimal component with a text, so that tests can tell whose component they got and whether it
// was copied. Since clone() uses the copy constructor, the text goes along.
class NoteComponent : public DataComponent {
public:
  explicit NoteComponent(std::string text = {}) : text(std::move(text)) {}
  std::string id() const override { return "Note"; }
  std::unique_ptr<DataComponent> clone() const override { return std::make_unique<NoteComponent>(*this); }
  std::string text;
};

// Every pixel gets the value, which then serves as the identity of the frame.
std::shared_ptr<SharedImage> frame(uint8_t value, int w = 4, int h = 3, int slices = 1) {
  auto image = std::make_unique<TypedImage<uint8_t>>(w, h, slices);
  image->fill(value);
  return std::make_shared<SharedImage>(std::move(image));
}

// The cast is unchecked, so this works only for frames with uint8_t pixels. An index of -1 reads
// the focus frame.
uint8_t valueOf(const SharedImageSet& set, int i) {
  return static_cast<const TypedImage<uint8_t>*>(set.get(i)->mem())->at(0, 0);
}

std::unique_ptr<SharedImageSet> setOf(std::initializer_list<uint8_t> values) {
  auto set = std::make_unique<SharedImageSet>();
  for (uint8_t v : values)
    set->add(frame(v));
  return set;
}

}  // namespace

// The signal covers the indices and the focus together. It is sent once for each real change, and
// not for a call that leaves both as they were.
TEST(SharedImageSet, FocusAndSelectionSignal) {
  SharedImageSet set;
  int emitted = 0;
  Data* sender = nullptr;
  set.signalSelectionChanged.connect([&](Data* d) {
    ++emitted;
    sender = d;
  });

  EXPECT_EQ(set.focus(), -1);
  set.add(frame(10));
  EXPECT_EQ(set.focus(), 0) << "the first frame becomes the focus";
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(sender, &set);
  set.add(frame(11));
  set.add(frame(12));
  EXPECT_EQ(emitted, 1) << "later frames change neither selection nor focus";

  set.setFocus(2);
  EXPECT_EQ(emitted, 2) << "a focus change alone is a selection change";
  set.setFocus(2);
  EXPECT_EQ(emitted, 2) << "setting the same focus emits nothing";

  set.setSelection(Selection({0, 1}, 2));
  // Indices change while the focus stays at 2, and that is reported once. Repeating the same
  // selection is silent.
  EXPECT_EQ(emitted, 3);
  set.setSelection(Selection({0, 1}, 2));
  EXPECT_EQ(emitted, 3);
  EXPECT_EQ(valueOf(set, -1), 12);

  // With three frames the valid indices are 0 to 2. An index or a focus beyond that is refused
  // before anything changes, so the number of signals stays at 3.
  EXPECT_THROW(set.setFocus(3), std::out_of_range);
  EXPECT_THROW(set.setSelection(Selection({0, 3})), std::out_of_range);
  EXPECT_THROW(set.setSelection(Selection({0}, 3)), std::out_of_range);
  EXPECT_EQ(emitted, 3);

  // Removing the focus frame moves the focus and tells the listeners.
  set.remove(2);
  // The removed frame was the last one, so the focus moves to the new last frame.
  EXPECT_EQ(set.focus(), 1);
  EXPECT_EQ(emitted, 4);
}

// Each frame gets a time and a component derived from its number, so any mix-up after inserting
// and removing becomes visible.
TEST(SharedImageSet, PerFrameStateFollowsItsFrame) {
  auto set = setOf({0, 1, 2, 3});
  for (int i = 0; i < 4; ++i) {
    set->setTimestamp(100.0 * i, i);
    set->elementwiseComponents(i).add(std::make_unique<NoteComponent>("frame " + std::to_string(i)));
  }
  set->setSelection(Selection({1, 3}, 3));
  EXPECT_TRUE(set->hasTimestamps());

  set->insert(1, frame(9));
  // hasTimestamps() requires a time on every frame; one frame without a time, stored as NaN, is
  // enough to make it false.
  EXPECT_FALSE(set->hasTimestamps()) << "the inserted frame has no time";
  EXPECT_TRUE(std::isnan(set->timestamp(1)));
  // The insertion at index 1 moves the selected frames 1 and 3 to 2 and 4, and the focus from 3 to
  // 4.
  EXPECT_EQ(set->selection().selectedIndices(), (std::vector<int>{2, 4}));
  EXPECT_EQ(set->focus(), 4);

  // Removes the original frame 0 and the inserted one. The original frames 1 to 3 are left at
  // indices 0 to 2, hence the i + 1 in the checks.
  set->remove(0, 2);
  ASSERT_EQ(set->size(), 3);
  EXPECT_TRUE(set->hasTimestamps());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(valueOf(*set, i), i + 1);
    EXPECT_EQ(set->timestamp(i), 100.0 * (i + 1));
    EXPECT_EQ(set->elementwiseComponents(i).get<NoteComponent>()->text, "frame " + std::to_string(i + 1));
  }
  EXPECT_EQ(set->selection().selectedIndices(), (std::vector<int>{0, 2}));
  EXPECT_EQ(set->focus(), 2);

  // Replacing exchanges only the image; the time belongs to the position and stays.
  set->replace(0, frame(42));
  EXPECT_EQ(valueOf(*set, 0), 42);
  EXPECT_EQ(set->timestamp(0), 100.0);
}

TEST(SharedImageSet, IndexErrorsThrowWithAClearMessage) {
  SharedImageSet empty;
  // On an empty set, index -1 is no error: the getters return null, an invalid descriptor or the
  // identity. Only timestamp() throws.
  EXPECT_EQ(empty.get(-1), nullptr);
  EXPECT_EQ(empty.mem(), nullptr);
  EXPECT_FALSE(empty.descriptor().isValid());
  EXPECT_TRUE(empty.matrix().isIdentity());
  EXPECT_EQ(empty.mask(), nullptr);
  EXPECT_THROW(empty.timestamp(), std::out_of_range);

  auto set = setOf({1, 2});
  // EXPECT_THROW cannot look at the message, so the exception is caught by hand. FAIL() ends the
  // test if nothing is thrown.
  try {
    set->get(5);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SharedImageSet::get: frame 5 out of range (2 frames)");
  }
  // Only -1 has a special meaning; other negative indices are out of range.
  EXPECT_THROW(set->get(-2), std::out_of_range);
  EXPECT_THROW(set->timestamp(2), std::out_of_range);
  EXPECT_THROW(set->setTimestamp(1.0, 2), std::out_of_range);
  EXPECT_THROW(set->elementwiseComponents(2), std::out_of_range);
  EXPECT_THROW(set->insert(3, frame(0)), std::out_of_range);
  // Starts inside the set but would reach frame 2, which does not exist.
  EXPECT_THROW(set->remove(1, 2), std::out_of_range);
  EXPECT_THROW(set->remove(-1), std::out_of_range);
  EXPECT_THROW(set->replace(2, frame(0)), std::out_of_range);
  EXPECT_THROW(set->add(nullptr), std::invalid_argument);
  // None of the refused calls has added or removed a frame.
  EXPECT_EQ(set->size(), 2);
}

// One slice per frame makes an image set, even for an empty set or a single frame. With several
// slices, the number of frames decides between Volume and VolumeSet.
TEST(SharedImageSet, KindFollowsSlicesAndFrames) {
  SharedImageSet set;
  EXPECT_EQ(set.kind(), Data::Kind::ImageSet);
  set.add(frame(0, 4, 4, 1));
  EXPECT_EQ(set.kind(), Data::Kind::ImageSet);

  SharedImageSet volumes;
  volumes.add(frame(0, 4, 4, 3));
  EXPECT_EQ(volumes.kind(), Data::Kind::Volume);
  volumes.add(frame(0, 4, 4, 3));
  EXPECT_EQ(volumes.kind(), Data::Kind::VolumeSet);

  EXPECT_EQ(set.modality(), Data::Modality::None);
  set.setModality(Data::Modality::Ultrasound);
  // Fixes the numeric value of the enumerator, so that a renumbering does not go unnoticed.
  EXPECT_EQ(static_cast<int>(set.modality()), 4);
}

// The set is given something of every kind of state, then cloned in three ways to see what is
// copied, shared or left out.
TEST(SharedImageSet, CloneOptions) {
  auto set = setOf({5, 6, 7});
  set->setName("sweep");
  set->setModality(Data::Modality::Ultrasound);
  set->properties().setParam("topDown", true);
  set->components().add(std::make_unique<NoteComponent>("set"));
  set->elementwiseComponents(1).add(std::make_unique<NoteComponent>("one"));
  set->setTimestamp(3.0, 2);
  set->setSelection(Selection({0, 2}, 1));
  auto fan = std::make_shared<ExplicitMask>(std::make_unique<TypedImage<uint8_t>>(4, 3));
  set->setMask(fan);

  // These parts belong to the set and not to its frames, so they must be present even in a clone
  // without frames. The component must be a separate object with equal content.
  const auto checkSetLevel = [&](const SharedImageSet& copy) {
    EXPECT_EQ(copy.name(), "sweep");
    EXPECT_EQ(copy.modality(), Data::Modality::Ultrasound);
    EXPECT_TRUE(copy.properties().param<bool>("topDown"));
    auto* note = copy.components().get<NoteComponent>();
    // Leaves only the lambda on failure, which protects the access to the text below.
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text, "set");
    EXPECT_NE(note, set->components().get<NoteComponent>()) << "components are copied, not shared";
  };

  // No option: a deep copy of everything.
  auto deep = set->clone();
  checkSetLevel(*deep);
  ASSERT_EQ(deep->size(), 3);
  EXPECT_NE(deep->get(0), set->get(0));
  // Writes into the copy and then reads the original, which must still hold 5; different pointers
  // alone would not prove that the pixels are separate.
  static_cast<TypedImage<uint8_t>*>(deep->mem(0))->at(0, 0) = 99;
  EXPECT_EQ(valueOf(*set, 0), 5);
  EXPECT_EQ(deep->timestamp(2), 3.0);
  EXPECT_EQ(deep->elementwiseComponents(1).get<NoteComponent>()->text, "one");
  EXPECT_EQ(deep->selection(), set->selection());
  EXPECT_EQ(deep->mask(2), fan.get()) << "masks are immutable and shared";

  // NoFrames: the set without its frames (the start of a processed copy).
  auto shell = set->clone(SharedImageSet::CloneOptions::NoFrames);
  checkSetLevel(*shell);
  EXPECT_EQ(shell->size(), 0);
  // The selection refers to frames, so it is not carried over into a set that has none.
  EXPECT_EQ(shell->focus(), -1);
  EXPECT_EQ(static_cast<int>(SharedImageSet::CloneOptions::NoFrames), 1);

  // ShareFrames: the same images, own per-frame state.
  auto shallow = set->clone(SharedImageSet::CloneOptions::ShareFrames);
  ASSERT_EQ(shallow->size(), 3);
  EXPECT_EQ(shallow->get(1), set->get(1));
  // The image is shared, but the time is stored per set, so changing it here leaves the original
  // at 3.0.
  shallow->setTimestamp(8.0, 2);
  EXPECT_EQ(set->timestamp(2), 3.0);

  // The copy has the dynamic type of the original.
  TrackedSharedImageSet tracked;
  tracked.add(frame(1));
  // The clone is a temporary that lives until the end of this statement, long enough for the cast.
  EXPECT_NE(dynamic_cast<TrackedSharedImageSet*>(tracked.clone().get()), nullptr);
}

TEST(SharedImageSet, MasksBelongToFrames) {
  auto set = setOf({1, 2, 3});
  auto all = std::make_shared<ExplicitMask>(std::make_unique<TypedImage<uint8_t>>(4, 3));
  auto one = std::make_shared<ExplicitMask>(std::make_unique<TypedImage<uint8_t>>(4, 3));
  // Without an index the mask applies to all frames; the next line then replaces it for frame 1
  // only.
  set->setMask(all);
  set->setMask(one, 1);
  EXPECT_EQ(set->mask(0), all.get());
  EXPECT_EQ(set->mask(1), one.get());
  set->setFocus(2);
  EXPECT_EQ(set->mask(-1), all.get());
  // Clearing without an index also removes the mask that was set individually on frame 1.
  set->setMask(nullptr);
  EXPECT_EQ(set->mask(1), nullptr);
  EXPECT_THROW(set->setMask(all, 3), std::out_of_range);
}

// Listeners may still use the set in their handler, so the signal has to be sent while the frames
// exist.
TEST(SharedImageSet, DeletionSignalSeesTheWholeSet) {
  auto set = setOf({1, 2});
  int framesSeen = -1;
  Data* sender = nullptr;
  set->signalDeleted.connect([&](Data* d) {
    sender = d;
    // The cast and the call are valid only as long as the SharedImageSet part has not been
    // destroyed. A signal sent from the base class destructor would be too late.
    framesSeen = static_cast<SharedImageSet*>(d)->size();
  });
  SharedImageSet* raw = set.get();
  set.reset();
  // The old pointer is only compared here, never dereferenced.
  EXPECT_EQ(sender, raw);
  EXPECT_EQ(framesSeen, 2);
}

// A set whose selection has no focus (or a focus outside it) stands on its first selected
// frame; completing the selection, as every handed-out set is, makes that the focus.
TEST(SharedImageSet, FocusFrameAndCompletedSelection) {
  // One row of the table: a selection as given, the frame that -1 stands for, and the state after
  // completing.
  struct Case {
    const char* name;
    std::vector<int> selected;
    int focus;
    int focusFrame;          ///< what -1 stands for before completing
    std::vector<int> after;  ///< selected after completeSelection
    int focusAfter;
  };
  for (const Case& c : {Case{"NothingSelectedNoFocus", {}, -1, 0, {0, 1, 2, 3}, 0},
                        Case{"SelectedWithoutFocus", {2, 3}, -1, 2, {2, 3}, 2},
                        Case{"FocusOutsideTheSelection", {1, 2}, 3, 3, {1, 2}, 1},
                        Case{"FocusInsideStays", {0, 1, 3}, 3, 3, {0, 1, 3}, 3},
                        Case{"FocusWithoutSelection", {}, 2, 2, {0, 1, 2, 3}, 2}}) {
    // Adds the name of the row to failure messages, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    auto set = setOf({10, 11, 12, 13});
    // A focus of -1 or one outside the selected frames is accepted here; it only has to lie within
    // the set.
    set->setSelection(Selection(c.selected, c.focus));
    EXPECT_EQ(set->focusFrame(), c.focusFrame);
    // The frames hold 10 to 13, so the value is 10 plus the index.
    EXPECT_EQ(valueOf(*set, -1), 10 + c.focusFrame) << "index -1 reads the focus frame";
    EXPECT_EQ(set->descriptor(-1).width(), 4);
    set->completeSelection();
    // An empty selection is completed to all four frames; a selection with entries keeps exactly
    // those.
    EXPECT_EQ(set->selection().selectedIndices(), c.after);
    // A focus outside the selection is replaced by the first selected frame: with {1, 2} and focus
    // 3 it becomes 1. With nothing selected, a focus of 2 stays, as frame 2 is then among the
    // selected ones.
    EXPECT_EQ(set->focus(), c.focusAfter);
  }
  SharedImageSet empty;
  EXPECT_EQ(empty.focusFrame(), -1);
  EXPECT_EQ(empty.get(-1), nullptr);
  // With no frames there is nothing to select, so completing leaves the selection empty.
  empty.completeSelection();
  EXPECT_TRUE(empty.selection().isNone());
}
