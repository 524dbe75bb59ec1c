// The OpenPose skeleton image: name rule, the stand-in scene's walks, and the
// image against references drawn here with OpenCV from hand-computed pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "control/skeleton_image.h"
#include "standin/standin.h"
#include "support/plugin_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using controlnet::SkeletonJointTable;
using controlnet::SkeletonLimbTable;
using standin::SceneNode;
using testsupport::Joint;

// Keypoint numbers, for readability.
enum Keypoint {
  kHead = 0,
  kSpine3 = 1,
  kRightArm = 2,
  kRightForeArm = 3,
  kLeftArm = 5,
  kLeftHand = 7,
  kRightUpLeg = 8,
  kLeftUpLeg = 11,
  kLeftFoot = 13
};
// Limb numbers.
enum Limb {
  kSpineRightArm = 0,
  kSpineLeftArm = 1,
  kRightArmForeArm = 2,
  kSpineRightUpLeg = 6,
  kSpineLeftUpLeg = 9,
  kSpineHead = 12
};

void SetPixelCamera(int width, int height) {
  standin::SetCameraMatrices(standin::IdentityMatrix(), testsupport::PixelCamera(width, height));
}

SceneNode Group(const std::string& name, int parent, double x = 0.0, double y = 0.0) {
  SceneNode node = Joint(name, parent, x, y);
  node.is_joint = false;
  return node;
}

void SetScene(const std::vector<SceneNode>& nodes) {
  std::string error;
  ASSERT_TRUE(standin::SetSceneNodes(nodes, &error)) << error;
}

Bytes Pattern(int width, int height, int channels) {
  Bytes bytes(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) % 251);
  return bytes;
}

cv::Scalar Colour(uint32_t c, int channels) {
  return cv::Scalar((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, channels == 4 ? 255 : 0);
}

// The reference: OpenCV drawing from positions worked out by hand.
class Reference {
 public:
  Reference(int width, int height, int channels)
      : channels_(channels),
        joints_(height, width, channels == 3 ? CV_8UC3 : CV_8UC4, cv::Scalar::all(0)),
        limbs_(joints_.size(), joints_.type(), cv::Scalar::all(0)) {}

  void Disc(int keypoint, int x, int y, int radius) {
    cv::circle(joints_, {x, y}, radius, Colour(SkeletonJointTable[keypoint].color, channels_), -1,
               cv::LINE_8, 0);
  }
  void LimbShape(int limb, float cx, float cy, float length, float width, float angle) {
    cv::ellipse(limbs_, cv::RotatedRect({cx, cy}, {length, width}, angle),
                Colour(SkeletonLimbTable[limb].color, channels_), -1, cv::LINE_8);
  }
  Bytes Over(const Bytes& source, double opacity) const {
    Bytes out = source;
    cv::Mat picture(joints_.rows, joints_.cols, joints_.type(), out.data());
    cv::addWeighted(joints_, opacity, picture, 1.0, 0.0, picture, CV_8U);
    cv::addWeighted(limbs_, opacity, picture, 1.0, 0.0, picture, CV_8U);
    return out;
  }

 private:
  int channels_;
  cv::Mat joints_;
  cv::Mat limbs_;
};

class Skeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ClearScene();
    standin::ClearSceneWarnings();
  }
  void TearDown() override {
    standin::ClearScene();
    standin::SetCameraMatrices(standin::IdentityMatrix(), standin::IdentityMatrix());
  }

  // Runs the generator over the host (stand-in) scene.
  Bytes Draw(const Bytes& source, int width, int height, int channels, float radius = 5.0f,
             float opacity = 0.6f) {
    Bytes out(source.size(), 0xCD);
    controlnet::MakeSkeletonImage({source.data(), width, height, channels},
                                  {out.data(), width, height, channels}, {radius, opacity});
    return out;
  }
};

// ---- name rule and walks -----------------------------------------------------------

TEST(SkeletonNames, EndingMustBeTheFirstOccurrenceAtTheEnd) {
  struct Case {
    const char* name;
    const char* ending;
    bool matches;
  } cases[] = {
      {"rig:LeftHand", "lefthand", true},
      {"LeftHand", "lefthand", true},
      {"LeftHandIndex1", "lefthand", false},
      {"hipships", "hips", false},
      {"hipsCtrl", "hips", false},
      {"HIPS", "hips", true},
      {"rig:Hips", "hips", true},
      {"Hips_", "hips", false},
      {"ips", "hips", false},
      {"", "hips", false},
      {"LeftForeArm", "leftarm", false},
      {"LeftForeArm", "forearm", true},
      {"Spine3", "spine3", true},
      {"Spine31", "spine3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controlnet::NameMatchesEnding(c.name, c.ending), c.matches)
        << c.name << " / " << c.ending;
  }
}

// Like Maya's DAG iterator with a joint filter: groups are walked through but
// never yielded.
TEST_F(Skeleton, StandinSceneWalksJointsLikeTheDagIterator) {
  SetScene({
      Joint("a", -1, 0, 0),      // 0
      Group("grp", -1),          // 1
      Joint("a1", 0, 0, 0),      // 2
      Joint("g1", 1, 0, 0),      // 3
      Joint("a2", 0, 0, 0),      // 4
      Joint("a11", 2, 0, 0),     // 5
      Group("sub", 4),           // 6
      Joint("a2sub1", 6, 0, 0),  // 7
      Joint("b", -1, 0, 0),      // 8
  });
  auto scene = controlnet::MakeHostJointScene();
  auto names = [&](const std::vector<controlnet::JointScene::JointId>& ids) {
    std::vector<std::string> out;
    for (auto id : ids) out.push_back(scene->JointName(id));
    return out;
  };
  EXPECT_EQ(names(scene->JointsBreadthFirst()),
            (std::vector<std::string>{"a", "b", "a1", "a2", "g1", "a11", "a2sub1"}));
  const auto all = scene->JointsBreadthFirst();
  EXPECT_EQ(names(scene->JointsBelow(all[0])),
            (std::vector<std::string>{"a", "a1", "a11", "a2", "a2sub1"}));
  EXPECT_EQ(names(scene->JointsBelow(all[4])), (std::vector<std::string>{"g1"}));
  double t[3];
  EXPECT_FALSE(scene->WorldTranslation(1000, t));
  EXPECT_TRUE(scene->JointsBelow(1000).empty());
}

// ---- the image ----------------------------------------------------------------------

// A small posed skeleton, with decoys that must not count: a joint that only
// contains an ending, a group named like a keypoint, roots that are not roots.
TEST_F(Skeleton, PosedSkeletonEqualsHandComputedReference) {
  constexpr int kSize = 64;
  SetPixelCamera(kSize, kSize);
  SetScene({
      Joint("rig:Hips", -1, 32, 40),           // 0  root, never drawn
      Joint("rig:Spine3", 0, 32, 30),          // 1
      Joint("rig:Head", 1, 32, 14),            // 2
      Joint("rig:RightArm", 1, 20, 30),        // 3
      Joint("rig:RightForeArm", 3, 14, 38),    // 4
      Joint("rig:LeftArm", 1, 44, 30),         // 5
      Joint("rig:LeftHandIndex1", 5, 50, 30),  // 6  not a left hand
      Group("rig:LeftHand", 5, 54, 34),        // 7  a group: not a keypoint
      Joint("rig:RightUpLeg", 0, 26, 42),      // 8
      Group("legs", 0),                        // 9
      Joint("rig:LeftUpLeg", 9, 38, 42),       // 10 reached through the group
      Joint("hipsCtrl", -1, 5, 5),             // 11 not a root
      Joint("ctrl:Head", 11, 8, 8),            // 12
      Joint("hipships", -1, 5, 55),            // 13 not a root
      Joint("x:Head", 13, 8, 56),              // 14
      Group("Hips", -1),                       // 15 a group: not a root
      Joint("g:Head", 15, 56, 8),              // 16
  });
  for (int channels : {3, 4}) {
    const Bytes source = Pattern(kSize, kSize, channels);
    Reference ref(kSize, kSize, channels);
    ref.Disc(kHead, 32, 14, 5);
    ref.Disc(kSpine3, 32, 30, 5);
    ref.Disc(kRightArm, 20, 30, 5);
    ref.Disc(kRightForeArm, 14, 38, 5);
    ref.Disc(kLeftArm, 44, 30, 5);
    ref.Disc(kRightUpLeg, 26, 42, 5);
    ref.Disc(kLeftUpLeg, 38, 42, 5);
    // Centre, length sqrt(dx² + dy²), angle atan2(dy, dx) in degrees.
    ref.LimbShape(kSpineRightArm, 26, 30, 12, 5, 180);
    ref.LimbShape(kSpineLeftArm, 38, 30, 12, 5, 0);
    ref.LimbShape(kRightArmForeArm, 17, 34, 10, 5, 126.869898f);                 // (-6, 8)
    ref.LimbShape(kSpineRightUpLeg, 29, 36, std::sqrt(180.0f), 5, 116.565051f);  // (-6, 12)
    ref.LimbShape(kSpineLeftUpLeg, 35, 36, std::sqrt(180.0f), 5, 63.434949f);    // (6, 12)
    ref.LimbShape(kSpineHead, 32, 22, 16, 5, -90);
    const Bytes image = Draw(source, kSize, kSize, channels);
    EXPECT_EQ(image, ref.Over(source, 0.6f)) << channels << " channels";
    EXPECT_NE(image, source);
  }
  EXPECT_TRUE(standin::SceneWarnings().empty());
}

TEST_F(Skeleton, NoRootWarnsWithTheExactTextAndCopiesTheSource) {
  const std::string expected =
      "No root found to draw openpose joints. Please make sure the root joints have \"hips\" in "
      "their name.\n"
      "the other joints should have the following names (at the end of the strings): \n"
      "spine3, rightarm, rightforearm, righthand, leftarm, leftforearm, lefthand, rightupleg,\n"
      "rightleg, rightfoot, leftupleg, leftleg, leftfoot, righteye, lefteye, rightear, leftear";
  SetPixelCamera(32, 32);
  const std::vector<std::vector<SceneNode>> scenes = {
      {},
      {Joint("Spine3", -1, 10, 10), Joint("Head", 0, 10, 20)},
      {Group("Hips", -1), Joint("Spine3", 0, 10, 10), Joint("Head", 1, 10, 20)},
      {Joint("hipsCtrl", -1, 10, 10), Joint("Head", 0, 10, 20)},
  };
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    SetScene(scenes[i]);
    standin::ClearSceneWarnings();
    const Bytes source = Pattern(32, 32, 3);
    EXPECT_EQ(Draw(source, 32, 32, 3), source) << "scene " << i;
    EXPECT_EQ(standin::SceneWarnings(), std::vector<std::string>{expected}) << "scene " << i;
  }
}

TEST_F(Skeleton, NothingToAddLeavesTheSource) {
  SetPixelCamera(32, 32);
  const Bytes source = Pattern(32, 32, 4);
  SetScene({Joint("Hips", -1, 16, 16), Joint("Chest", 0, 16, 10)});
  EXPECT_EQ(Draw(source, 32, 32, 4), source) << "root without keypoints";
  SetScene({Joint("Hips", -1, 16, 16), Joint("Spine3", 0, 16, 10), Joint("Head", 1, 16, 4)});
  EXPECT_EQ(Draw(source, 32, 32, 4, 5.0f, 0.0f), source) << "opacity 0";
  EXPECT_TRUE(standin::SceneWarnings().empty());
}

// Depth-first, not breadth-first: the deep a:LeftFoot comes before b:LeftFoot.
TEST_F(Skeleton, LastMatchInDepthFirstOrderWins) {
  SetPixelCamera(64, 64);
  SetScene({Joint("Hips", -1, 32, 32), Joint("LeftUpLeg", 0, 20, 40), Joint("a:LeftLeg", 1, 20, 48),
            Joint("a:LeftFoot", 2, 10, 56), Joint("b:LeftFoot", 0, 50, 56)});
  const Bytes source = Pattern(64, 64, 3);
  Reference ref(64, 64, 3);
  ref.Disc(kLeftUpLeg, 20, 40, 5);
  ref.Disc(12, 20, 48, 5);  // leftleg
  ref.Disc(kLeftFoot, 50, 56, 5);
  ref.LimbShape(10, 20, 44, 8, 5, 90);  // leftupleg -> leftleg
  // leftleg (20, 48) -> leftfoot (50, 56): (30, 8)
  ref.LimbShape(11, 35, 52, std::sqrt(964.0f), 5, 14.931417f);
  EXPECT_EQ(Draw(source, 64, 64, 3), ref.Over(source, 0.6f));
}

// Roots go in breadth-first order, so b:Hips (top level) draws before a:Hips
// (below a group) although it comes later in the scene; the later root's disc
// replaces the earlier one's where they overlap.
TEST_F(Skeleton, TwoRootsDrawTwoFiguresInBreadthFirstOrder) {
  SetPixelCamera(64, 64);
  SetScene({Group("grp", -1), Joint("a:Hips", 0, 30, 40), Joint("a:Head", 1, 30, 20),
            Joint("b:Hips", -1, 36, 40), Joint("b:Spine3", 3, 34, 20)});
  const Bytes source = Pattern(64, 64, 3);
  Reference ref(64, 64, 3);
  ref.Disc(kSpine3, 34, 20, 5);  // b first
  ref.Disc(kHead, 30, 20, 5);    // then a, on top
  EXPECT_EQ(Draw(source, 64, 64, 3), ref.Over(source, 0.6f));
}

// The outer root's walk covers the inner root's joints too; the inner root
// draws its own figure from its own subtree.
TEST_F(Skeleton, NestedRootIsARootOfItsOwn) {
  SetPixelCamera(64, 64);
  SetScene({Joint("Hips", -1, 32, 50), Joint("Spine3", 0, 20, 20), Joint("inner:Hips", 0, 40, 40),
            Joint("i:LeftArm", 2, 40, 20), Joint("o:LeftArm", 0, 10, 40)});
  const Bytes source = Pattern(64, 64, 3);
  Reference ref(64, 64, 3);
  ref.Disc(kSpine3, 20, 20, 5);
  ref.Disc(kLeftArm, 10, 40, 5);  // outer: o:LeftArm comes last in its walk
  ref.LimbShape(kSpineLeftArm, 15, 30, std::sqrt(500.0f), 5, 116.565051f);  // (-10, 20)
  ref.Disc(kLeftArm, 40, 20, 5);  // inner: its own left arm, no spine
  EXPECT_EQ(Draw(source, 64, 64, 3), ref.Over(source, 0.6f));
}

TEST_F(Skeleton, DiscCentresRoundHalvesToEven) {
  SetPixelCamera(512, 16);
  struct Case {
    double x, y;
    int column, row;
  } cases[] = {{320.5, 8.5, 320, 8}, {321.5, 7.5, 322, 8}, {100.25, 3.75, 100, 4}};
  for (const Case& c : cases) {
    SetScene({Joint("Hips", -1, 10, 10), Joint("Head", 0, c.x, c.y)});
    const Bytes source(512 * 16 * 3, 0);
    Reference ref(512, 16, 3);
    ref.Disc(kHead, c.column, c.row, 2);
    EXPECT_EQ(Draw(source, 512, 16, 3, 2.0f), ref.Over(source, 0.6f)) << c.x << ", " << c.y;
  }
}

// Discs take the radius truncated, limbs the full width.
TEST_F(Skeleton, FractionalRadiusTruncatesForDiscsOnly) {
  SetPixelCamera(64, 64);
  SetScene({Joint("Hips", -1, 32, 60), Joint("Spine3", 0, 16, 32), Joint("RightArm", 1, 48, 40)});
  const Bytes source = Pattern(64, 64, 3);
  Reference ref(64, 64, 3);
  ref.Disc(kSpine3, 16, 32, 5);
  ref.Disc(kRightArm, 48, 40, 5);
  ref.LimbShape(kSpineRightArm, 32, 36, std::sqrt(1088.0f), 5.5f, 14.036243f);  // (32, 8)
  const Bytes image = Draw(source, 64, 64, 3, 5.5f);
  EXPECT_EQ(image, ref.Over(source, 0.6f));
}

// Hand values: byte + layer byte x opacity, rounded and limited, one layer at
// a time (discs, then limbs).
TEST_F(Skeleton, BlendAddsWeightedLayersWithSaturation) {
  SetPixelCamera(32, 64);
  // spine3 (10, 10) -> head (10, 30); radius 6: the limb is 6 wide.
  SetScene({Joint("Hips", -1, 20, 60), Joint("Spine3", 0, 10, 10), Joint("Head", 1, 10, 30)});
  const Bytes source = [] {
    Bytes b(32 * 64 * 4);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = i % 4 == 3 ? 50 : 200;
    return b;
  }();
  const Bytes image = Draw(source, 32, 64, 4, 6.0f, 0.6f);
  auto at = [&](int x, int y) {
    const uint8_t* p = &image[(static_cast<std::size_t>(y) * 32 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // head disc (255, 0, 0) only: 200 + 153 -> 255; zero colour bytes keep 200.
  EXPECT_EQ(at(10, 34), (std::vector<int>{255, 200, 200, 203}));
  // spine3 disc (255, 76, 1) only: 200 + 45.6 -> 246, 200 + 0.6 -> 201.
  EXPECT_EQ(at(6, 10), (std::vector<int>{255, 246, 201, 203}));
  // spine3 disc and the spine-head limb (0, 0, 153): 201 + 91.8 -> 255; fourth byte twice.
  EXPECT_EQ(at(10, 14), (std::vector<int>{255, 246, 255, 255}));
  EXPECT_EQ(at(25, 50), (std::vector<int>{200, 200, 200, 50}));
}

TEST_F(Skeleton, OpacityScalesTheHeadDisc) {
  SetPixelCamera(32, 32);
  SetScene({Joint("Hips", -1, 20, 30), Joint("Head", 0, 10, 10)});
  const Bytes source(32 * 32 * 3, 200);
  struct Case {
    float opacity;
    int red;
  } cases[] = {{0.6f, 255}, {0.0f, 200}, {-0.6f, 47}, {-1.0f, 0}, {2.0f, 255}, {0.1f, 226}};
  for (const Case& c : cases) {
    const Bytes image = Draw(source, 32, 32, 3, 3.0f, c.opacity);
    const uint8_t* p = &image[(10 * 32 + 10) * 3];
    EXPECT_EQ(p[0], c.red) << c.opacity;
    EXPECT_EQ(p[1], 200) << c.opacity;
    EXPECT_EQ(image[(30 * 32 + 30) * 3], 200) << c.opacity;  // uncovered
  }
}

TEST_F(Skeleton, ShapesOutsideTheImageAreClipped) {
  SetPixelCamera(64, 64);
  SetScene({Joint("Hips", -1, 32, 60), Joint("Spine3", 0, 20, 30), Joint("Head", 1, -100, 30),
            Joint("LeftArm", 1, 62, 30)});
  const Bytes source = Pattern(64, 64, 3);
  Reference ref(64, 64, 3);
  ref.Disc(kHead, -100, 30, 5);
  ref.Disc(kSpine3, 20, 30, 5);
  ref.Disc(kLeftArm, 62, 30, 5);
  ref.LimbShape(kSpineLeftArm, 41, 30, 42, 5, 0);
  ref.LimbShape(kSpineHead, -40, 30, 120, 5, 180);
  const Bytes image = Draw(source, 64, 64, 3);
  EXPECT_EQ(image, ref.Over(source, 0.6f));
}

// W = z + 1 here: z = -1 puts a joint on the camera plane, z = -2 behind it
// (where the division would mirror it into the image).
TEST_F(Skeleton, JointsOnOrBehindTheCameraPlaneAreLeftOut) {
  SetPixelCamera(64, 64);
  SetScene({Joint("Hips", -1, 32, 60), Joint("Spine3", 0, 20, 20), Joint("Head", 1, 20, 40, -1),
            Joint("LeftArm", 1, 40, 20, -2), Joint("RightArm", 1, 10, 20)});
  const Bytes source = Pattern(64, 64, 3);
  Reference ref(64, 64, 3);
  ref.Disc(kSpine3, 20, 20, 5);
  ref.Disc(kRightArm, 10, 20, 5);
  ref.LimbShape(kSpineRightArm, 15, 20, 10, 5, 180);
  EXPECT_EQ(Draw(source, 64, 64, 3), ref.Over(source, 0.6f));
}

// A negative radius draws as radius 0: one-pixel discs, hairline limbs.
TEST_F(Skeleton, NegativeRadiusDrawsAsZero) {
  SetPixelCamera(64, 64);
  SetScene({Joint("Hips", -1, 32, 60), Joint("Spine3", 0, 20, 20), Joint("RightArm", 1, 40, 30)});
  const Bytes source = Pattern(64, 64, 3);
  const Bytes zero = Draw(source, 64, 64, 3, 0.0f);
  Reference ref(64, 64, 3);
  ref.Disc(kSpine3, 20, 20, 0);
  ref.Disc(kRightArm, 40, 30, 0);
  ref.LimbShape(kSpineRightArm, 30, 25, std::sqrt(500.0f), 0, 26.565051f);  // (20, 10)
  EXPECT_EQ(zero, ref.Over(source, 0.6f));
  EXPECT_NE(zero, source);
  for (float radius : {-3.0f, -0.5f}) {
    EXPECT_EQ(Draw(source, 64, 64, 3, radius), zero) << radius;
  }
}

// NaN or an infinity as the radius or the opacity: the picture alone, and one
// error line for each such setting.
TEST_F(Skeleton, ASettingThatIsNotFiniteLeavesTheFigureOut) {
  SetPixelCamera(32, 32);
  SetScene({Joint("Hips", -1, 20, 30), Joint("Head", 0, 10, 10), Joint("Spine3", 0, 12, 20)});
  const Bytes source = Pattern(32, 32, 3);
  const std::string left_out =
      ", not a finite number: the skeleton is left out of the openpose "
      "image";
  struct Case {
    float radius, opacity;
    std::vector<std::string> errors;
  } cases[] = {
      {NAN, 0.6f, {"[controlNet] jointRadius is nan" + left_out}},
      {INFINITY, 0.6f, {"[controlNet] jointRadius is inf" + left_out}},
      {-INFINITY, 0.6f, {"[controlNet] jointRadius is -inf" + left_out}},
      {5.0f, NAN, {"[controlNet] jointOpacity is nan" + left_out}},
      {5.0f, INFINITY, {"[controlNet] jointOpacity is inf" + left_out}},
      {5.0f, -INFINITY, {"[controlNet] jointOpacity is -inf" + left_out}},
      {NAN,
       INFINITY,
       {"[controlNet] jointRadius is nan" + left_out,
        "[controlNet] jointOpacity is inf" + left_out}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.radius << " " << c.opacity);
    standin::ClearLog();
    EXPECT_EQ(Draw(source, 32, 32, 3, c.radius, c.opacity), source);
    EXPECT_EQ(standin::LogTexts(standin::LogLevel::Error), c.errors);
  }
}

TEST_F(Skeleton, HugeValuesNeverReachTheDrawingCalls) {
  SetPixelCamera(32, 32);
  const Bytes source(32 * 32 * 3, 200);
  // Positions beyond single precision, or millions of pixels out: left out.
  SetScene({Joint("Hips", -1, 16, 16), Joint("Head", 0, 1e300, 10), Joint("Spine3", 0, 1e12, 10),
            Joint("LeftArm", 0, 10, -1e9), Joint("RightArm", 0, NAN, 10)});
  EXPECT_EQ(Draw(source, 32, 32, 3, 5.0f), source);
  // A huge radius is limited, still covering the whole image.
  SetScene({Joint("Hips", -1, 16, 16), Joint("Head", 0, 16, 16)});
  const Bytes covered = Draw(source, 32, 32, 3, 1e30f);
  for (std::size_t i = 0; i < covered.size(); i += 3) ASSERT_EQ(covered[i], 255) << i;
}

// A scene of its own, through the overload: a joint whose position the host
// cannot give is left out, and warnings go to that scene.
class FakeScene : public controlnet::JointScene {
 public:
  std::vector<JointId> JointsBreadthFirst() override { return roots_; }
  std::vector<JointId> JointsBelow(JointId root) override {
    return root == 0 ? std::vector<JointId>{0, 1, 2} : std::vector<JointId>{};
  }
  std::string JointName(JointId joint) override {
    const char* names[] = {"Hips", "Spine3", "Head"};
    return joint < 3 ? names[joint] : "";
  }
  bool WorldTranslation(JointId joint, double t[3]) override {
    if (joint == 2) return false;
    t[0] = 10;
    t[1] = 12;
    t[2] = 0;
    return true;
  }
  void Warn(const std::string& text) override { warnings.push_back(text); }

  std::vector<JointId> roots_{0};
  std::vector<std::string> warnings;
};

TEST_F(Skeleton, OwnSceneThroughTheOverload) {
  SetPixelCamera(32, 32);
  const Bytes source = Pattern(32, 32, 3);
  FakeScene scene;
  Bytes out(source.size());
  controlnet::MakeSkeletonImage(scene, {source.data(), 32, 32, 3}, {out.data(), 32, 32, 3},
                                {4.0f, 0.6f});
  Reference ref(32, 32, 3);
  ref.Disc(kSpine3, 10, 12, 4);
  EXPECT_EQ(out, ref.Over(source, 0.6f));

  scene.roots_.clear();
  controlnet::MakeSkeletonImage(scene, {source.data(), 32, 32, 3}, {out.data(), 32, 32, 3},
                                {4.0f, 0.6f});
  EXPECT_EQ(out, source);
  EXPECT_EQ(scene.warnings, std::vector<std::string>{controlnet::kNoSkeletonRootWarning});
  EXPECT_TRUE(standin::SceneWarnings().empty());
}

// The generator blends only where its shapes reach: on random poses (figures
// across the image, partly or wholly outside it, large and negative
// opacities), every byte equals the blend of whole-frame layers, for images
// whose rows are a multiple of 64 bytes (blended in part) and for those that
// are not (blended whole).
TEST_F(Skeleton, RandomPosesEqualTheWholeFrameBlend) {
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{128, 64}, {32, 64}};  // rows of 384/512 and 96/128 bytes
  const float radii[] = {0.0f, 1.5f, 3.0f, 7.0f, 20.0f};
  const float opacities[] = {0.6f, 0.37f, 1.3f, -0.45f, 0.999f, 3.7f};
  std::mt19937 random(7);
  for (const Size& size : sizes) {
    SetPixelCamera(size.width, size.height);
    for (int round = 0; round < 24; ++round) {
      // One or two figures, each joint somewhere in or around the image.
      const int figures = 1 + round % 2;
      std::uniform_int_distribution<int> x(-size.width / 2, size.width * 3 / 2);
      std::uniform_int_distribution<int> y(-size.height / 2, size.height * 3 / 2);
      std::vector<SceneNode> nodes;
      std::vector<std::vector<std::pair<int, int>>> keypoints(figures);
      for (int f = 0; f < figures; ++f) {
        const int root = static_cast<int>(nodes.size());
        nodes.push_back(Joint("f" + std::to_string(f) + ":Hips", -1, x(random), y(random)));
        for (const auto& joint : SkeletonJointTable) {
          // Far figures keep their limbs within the image's reach.
          const int jx = round < 12 ? x(random) : size.width / 2 + (x(random) - size.width / 2) / 8;
          const int jy =
              round < 12 ? y(random) : size.height / 2 + (y(random) - size.height / 2) / 8;
          nodes.push_back(Joint("f" + std::to_string(f) + ":" + joint.nameEnding, root, jx, jy));
          keypoints[f].push_back({jx, jy});
        }
      }
      SetScene(nodes);
      const float radius = radii[round % 5];
      const float opacity = opacities[round % 6];
      for (int channels : {3, 4}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", round " +
                     std::to_string(round) + ", " + std::to_string(channels) + " channels");
        const Bytes source = Pattern(size.width, size.height, channels);
        Reference ref(size.width, size.height, channels);
        for (const auto& figure : keypoints) {
          for (std::size_t k = 0; k < figure.size(); ++k) {
            ref.Disc(static_cast<int>(k), figure[k].first, figure[k].second,
                     static_cast<int>(radius));
          }
          for (std::size_t l = 0; l < std::size(SkeletonLimbTable); ++l) {
            const auto& a = figure[static_cast<std::size_t>(SkeletonLimbTable[l].from)];
            const auto& b = figure[static_cast<std::size_t>(SkeletonLimbTable[l].to)];
            const float dx = static_cast<float>(b.first - a.first);
            const float dy = static_cast<float>(b.second - a.second);
            ref.LimbShape(static_cast<int>(l), static_cast<float>(b.first + a.first) * 0.5f,
                          static_cast<float>(b.second + a.second) * 0.5f,
                          std::sqrt(dy * dy + dx * dx), radius,
                          std::atan2(dy, dx) * 180.0f / 3.1415927f);
          }
        }
        EXPECT_EQ(Draw(source, size.width, size.height, channels, radius, opacity),
                  ref.Over(source, opacity));
      }
    }
  }
}

}  // namespace
