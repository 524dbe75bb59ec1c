// The keypoints handed to receive_scene_data, from the stand-in scene through
// the host's joint scene: which joint each keypoint takes (the neck's
// stand-ins, the hands), where it lands, and when it counts as visible.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/joint_scene.h"
#include "control/scene_export.h"
#include "standin/standin.h"
#include "support/plugin_fixture.h"

namespace {

using controlnet::DepthImage;
using controlnet::KeypointSlot;
using controlnet::SkeletonKeypoints;
using standin::SceneNode;
using testsupport::Joint;

constexpr int kSize = 32;
constexpr float kInf = std::numeric_limits<float>::infinity();

// World (x, y, z) lands on pixel (x, y) whatever z, and lies z in front of
// the camera: the tests place joints by pixel and distance independently.
AtMatrix FlatScreen() {
  AtMatrix m = testsupport::PixelCamera(kSize, kSize);
  m[2][3] = 0.0f;
  return m;
}
const AtMatrix kWorldToCamera = testsupport::Diagonal(1.0f, 1.0f, -1.0f);

std::vector<SkeletonKeypoints> Export(const std::vector<SceneNode>& nodes,
                                      const DepthImage& depth = {},
                                      const AtMatrix& screen = FlatScreen()) {
  std::string error;
  EXPECT_TRUE(standin::SetSceneNodes(nodes, &error)) << error;
  const auto scene = controlnet::MakeHostJointScene();
  return controlnet::ExportSkeletons(*scene, kWorldToCamera, screen, kSize, kSize, depth);
}

struct Expected {
  float x, y, distance;
};

void ExpectAt(const KeypointSlot& k, const std::optional<Expected>& want, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(k.has_value(), want.has_value());
  if (!want) return;
  EXPECT_FLOAT_EQ(k->x, want->x);
  EXPECT_FLOAT_EQ(k->y, want->y);
  EXPECT_FLOAT_EQ(k->distance, want->distance);
}

class SceneExport : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ControlNetType(); }
  void TearDown() override { standin::ClearScene(); }
};

// Keypoint 1: the OpenPose image's "spine3" first, then a joint ending "neck",
// then the shoulders' midpoint (in the world, so its distance too).
TEST_F(SceneExport, NeckTakesSpine3ThenNeckThenTheShouldersMidpoint) {
  struct Row {
    const char* what;
    std::vector<SceneNode> joints;  // below the root "Hips"
    std::optional<Expected> neck;
  };
  const std::vector<Row> rows = {
      {"spine3 before neck",
       {Joint("Spine3", 0, 10, 20, 4), Joint("Neck", 1, 10, 15, 4)},
       Expected{10, 20, 4}},
      {"HumanIK: Spine2, then Neck",
       {Joint("Spine2", 0, 10, 20, 4), Joint("rig:Neck", 1, 10, 15, 5)},
       Expected{10, 15, 5}},
      {"shoulders only",
       {Joint("RightArm", 0, 4, 20, 2), Joint("LeftArm", 0, 16, 24, 6)},
       Expected{10, 22, 4}},
      {"one shoulder", {Joint("RightArm", 0, 4, 20, 2)}, std::nullopt},
      {"a neck that is not the name's end", {Joint("NeckTwist", 0, 10, 15, 4)}, std::nullopt},
  };
  for (const Row& row : rows) {
    std::vector<SceneNode> nodes = {Joint("Hips", -1, 10, 26, 4)};
    nodes.insert(nodes.end(), row.joints.begin(), row.joints.end());
    const std::vector<SkeletonKeypoints> skeletons = Export(nodes);
    ASSERT_EQ(skeletons.size(), 1u) << row.what;
    EXPECT_EQ(skeletons[0].name, "Hips");
    ExpectAt(skeletons[0].body[1], row.neck, row.what);
  }
}

// Wrist from the body's hand joint, then four per finger from base to tip;
// missing finger joints are None, a hand without any is None as a whole.
TEST_F(SceneExport, HandsInOpenPoseOrder) {
  const char* fingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
  std::vector<SceneNode> nodes = {Joint("Hips", -1, 16, 28, 3), Joint("rig:LeftHand", 0, 20, 10, 3),
                                  Joint("RightHand", 0, 6, 10, 3)};
  for (int f = 0; f < 5; ++f) {
    for (int k = 1; k <= 4; ++k) {
      if (f == 2 && k == 3) continue;  // no LeftHandMiddle3
      nodes.push_back(Joint("rig:LeftHand" + std::string(fingers[f]) + std::to_string(k), 1, 20 + f,
                            8 - k, 3 + 0.25 * k));
    }
  }
  nodes.push_back(Joint("LeftHandIndex1Ctrl", 1, 1, 1, 1));  // not a finger joint's name

  const std::vector<SkeletonKeypoints> skeletons = Export(nodes);
  ASSERT_EQ(skeletons.size(), 1u);
  const SkeletonKeypoints& s = skeletons[0];
  ExpectAt(s.body[7], Expected{20, 10, 3}, "left wrist");
  ASSERT_TRUE(s.left_hand.has_value());
  EXPECT_FALSE(s.right_hand.has_value());
  ExpectAt((*s.left_hand)[0], Expected{20, 10, 3}, "hand wrist");
  for (int f = 0; f < 5; ++f) {
    for (int k = 1; k <= 4; ++k) {
      const std::string what = std::string(fingers[f]) + std::to_string(k);
      std::optional<Expected> want = Expected{20.0f + f, 8.0f - k, 3.0f + 0.25f * k};
      if (f == 2 && k == 3) want.reset();
      ExpectAt((*s.left_hand)[static_cast<std::size_t>(1 + 4 * f + (k - 1))], want, what.c_str());
    }
  }
}

// One skeleton per root, in breadth-first order, named by the root joint;
// a keypoint on or behind the camera plane is None.
TEST_F(SceneExport, OneSkeletonPerRootAndNoneBehindTheCamera) {
  AtMatrix depth_as_w = FlatScreen();  // W = z: z <= 0 is on or behind the camera plane
  depth_as_w[2][3] = 1.0f;
  depth_as_w[3][3] = 0.0f;
  const std::vector<SkeletonKeypoints> skeletons =
      Export({Joint("a:Hips", -1, 8, 8, 2), Joint("a:Head", 0, 8, 4, 1),
              Joint("b:Hips", -1, 8, 8, 2), Joint("b:Head", 2, 8, 4, -1)},
             {}, depth_as_w);
  ASSERT_EQ(skeletons.size(), 2u);
  EXPECT_EQ(skeletons[0].name, "a:Hips");
  EXPECT_EQ(skeletons[1].name, "b:Hips");
  ExpectAt(skeletons[0].body[0], Expected{8, 4, 1}, "in front");
  ExpectAt(skeletons[1].body[0], std::nullopt, "behind");
  for (std::size_t k = 1; k < controlnet::kBodyKeypointCount; ++k) {
    EXPECT_FALSE(skeletons[0].body[k].has_value()) << k;
  }
}

// Visible: inside the frame, and some pixel of the 3 x 3 around the joint's
// shows a surface no nearer than its distance minus a tenth of the figure's
// size (here 100: a foot far below the frame; so 10 units), or one of the
// figure's own body (within 12 units of its joints here).
TEST_F(SceneExport, VisibleUnlessASurfaceLiesClearlyInFront) {
  struct Row {
    const char* what;
    float head_x;
    float surface;                          // the depth everywhere
    std::vector<std::pair<int, int>> gaps;  // pixels showing no surface
    bool with_depth;
    bool visible;
  };
  const std::vector<Row> rows = {
      {"nothing rendered", 8.5f, kInf, {}, true, true},
      {"a surface behind", 8.5f, 60, {}, true, true},
      {"its own body in front, within the tolerance", 8.5f, 40.5f, {}, true, true},
      {"an occluder in front", 8.5f, 30, {}, true, false},
      {"an occluder with a gap beside the joint", 8.5f, 30, {{9, 9}}, true, true},
      {"an occluder with a gap two pixels away", 8.5f, 30, {{10, 8}}, true, false},
      {"no depth frame", 8.5f, 0, {}, false, true},
      {"left of the frame", -0.5f, kInf, {}, true, false},
      {"on the frame's right edge", 32.0f, kInf, {}, true, false},
  };
  for (const Row& row : rows) {
    std::vector<float> depth(kSize * kSize, row.surface);
    for (const auto& g : row.gaps)
      depth[static_cast<std::size_t>(g.second * kSize + g.first)] = kInf;
    const DepthImage image{row.with_depth ? depth.data() : nullptr, kSize, kSize};
    const std::vector<SkeletonKeypoints> skeletons =
        Export({Joint("Hips", -1, 8.5, 20, 50), Joint("Head", 0, row.head_x, 8.5, 50),
                Joint("LeftFoot", 0, 8.5, 108.5, 50)},
               image);
    ASSERT_EQ(skeletons.size(), 1u);
    ASSERT_TRUE(skeletons[0].body[0].has_value()) << row.what;
    EXPECT_EQ(skeletons[0].body[0]->visible, row.visible) << row.what;
  }
}

// A figure facing a perspective camera, its left hand behind its back: the
// hand is hidden only by a surface that is not the figure's own (its torso
// between shoulders and hips, its other hand held in front), however deep
// that surface lies in front of it. Figure size 2.3: body radius 0.276.
TEST_F(SceneExport, OnlyWhatIsNotTheFigureHidesItsJoints) {
  AtMatrix screen = standin::IdentityMatrix();  // camera at the origin, looking down -z
  screen[0][0] = 2.0f;
  screen[1][1] = 2.0f;
  screen[2][3] = -1.0f;  // W = -z, the view depth
  screen[3][3] = 0.0f;
  const AtMatrix identity = standin::IdentityMatrix();
  const std::vector<SceneNode> nodes = {Joint("Hips", -1, 0, 0, -10),
                                        Joint("Spine3", 0, 0, 1, -10),
                                        Joint("Head", 1, 0, 1.3, -10),
                                        Joint("RightArm", 1, -0.3, 0.9, -10),
                                        Joint("RightForeArm", 3, -0.2, 0.6, -9.6),
                                        Joint("RightHand", 4, 0, 0.5, -9.5),
                                        Joint("LeftArm", 1, 0.3, 0.9, -10),
                                        Joint("LeftForeArm", 6, 0.35, 0.5, -10.2),
                                        Joint("LeftHand", 7, 0.05, 0.5, -10.4),
                                        Joint("RightUpLeg", 0, -0.15, 0, -10),
                                        Joint("LeftUpLeg", 0, 0.15, 0, -10),
                                        Joint("LeftFoot", 10, 0.15, -1, -10)};
  struct Row {
    const char* what;
    float surface;  // the depth everywhere
    bool visible;
  };
  const std::vector<Row> rows = {
      {"its own torso in front", 9.9f, true},
      {"its own right hand in front", 9.45f, true},
      {"a wall a unit in front of the figure", 9.0f, false},
      {"an occluder near the camera", 3.0f, false},
  };
  for (const Row& row : rows) {
    std::vector<float> depth(kSize * kSize, row.surface);
    std::string error;
    ASSERT_TRUE(standin::SetSceneNodes(nodes, &error)) << error;
    const auto scene = controlnet::MakeHostJointScene();
    const std::vector<SkeletonKeypoints> skeletons = controlnet::ExportSkeletons(
        *scene, identity, screen, kSize, kSize, DepthImage{depth.data(), kSize, kSize});
    ASSERT_EQ(skeletons.size(), 1u);
    const KeypointSlot& hand = skeletons[0].body[7];
    ASSERT_TRUE(hand.has_value()) << row.what;
    EXPECT_FLOAT_EQ(hand->distance, 10.4f);
    EXPECT_EQ(hand->visible, row.visible) << row.what;
  }
}

}  // namespace
