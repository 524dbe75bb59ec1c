// Animated scene files: the "animation" object's checks, the keys'
// interpolation, and the scene a frame gives.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "standin/render/animation.h"
#include "standin/render/scene.h"

namespace {

using json = nlohmann::json;
using standin_render::Scene;

// A small valid scene that the tests here parse as it is or after changing a part. Its three
// channels differ on purpose: the camera has keys at frames 1 and 9, the Head joint stops at frame
// 5 with an easing key, and the light has one key whose 0.5 differs from its rest intensity of 1,
// so a channel that was ignored would show. Changing a number here changes the expected values
// worked out in the tests below.
json AnimatedScene() {
  return json::parse(R"({
    "resolution": [64, 48],
    "camera": {"position": [0, 1, 5], "look_at": [0, 1, 0]},
    "lights": [{"type": "directional", "direction": [0, -1, -1], "intensity": 1}],
    "objects": [
      {"type": "sphere", "center": [0, 1, 0], "radius": 0.5},
      {"type": "plane", "point": [0, 0, 0], "normal": [0, 1, 0]}
    ],
    "figures": [{"nodes": [
      {"name": "Hips", "position": [0, 1, 0]},
      {"name": "Head", "parent": "Hips", "position": [0, 1.6, 0]}
    ]}],
    "driver": {"params": {"seed": 5}},
    "animation": {
      "frames": [1, 9],
      "fps": 12,
      "channels": {
        "camera.position": [{"frame": 1, "value": [0, 1, 5]}, {"frame": 9, "value": [4, 1, 5]}],
        "figures[0].nodes[1].position": [{"frame": 1, "value": [0, 1.6, 0]},
                                         {"frame": 5, "value": [1, 1.6, 0], "ease": "in_out"}],
        "lights[0].intensity": [{"frame": 3, "value": 0.5}]
      }
    }
  })");
}

// Goes through text, so the scene is parsed as a file's content would be. The name "scene.json" is
// only a label: the expected errors begin with it.
bool Parse(const json& scene, Scene* parsed, std::string* error) {
  return standin_render::ParseScene(scene.dump(), "scene.json", parsed, error);
}

// Each case spoils one thing in a valid animation, so the error can only come from that. The
// messages are compared whole, wording included, so a change to a parser message must be made here
// too.
TEST(Animation, RefusesBadFieldsNamingThePath) {
  const std::string channel = "scene.json: animation.channels[\"camera.position\"]";
  const struct {
    std::function<void(json&)> damage;
    std::string error;
  } cases[] = {
      {[](json& a) { a = json::array(); },
       "scene.json: animation: must be an object (an animation)"},
      {[](json& a) { a["frame"] = 1; },
       "scene.json: animation.frame: unknown field (an animation has: frames, fps, channels)"},
      {[](json& a) { a.erase("frames"); }, "scene.json: animation.frames: is required"},
      {[](json& a) {
         // Both are integers, but 9 > 1 breaks the order of first and last.
         a["frames"] = {9, 1};
       },
       "scene.json: animation.frames: must be [first, last], two integer frames with first <= "
       "last"},
      {[](json& a) {
         // In order this time, but 1.5 is not a whole frame.
         a["frames"] = {1.5, 9};
       },
       "scene.json: animation.frames: must be [first, last], two integer frames with first <= "
       "last"},
      {[](json& a) { a["fps"] = 0; }, "scene.json: animation.fps: must be a number > 0"},
      {[](json& a) { a["channels"] = json::array(); },
       "scene.json: animation.channels: must be an object of keys by field path"},
      // Paths: their syntax, what may move, what the scene holds.
      {[](json& a) { a["channels"]["camera..position"] = a["channels"]["camera.position"]; },
       "scene.json: animation.channels[\"camera..position\"]: is not a field path (member names "
       "and [index], e.g. \"figures[0].nodes[3].position\")"},
      {[](json& a) { a["channels"]["objects[0"] = a["channels"]["camera.position"]; },
       "scene.json: animation.channels[\"objects[0\"]: is not a field path (member names and "
       "[index], e.g. \"figures[0].nodes[3].position\")"},
      {[](json& a) {
         // The scene does have a resolution of two numbers and the key matches that shape, so the
         // refusal comes from the field not being one that may move.
         a["channels"]["resolution"] = json::parse(R"([{"frame": 1, "value": [8, 8]}])");
       },
       "scene.json: animation.channels[\"resolution\"]: \"resolution\" cannot be animated (only "
       "fields of camera, ambient, lights, objects and figures can)"},
      {[](json& a) {
         // The path is well formed and objects[0] exists; only the last member is misspelled, so
         // the error gives the full path.
         a["channels"]["objects[0].radiuss"] = json::parse(R"([{"frame": 1, "value": 1}])");
       },
       "scene.json: animation.channels[\"objects[0].radiuss\"]: the scene has no field "
       "\"objects[0].radiuss\" (an animated field is written in the scene with its value at rest)"},
      {[](json& a) {
         // The scene has objects 0 and 1. The error stops at "objects[2]", the first part of the
         // path that is not found, not at the radius below it.
         a["channels"]["objects[2].radius"] = json::parse(R"([{"frame": 1, "value": 1}])");
       },
       "scene.json: animation.channels[\"objects[2].radius\"]: the scene has no field "
       "\"objects[2]\""},
      {[](json& a) {
         // The field exists but holds the string "sphere", which has nothing to interpolate.
         a["channels"]["objects[0].type"] = json::parse(R"([{"frame": 1, "value": 1}])");
       },
       "scene.json: animation.channels[\"objects[0].type\"]: \"objects[0].type\" is not a number "
       "or "
       "an array of numbers"},
      {[](json& a) {
         // The channel for the whole camera.position is still there, so x would be set by two
         // channels.
         a["channels"]["camera.position[0]"] = json::parse(R"([{"frame": 1, "value": 1}])");
       },
       "scene.json: animation.channels[\"camera.position[0]\"]: overlaps the channel "
       "\"camera.position\": a field has one channel"},
      // Keys: their order, the shape of their values, their ease.
      {[](json& a) { a["channels"]["camera.position"] = json::array(); },
       channel + ": must be a non-empty array of keys {\"frame\", \"value\", \"ease\"}"},
      {[](json& a) { a["channels"]["camera.position"][1]["frame"] = 1; },
       channel +
           "[1].frame: must come after the previous key's frame (1): keys are in frame order"},
      {[](json& a) { a["channels"]["camera.position"][1].erase("frame"); },
       channel + "[1].frame: is required"},
      {[](json& a) {
         // The value at rest sets the shape: camera.position has three numbers in the scene, so a
         // key with two is refused.
         a["channels"]["camera.position"][0]["value"] = {1, 2};
       },
       channel + "[0].value: must be an array of 3 numbers, as \"camera.position\" is"},
      {[](json& a) { a["channels"]["lights[0].intensity"][0]["value"] = {1}; },
       "scene.json: animation.channels[\"lights[0].intensity\"][0].value: must be a number, as "
       "\"lights[0].intensity\" is"},
      {[](json& a) { a["channels"]["camera.position"][0]["ease"] = "smooth"; },
       channel + "[0].ease: must be \"linear\", \"in\", \"out\" or \"in_out\""},
      {[](json& a) { a["channels"]["camera.position"][0]["time"] = 1; },
       channel + "[0].time: unknown field (a key has: frame, value, ease)"},
  };
  for (const auto& c : cases) {
    // A fresh scene for each case, so that no damage carries over to the next.
    json scene = AnimatedScene();
    c.damage(scene["animation"]);
    Scene parsed;
    std::string error;
    EXPECT_FALSE(Parse(scene, &parsed, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(Animation, KeysInterpolateWithTheirEaseAndHoldOutsideTheirRange) {
  // One number going from 0 at frame 10 to 8 at frame 20, so frame 12.5 is t = 0.25 and frame 15
  // is t = 0.5.
  auto channel = [](standin_render::Ease first, standin_render::Ease second) {
    standin_render::AnimationChannel c;
    c.number = true;
    c.keys = {{10.0, {0.0}, first}, {20.0, {8.0}, second}};
    return c;
  };
  using standin_render::Ease;
  // Hand-worked: a quarter of the way from 0 to 8 is 2 linearly; slow out of
  // the first key t^2 (0.5), slow into the second t(2 - t) (3.5), both
  // 3t^2 - 2t^3 (1.25).
  const struct {
    // The eases of the keys at frames 10 and 20. Between two keys only the first's "out" side and
    // the second's "in" side count, so In followed by Out stays linear and gives 2 at frame 12.5.
    Ease first, second;
    double frame, value;
  } cases[] = {
      {Ease::Linear, Ease::Linear, 12.5, 2.0}, {Ease::Out, Ease::Linear, 12.5, 0.5},
      {Ease::Linear, Ease::In, 12.5, 3.5},     {Ease::InOut, Ease::InOut, 12.5, 1.25},
      {Ease::In, Ease::Out, 12.5, 2.0},        {Ease::InOut, Ease::InOut, 15.0, 4.0},
      {Ease::Linear, Ease::Linear, 3.0, 0.0},  {Ease::Linear, Ease::Linear, 20.0, 8.0},
      {Ease::Linear, Ease::Linear, 99.0, 8.0},
  };
  for (const auto& c : cases) {
    const std::vector<double> value =
        standin_render::ChannelValue(channel(c.first, c.second), c.frame);
    // Stops the test here if the size is wrong, since the next line reads value[0].
    ASSERT_EQ(value.size(), 1u);
    EXPECT_DOUBLE_EQ(value[0], c.value) << "frame " << c.frame;
  }
}

TEST(Animation, AFrameIsTheSceneWithItsFieldsAtTheirValues) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(Parse(AnimatedScene(), &scene, &error)) << error;
  ASSERT_TRUE(scene.animation.present);
  EXPECT_EQ(scene.animation.first_frame, 1);
  EXPECT_EQ(scene.animation.last_frame, 9);
  EXPECT_EQ(scene.animation.fps, 12.0);

  // The same object is filled again for frame 30 below, so that call must replace what frame 3
  // left in it.
  Scene frame;
  ASSERT_TRUE(standin_render::SceneAtFrame(scene, 3, &frame, &error)) << error;
  EXPECT_DOUBLE_EQ(frame.camera.position.x, 1.0);  // a quarter of the way, linearly
  // The Head joint, halfway to a key that eases in: 0.75 of the way.
  EXPECT_DOUBLE_EQ(frame.scene_nodes[1].world_translation[0], 0.75);
  // The figure's bone follows its joint.
  const standin_render::Primitive& bone = frame.world.primitives.back();
  // The figure's primitives come after those of the scene's objects, so the last one is the bone
  // from Hips to Head, and its b end lies at the Head.
  ASSERT_EQ(bone.shape, standin_render::Shape::Capsule);
  EXPECT_DOUBLE_EQ(bone.b.x, 0.75);
  EXPECT_DOUBLE_EQ(frame.world.lights[0].color.x, 0.5);  // a single key holds everywhere
  EXPECT_TRUE(frame.animation.present) << "a frame still knows its shot";

  // The rest values stay the file's; a frame outside the range holds the keys.
  EXPECT_DOUBLE_EQ(scene.camera.position.x, 0.0);
  ASSERT_TRUE(standin_render::SceneAtFrame(scene, 30, &frame, &error)) << error;
  // Frame 30 is past each channel's last key: the camera stays at its frame 9 value, the Head at
  // its frame 5 value.
  EXPECT_DOUBLE_EQ(frame.camera.position.x, 4.0);
  EXPECT_DOUBLE_EQ(frame.scene_nodes[1].world_translation[0], 1.0);
}

TEST(Animation, AFrameWhoseValuesAreBadIsRefusedWithTheFrameAndTheField) {
  // Both keys are good normals; halfway between them is the zero vector.
  json scene = AnimatedScene();
  // Halfway, at frame 2, x is (1 + -1) / 2 = 0, and y and z are 0 in both keys.
  scene["animation"]["channels"]["objects[1].normal"] =
      json::parse(R"([{"frame": 1, "value": [1, 0, 0]}, {"frame": 3, "value": [-1, 0, 0]}])");
  Scene parsed, frame;
  std::string error;
  // Parsing accepts the scene, as each key is good alone; the bad value appears only once a frame
  // is worked out.
  ASSERT_TRUE(Parse(scene, &parsed, &error)) << error;
  // Frame 1 falls on a key and succeeds, which shows that the channel itself is usable and only
  // the frame between fails.
  ASSERT_TRUE(standin_render::SceneAtFrame(parsed, 1, &frame, &error)) << error;
  EXPECT_FALSE(standin_render::SceneAtFrame(parsed, 2, &frame, &error));
  EXPECT_EQ(error, "scene.json (frame 2): objects[1].normal: must not be the zero vector");
}

}  // namespace
