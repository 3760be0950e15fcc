/*
 * Checks a component that owns an optional frame geometry: when it signals, what it stores and
 * reads back, how copies behave and how it is found on an image set. The helper linear builds a
 * geometry, storedBlock turns one into properties, and Listener records the signals of the
 * metadata it is attached to. Widths serve as markers, so a test can tell which geometry survived
 * an operation.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::frameDescriptor;

namespace {
// No image descriptor is set, so these geometries can be compared and stored but not converted to
// another unit.
std::unique_ptr<FrameGeometryLinear> linear(double width) {
  auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  g->setOffset({10, 0});
  g->setWidth(width);
  g->setDepth(50);
  return g;
}

// Goes through a metadata object so that the block has the layout configuration writes, with the
// geometry in a child block.
Properties storedBlock(double width) {
  FrameGeometryMetadata source;
  source.setFrameGeometry(linear(width));
  Properties p;
  source.configuration(&p);
  return p;
}

// Counts emissions and remembers the width the receivers saw during the last one.
struct Listener {
  int count = 0;
  const FrameGeometryMetadata* sender = nullptr;
  double seenWidth = -1;
  // The connected function captures this, so a listener has to stay at the same address for as
  // long as the metadata can emit.
  void attach(FrameGeometryMetadata& m) {
    m.signalGeometryChanged.connect([this](const FrameGeometryMetadata* c) {
      ++count;
      sender = c;
      // -1 stands for no geometry or one that is not linear. The width is read inside the callback
      // because that shows whether the geometry is in place before the signal goes out.
      seenWidth = c->frameGeometry() && c->frameGeometry()->asLinear() ? c->frameGeometry()->asLinear()->width() : -1;
    });
  }
};

// Adds nothing; what matters is that its dynamic type differs from the base, for the lookup by
// exact type.
class DerivedMetadata : public FrameGeometryMetadata {};
}  // namespace

// Setting a geometry is what emits. Receivers hear nothing when configure or an assignment
// replaces the geometry, or when it is dropped.
TEST(FrameGeometryMetadataTest, EmitsExactlyWhenAGeometryIsSet) {
  struct Case {
    const char* operation;
    std::function<void(FrameGeometryMetadata&)> run;
    int emissions;
    bool holdsGeometry;
  };
  const FrameGeometryMetadata otherWithGeometry = [] {
    FrameGeometryMetadata m;
    m.setFrameGeometry(linear(7));
    return m;
  }();
  const Properties stored = storedBlock(33);
  // An empty block clears the geometry, while a null block pointer leaves it alone. Setting an
  // equal geometry a second time emits again, so equal content does not suppress the signal. A
  // blocker holds back the emission but not the change, and a copy does not take over the
  // connections.
  const Case cases[] = {
      {"set by reference", [](auto& m) { m.setFrameGeometry(*linear(20)); }, 1, true},
      {"set by owning pointer", [](auto& m) { m.setFrameGeometry(linear(20)); }, 1, true},
      {"set null", [](auto& m) { m.setFrameGeometry(std::unique_ptr<FrameGeometry>()); }, 0, false},
      {"set twice", [](auto& m) { m.setFrameGeometry(linear(20)); m.setFrameGeometry(*linear(20)); }, 2, true},
      {"configure from a stored block", [&](auto& m) { m.configure(&stored); }, 0, true},
      {"configure from an empty block", [](auto& m) { Properties empty; m.configure(&empty); }, 0, false},
      {"configure from null", [](auto& m) { m.configure(nullptr); }, 0, true},
      {"assign", [&](auto& m) { m = otherWithGeometry; }, 0, true},
      {"assign itself", [](auto& m) { auto& self = m; m = self; }, 0, true},
      {"set while blocked",
       [](auto& m) { SignalBlocker blocker(m.signalGeometryChanged); m.setFrameGeometry(linear(20)); }, 0, true},
      {"copy and set the copy", [](auto& m) { FrameGeometryMetadata copy(m); copy.setFrameGeometry(linear(20)); }, 0, true},
  };
  for (const Case& c : cases) {
    FrameGeometryMetadata m;
    m.setFrameGeometry(linear(5));  // before the listener: not counted
    Listener listener;
    listener.attach(m);
    c.run(m);
    EXPECT_EQ(listener.count, c.emissions) << c.operation;
    EXPECT_EQ(m.frameGeometry() != nullptr, c.holdsGeometry) << c.operation;
    // The rows that emit set a width of 20, so reading 20 and not the initial 5 proves that the
    // new geometry was already in place.
    if (c.emissions > 0) {
      EXPECT_EQ(listener.sender, &m) << c.operation;
      EXPECT_EQ(listener.seenWidth, 20) << c.operation << ": receivers see the new geometry";
    }
  }
}

TEST(FrameGeometryMetadataTest, DefaultHoldsNothingAndWritesNothing) {
  FrameGeometryMetadata m;
  EXPECT_EQ(m.frameGeometry(), nullptr);
  EXPECT_EQ(m.id(), "FrameGeometryMetadata");
  EXPECT_EQ(m.signalGeometryChanged.connectionCount(), 0u);
  Properties p;
  // Without a geometry no child block is written, and an empty block reads back as no geometry, so
  // the two calls agree.
  m.configuration(&p);
  EXPECT_TRUE(p.empty());
  Properties empty;
  m.configure(&empty);
  EXPECT_EQ(m.frameGeometry(), nullptr);
}

TEST(FrameGeometryMetadataTest, StoresAndReadsItsGeometry) {
  FrameGeometryMetadata m;
  auto g = linear(12);
  g->setImgDesc(frameDescriptor(64, 48, 0.5, 0.5));
  m.setFrameGeometry(*g);
  EXPECT_NE(m.frameGeometry(), g.get()) << "a reference is copied";
  Properties p;
  m.configuration(&p);
  // The child block carries the name of the geometry's kind. The object read starts with no
  // geometry, so configure has to create one from that block.
  ASSERT_NE(p.subProperties("FrameGeometryLinear"), nullptr);
  FrameGeometryMetadata read;
  read.configure(&p);
  ASSERT_NE(read.frameGeometry(), nullptr);
  EXPECT_TRUE(*read.frameGeometry() == *g);
  EXPECT_TRUE(read == m);
}

// The block keeps its linear child through all three steps, so the "geometry" value decides the
// outcome: 2 gives a convex geometry, 5 gives none although the child could be read, and a string
// falls through to the child.
TEST(FrameGeometryMetadataTest, LegacyKeyWinsOverAChildBlock) {
  Properties p = storedBlock(33);
  p.setParam("geometry", 2);
  FrameGeometryMetadata m;
  m.configure(&p);
  ASSERT_NE(m.frameGeometry(), nullptr);
  EXPECT_TRUE(m.frameGeometry()->isConvex());
  EXPECT_FALSE(m.frameGeometry()->isTopDown()) << "legacy geometries are bottom-up";

  p.setParam("geometry", 5);
  m.configure(&p);
  EXPECT_EQ(m.frameGeometry(), nullptr) << "a legacy kind outside 0 to 2 leaves no geometry";

  // A "geometry" that is no number is no legacy key.
  p.setParam("geometry", std::string("convex"));
  // The step before left no geometry, so a linear one can have come only from the child block.
  m.configure(&p);
  ASSERT_NE(m.frameGeometry(), nullptr);
  EXPECT_TRUE(m.frameGeometry()->isLinear());
}

TEST(FrameGeometryMetadataTest, AFailingBlockKeepsTheGeometry) {
  FrameGeometryMetadata m;
  m.setFrameGeometry(linear(5));
  Properties p = storedBlock(33);
  // 9 is not a known coordinate system, so reading the child throws. The new geometry has to be
  // complete before the held one is replaced; otherwise the old width of 5 would be lost.
  p.subProperties("FrameGeometryLinear")->setParam("coordinateSystem", 9);
  EXPECT_THROW(m.configure(&p), std::runtime_error);
  ASSERT_NE(m.frameGeometry(), nullptr);
  EXPECT_EQ(m.frameGeometry()->asLinear()->width(), 5);
}

TEST(FrameGeometryMetadataTest, CopiesAreSeparate) {
  FrameGeometryMetadata a;
  a.setFrameGeometry(linear(5));
  Listener listener;
  listener.attach(a);
  FrameGeometryMetadata b(a);
  EXPECT_EQ(b.signalGeometryChanged.connectionCount(), 0u);
  EXPECT_TRUE(a == b);
  ASSERT_NE(b.frameGeometry(), a.frameGeometry());
  // Changing the geometry behind b must not reach a, which takes a deep copy and not a shared
  // pointer.
  b.frameGeometry()->asLinear()->setWidth(6);
  EXPECT_EQ(a.frameGeometry()->asLinear()->width(), 5);
  EXPECT_FALSE(a == b);

  auto cloned = a.clone();
  // The cast checks that clone yields this component behind the pointer it returns.
  auto* c = dynamic_cast<FrameGeometryMetadata*>(cloned.get());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(*c == a);
  EXPECT_EQ(c->signalGeometryChanged.connectionCount(), 0u);

  FrameGeometryMetadata empty;
  b = empty;
  EXPECT_EQ(b.frameGeometry(), nullptr);
  EXPECT_EQ(listener.count, 0);
}

TEST(FrameGeometryMetadataTest, Equality) {
  FrameGeometryMetadata none1, none2, some, other;
  some.setFrameGeometry(linear(5));
  other.setFrameGeometry(std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixels));
  // Two empty objects are equal, and a geometry against none is unequal in both orders, so the
  // comparison has to cope with null on either side.
  EXPECT_TRUE(none1 == none2);
  EXPECT_FALSE(some == none1);
  EXPECT_FALSE(none1 == some);
  EXPECT_FALSE(some == other);
  EXPECT_TRUE(some != other);
}

TEST(FrameGeometryMetadataTest, FoundOnAnImageSetByExactType) {
  SharedImageSet set;
  EXPECT_FALSE(hasFrameGeometryMetadata(set));
  try {
    // Without the component the getter throws, where hasFrameGeometryMetadata answers false, so a
    // caller that is unsure has to ask first.
    getFrameGeometryMetadata(set);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "getFrameGeometryMetadata was called with null data component");
  }
  // The subclass goes in first and on its own, because a lookup that accepted derived types would
  // already find it here. The exact type then joins it, and the getter has to return that one.
  set.components().add(std::make_unique<DerivedMetadata>());
  EXPECT_FALSE(hasFrameGeometryMetadata(set)) << "a subclass does not count";
  auto* added = set.components().getOrCreate<FrameGeometryMetadata>();
  added->setFrameGeometry(linear(8));
  EXPECT_TRUE(hasFrameGeometryMetadata(set));
  EXPECT_EQ(&getFrameGeometryMetadata(set), added);
}
