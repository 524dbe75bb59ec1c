/*
 * Checks a scene's "animation" object once, then builds the scene of a given frame from what was
 * read. ReadAnimation calls Read, which has ReadChannel resolve a channel's path against the
 * document and check its keys; the first problem is thrown as a Fault and becomes a false return
 * with a path and message. SceneAtFrame later copies the stored document, writes each channel's
 * ChannelValue at the channel's JSON pointer and passes the text to ParseScene. It relies on the
 * earlier checks: pointers that resolve, keys that are present and in order, and values shaped
 * like their field.
 */
#include "standin/render/animation.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "standin/render/scene.h"

namespace standin_render {

namespace {

using json = nlohmann::json;

// The render settings and the driver are the same for every frame of a shot;
// only what is in front of the camera, and the camera, move.
constexpr const char* kAnimatable[] = {"camera", "ambient", "lights", "objects", "figures"};

// Carries the first problem from any depth of the reading functions up to ReadAnimation, which
// catches it and hands out both parts, so it does not leave this file.
struct Fault {
  std::string path;
  std::string message;
};

// Does not return, so the code after a failed check can rely on what was checked.
[[noreturn]] void Fail(const std::string& path, const std::string& message) {
  throw Fault{path, message};
}

// The type test has to come first: asking a string or an object for a double makes the JSON
// library throw its own exception, which is not a Fault.
bool IsFiniteNumber(const json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

// One step of a field path: a member name, or an array index when `name` is
// empty.
struct Step {
  std::string name;
  std::size_t index = 0;
};

// "figures[0].nodes[3].position": names joined by dots, each followed by any
// number of [index]. False for anything else.
bool SplitPath(const std::string& path, std::vector<Step>* steps) {
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    // From the second name on a dot must come first, so "camera.position" passes and
    // "camera[0]position" does not.
    if (!steps->empty()) {
      if (path[i] != '.') return false;
      ++i;
    }
    const std::size_t begin = i;
    while (i < n && (std::isalnum(static_cast<unsigned char>(path[i])) || path[i] == '_')) ++i;
    // Refuses an empty name: a leading "[0]", a trailing dot and two dots in a row all end here.
    // The first step is therefore always a name, which ReadChannel needs when it compares
    // steps[0].name.
    if (i == begin) return false;
    steps->push_back({path.substr(begin, i - begin), 0});
    while (i < n && path[i] == '[') {
      const std::size_t digits = ++i;
      std::size_t index = 0;
      while (i < n && std::isdigit(static_cast<unsigned char>(path[i]))) {
        // Nine digits give at most 999999999, so the sum below cannot overflow.
        if (i - digits >= 9) return false;  // no scene has a list that long
        index = index * 10 + static_cast<std::size_t>(path[i] - '0');
        ++i;
      }
      if (i == digits || i >= n || path[i] != ']') return false;
      ++i;
      steps->push_back({"", index});
    }
  }
  return !steps->empty();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Reads one channel: its field in the scene and its keys.
AnimationChannel ReadChannel(const json& document, const std::string& path, const json& keys,
                             const std::string& at) {
  AnimationChannel channel;
  channel.path = path;
  std::vector<Step> steps;
  if (!SplitPath(path, &steps)) {
    Fail(at,
         "is not a field path (member names and [index], e.g. "
         "\"figures[0].nodes[3].position\")");
  }
  bool animatable = false;
  for (const char* root : kAnimatable) animatable = animatable || steps[0].name == root;
  if (!animatable) {
    Fail(at, Quoted(steps[0].name) +
                 " cannot be animated (only fields of camera, ambient, lights, objects and "
                 "figures can)");
  }
  // Walks the document and builds the pointer in the same loop, so a finished pointer is known to
  // lead to a field that exists.
  const json* field = &document;
  std::string walked;
  for (const Step& step : steps) {
    if (!step.name.empty()) {
      walked += (walked.empty() ? "" : ".") + step.name;
      // Both tests must pass before the lookup: the const operator[] does not insert a missing
      // member, and using it on one is undefined.
      if (!field->is_object() || !field->contains(step.name)) {
        Fail(at, "the scene has no field " + Quoted(walked) +
                     " (an animated field is written in the scene with its value at rest)");
      }
      field = &(*field)[step.name];
      // Names hold only letters, digits and underscores after SplitPath, so the characters that a
      // JSON pointer must escape, '~' and '/', cannot occur.
      channel.pointer += "/" + step.name;
    } else {
      walked += "[" + std::to_string(step.index) + "]";
      if (!field->is_array() || step.index >= field->size()) {
        Fail(at, "the scene has no field " + Quoted(walked));
      }
      field = &(*field)[step.index];
      // The index is written from its number, not copied from the path, so "lights[1]" and
      // "lights[01]" both give "/lights/1".
      channel.pointer += "/" + std::to_string(step.index);
    }
  }
  std::size_t size = 1;
  channel.number = IsFiniteNumber(*field);
  // The value at rest decides the shape that the keys must have: a single number, or an array of
  // the same length. An empty array, or one with a non-number in it, is refused.
  if (!channel.number) {
    bool numbers = field->is_array() && !field->empty();
    for (const json& element : *field) numbers = numbers && IsFiniteNumber(element);
    if (!numbers || !field->is_array()) {
      Fail(at, Quoted(path) + " is not a number or an array of numbers");
    }
    size = field->size();
  }
  const std::string shape = channel.number ? "must be a number, as " + Quoted(path) + " is"
                                           : "must be an array of " + std::to_string(size) +
                                                 " numbers, as " + Quoted(path) + " is";

  if (!keys.is_array() || keys.empty()) {
    Fail(at, "must be a non-empty array of keys {\"frame\", \"value\", \"ease\"}");
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string key_at = at + "[" + std::to_string(k) + "]";
    const json& key = keys[k];
    if (!key.is_object()) Fail(key_at, "must be an object {\"frame\", \"value\", \"ease\"}");
    // Other names are refused, so that a misspelt "eas" is reported and not ignored. Names
    // starting with an underscore are let through unread, which leaves room for notes.
    for (const auto& item : key.items()) {
      const std::string& name = item.key();
      if (name != "frame" && name != "value" && name != "ease" &&
          (name.empty() || name[0] != '_')) {
        Fail(key_at + "." + name, "unknown field (a key has: frame, value, ease)");
      }
    }
    AnimationKey out;
    if (!key.contains("frame")) Fail(key_at + ".frame", "is required");
    if (!IsFiniteNumber(key["frame"])) Fail(key_at + ".frame", "must be a number");
    out.frame = key["frame"].get<double>();
    // Equal frames are refused too: keys at 1, 10 and 10 fail at the third. ChannelValue divides
    // by the distance between neighbouring keys, so that distance must not be zero.
    if (k > 0 && !(out.frame > channel.keys.back().frame)) {
      char previous[32];
      std::snprintf(previous, sizeof previous, "%g", channel.keys.back().frame);
      Fail(key_at + ".frame", std::string("must come after the previous key's frame (") + previous +
                                  "): keys are in frame order");
    }
    if (!key.contains("value")) Fail(key_at + ".value", "is required");
    const json& value = key["value"];
    if (channel.number) {
      if (!IsFiniteNumber(value)) Fail(key_at + ".value", shape);
      out.value.push_back(value.get<double>());
    } else {
      // Equal lengths let ChannelValue index both neighbouring keys by the size of the first.
      if (!value.is_array() || value.size() != size) Fail(key_at + ".value", shape);
      for (const json& element : value) {
        if (!IsFiniteNumber(element)) Fail(key_at + ".value", shape);
        out.value.push_back(element.get<double>());
      }
    }
    if (key.contains("ease")) {
      const json& ease = key["ease"];
      // An ease that is not a string ends in the same message as an unknown word.
      const std::string text = ease.is_string() ? ease.get<std::string>() : "";
      if (text == "linear") {
        out.ease = Ease::Linear;
      } else if (text == "in") {
        out.ease = Ease::In;
      } else if (text == "out") {
        out.ease = Ease::Out;
      } else if (text == "in_out") {
        out.ease = Ease::InOut;
      } else {
        Fail(key_at + ".ease", "must be \"linear\", \"in\", \"out\" or \"in_out\"");
      }
    }
    channel.keys.push_back(std::move(out));
  }
  return channel;
}

// Whether one field lies within the other (or is the other).
bool Overlap(const std::string& a, const std::string& b) {
  // A prefix counts only when it ends at a whole step: "/lights/1" overlaps "/lights/1/color" but
  // not "/lights/10", where the next character is '0' and not '/'.
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0 &&
         (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

// Accepts integers from minus to plus 1000000000, which fit an int; 3.0 is refused because the
// JSON holds it as floating point. The message is the caller's, as both ends of a range share one.
int FrameNumber(const json& value, const std::string& path, const std::string& message) {
  if (!value.is_number_integer()) Fail(path, message);
  // Unsigned values are tested in their own type. As a signed number 18446744073709551615 would
  // turn into -1 and pass the range test below.
  if (value.is_number_unsigned()) {
    if (value.get<unsigned long long>() > 1000000000ull) Fail(path, message);
    return static_cast<int>(value.get<unsigned long long>());
  }
  const long long v = value.get<long long>();
  if (v < -1000000000ll || v > 1000000000ll) Fail(path, message);
  return static_cast<int>(v);
}

// The document must have an "animation" member: at() otherwise throws an exception of the JSON
// library, which ReadAnimation does not catch. The result is filled in as the checks go, so after
// a Fault it is incomplete.
void Read(const json& document, Animation* animation) {
  const json& value = document.at("animation");
  const std::string path = "animation";
  if (!value.is_object()) Fail(path, "must be an object (an animation)");
  for (const auto& item : value.items()) {
    const std::string& name = item.key();
    if (name != "frames" && name != "fps" && name != "channels" &&
        (name.empty() || name[0] != '_')) {
      Fail(path + "." + name, "unknown field (an animation has: frames, fps, channels)");
    }
  }
  const std::string range = "must be [first, last], two integer frames with first <= last";
  if (!value.contains("frames")) Fail(path + ".frames", "is required");
  const json& frames = value["frames"];
  if (!frames.is_array() || frames.size() != 2) Fail(path + ".frames", range);
  animation->first_frame = FrameNumber(frames[0], path + ".frames", range);
  animation->last_frame = FrameNumber(frames[1], path + ".frames", range);
  if (animation->first_frame > animation->last_frame) Fail(path + ".frames", range);
  if (value.contains("fps")) {
    const json& fps = value["fps"];
    if (!IsFiniteNumber(fps) || !(fps.get<double>() > 0.0))
      Fail(path + ".fps", "must be a number > 0");
    animation->fps = fps.get<double>();
  }
  // Channels are optional; without them the frames of the range all show the scene at rest.
  if (!value.contains("channels")) return;
  const json& channels = value["channels"];
  if (!channels.is_object()) {
    Fail(path + ".channels", "must be an object of keys by field path");
  }
  for (const auto& item : channels.items()) {
    if (!item.key().empty() && item.key()[0] == '_') continue;
    const std::string at = path + ".channels[" + Quoted(item.key()) + "]";
    AnimationChannel channel = ReadChannel(document, item.key(), item.value(), at);
    // Pointers are compared, not paths, so two spellings of one field are caught as well. With
    // channels for both "camera.position" and "camera.position[0]", the result would depend on
    // which SceneAtFrame wrote last.
    for (const AnimationChannel& other : animation->channels) {
      if (Overlap(other.pointer, channel.pointer)) {
        Fail(at, "overlaps the channel " + Quoted(other.path) + ": a field has one channel");
      }
    }
    animation->channels.push_back(std::move(channel));
  }
}

// Gives "12" for 12.0 and "12.5" for 12.5, where std::to_string would add zeros to six decimals.
std::string FrameText(double frame) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", frame);
  return text;
}

}  // namespace

bool ReadAnimation(const json& document, const std::string& label, Animation* animation,
                   std::string* path, std::string* message) {
  // Reading goes into a local object, so the caller's animation is unchanged on failure.
  Animation read;
  try {
    Read(document, &read);
  } catch (const Fault& fault) {
    if (path != nullptr) *path = fault.path;
    if (message != nullptr) *message = fault.message;
    return false;
  }
  read.present = true;
  read.label = label;
  // The document is copied once here; copies of the Animation then share it through the pointer,
  // and being const it stays the scene at rest.
  read.document = std::make_shared<const json>(document);
  *animation = std::move(read);
  return true;
}

std::vector<double> ChannelValue(const AnimationChannel& channel, double frame) {
  const std::vector<AnimationKey>& keys = channel.keys;
  if (keys.empty()) return {};
  if (frame <= keys.front().frame) return keys.front().value;
  if (frame >= keys.back().frame) return keys.back().value;
  // The two tests above leave a frame strictly before the last key, so the search stops while i +
  // 1 is still a valid index.
  std::size_t i = 0;
  while (frame >= keys[i + 1].frame) ++i;
  const AnimationKey& a = keys[i];
  const AnimationKey& b = keys[i + 1];
  const double t = (frame - a.frame) / (b.frame - a.frame);
  // The earlier key's ease shapes the start of the span and the later key's its end. From value 0
  // at frame 1 to 8 at frame 5, frame 2 has t = 0.25: linear gives 2, a slow start 0.0625 * 8 =
  // 0.5, a slow end 0.4375 * 8 = 3.5, and both together 0.15625 * 8 = 1.25.
  const bool slow_start = a.ease == Ease::Out || a.ease == Ease::InOut;
  const bool slow_end = b.ease == Ease::In || b.ease == Ease::InOut;
  const double s = slow_start && slow_end ? t * t * (3.0 - 2.0 * t)
                   : slow_start           ? t * t
                   : slow_end             ? t * (2.0 - t)
                                          : t;
  std::vector<double> value(a.value.size());
  for (std::size_t c = 0; c < value.size(); ++c)
    value[c] = a.value[c] + (b.value[c] - a.value[c]) * s;
  return value;
}

bool SceneAtFrame(const Scene& scene, double frame, Scene* out, std::string* error) {
  const Animation& animation = scene.animation;
  if (!animation.present || !animation.document) {
    *out = scene;
    return true;
  }
  // A copy for this frame alone, since the fields are overwritten below and the shared document
  // must keep its values at rest.
  json document = *animation.document;
  document.erase("animation");  // read once, shared by every frame
  for (const AnimationChannel& channel : animation.channels) {
    const std::vector<double> value = ChannelValue(channel, frame);
    // This operator[] would create a missing member, but ReadChannel has followed the same
    // pointer. Replacing one field cannot break another's pointer, because channels do not
    // overlap.
    json& field = document[json::json_pointer(channel.pointer)];
    // A number channel has exactly one element per key, so value[0] exists. The field becomes
    // floating point even when the scene wrote an integer: 3 turns into 3.0.
    field = channel.number ? json(value[0]) : json(value);
  }
  Scene parsed;
  if (!ParseScene(document.dump(), animation.label + " (frame " + FrameText(frame) + ")", &parsed,
                  error)) {
    return false;
  }
  // Puts back what was erased from the copy, so the result can itself be given to SceneAtFrame for
  // another frame, again starting from the values at rest.
  parsed.animation = animation;
  *out = std::move(parsed);
  return true;
}

}  // namespace standin_render
