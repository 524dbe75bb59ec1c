// Animated scenes. A scene file's optional "animation" object gives the
// shot's frame range, its fps and channels that key numeric fields by their
// JSON path. A frame's scene is the file with every channel's field set to
// its value at that frame, then read and checked like the file itself: one
// reader for every frame, and the figures' bodies follow their joints.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace standin_render {

struct Scene;

// How a key shapes the motion next to it: "in" slows it into the key, "out"
// starts it slowly out of the key, "in_out" both; linear otherwise.
enum class Ease { Linear, In, Out, InOut };

struct AnimationKey {
  double frame = 0.0;
  std::vector<double> value;  // one element for a number field
  Ease ease = Ease::Linear;
};

struct AnimationChannel {
  std::string path;                // as written, e.g. "figures[0].nodes[3].position"
  std::string pointer;             // the same as a JSON pointer, "/figures/0/nodes/3/position"
  bool number = false;             // the field is a number, not an array of numbers
  std::vector<AnimationKey> keys;  // frames strictly increasing
};

struct Animation {
  bool present = false;
  int first_frame = 1;
  int last_frame = 1;
  double fps = 24.0;
  std::vector<AnimationChannel> channels;
  // The scene file as read, which every frame's scene is made from, and its
  // label for error messages.
  std::shared_ptr<const nlohmann::json> document;
  std::string label;
};

// Reads and checks document["animation"]. A fault gives false with `path`
// (e.g. `animation.channels["camera.position"][1].frame`) and `message`.
bool ReadAnimation(const nlohmann::json& document, const std::string& label, Animation* animation,
                   std::string* path, std::string* message);

// A channel's value at `frame`: between two keys interpolated (shaped by
// their ease), before the first key and after the last held.
std::vector<double> ChannelValue(const AnimationChannel& channel, double frame);

// The scene at `frame` (which may lie outside the shot's range: the keys are
// held). A scene without animation gives itself. On a fault false, with
// `error` as "<label> (frame N): <field>: <what is wrong>".
bool SceneAtFrame(const Scene& scene, double frame, Scene* out, std::string* error);

}  // namespace standin_render
