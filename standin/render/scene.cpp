/*
 * Turns the JSON text of a scene into a Scene and stops at the first fault, naming the field by
 * its path. LoadSceneFile reads the text for ParseScene, which parses it with DocumentCheck
 * watching, wraps the root object in Fields and lets the Read functions fill a local Scene in
 * turn. A fault found on the way is thrown as a SceneError and becomes a false return with an
 * error text in ParseScene. Resolution must be read before region, whose bounds are tested against
 * it. Driver parameters are only stored as text with their JSON kind; SetDriverParam applies them
 * later, once there is a node to check them against.
 */
#include "standin/render/scene.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

namespace standin_render {

namespace {

using json = nlohmann::json;

// Applies to width and height alike. ReadRegion also uses it to bring its bounds into the range of
// int before they are compared with the frame.
constexpr int kMaxResolution = 16384;
constexpr int kMaxAaSamples = 16;

// Carries a fault from Fail to ParseScene, which puts the label in front. An empty path means the
// document as a whole. It does not derive from std::exception, so it needs its own catch beside
// the one for json::exception.
struct SceneError {
  std::string path;
  std::string message;
};

// Throws and never returns, so the code after a failed check may rely on what was checked, and
// Param needs no return value at its end.
[[noreturn]] void Fail(const std::string& path, const std::string& message) {
  throw SceneError{path, message};
}

// The root has an empty path, so its fields are named "camera" and not ".camera"; one level down
// the result is "camera.fov".
std::string Member(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Indices count from zero, as in "lights[0]" for the first light.
std::string Element(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// An object whose fields are all known: any other field is refused, so a
// misspelt name does not pass unnoticed. Fields starting with "_" are
// comments.
class Fields {
 public:
  // Holds a reference to the JSON value, which must outlive this object. The names are checked
  // here, so a misspelt field is reported as unknown before Need can report the right one as
  // missing.
  Fields(const json& value, std::string path, const std::string& what,
         std::initializer_list<const char*> allowed)
      : value_(value), path_(std::move(path)) {
    if (!value.is_object()) Fail(path_, "must be an object (" + what + ")");
    std::string list;
    for (const char* name : allowed) list += (list.empty() ? "" : ", ") + std::string(name);
    for (const auto& item : value.items()) {
      const std::string& key = item.key();
      if (!key.empty() && key[0] == '_') continue;
      bool known = false;
      for (const char* name : allowed) known = known || key == name;
      if (!known) Fail(Member(path_, key), "unknown field (" + what + " has: " + list + ")");
    }
  }

  // Null means the field is absent. A field given as JSON null is present and comes back as a
  // pointer to that null, so "fov": null is refused as no number and does not select the default.
  const json* Get(const char* key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  const json& Need(const char* key) const {
    const json* value = Get(key);
    if (value == nullptr) Fail(Member(path_, key), "is required");
    return *value;
  }
  std::string Path(const char* key) const { return Member(path_, key); }

 private:
  const json& value_;
  std::string path_;
};

// The type is tested first because get<double>() throws on a value that is not a number.
double Number(const json& value, const std::string& path) {
  if (!value.is_number() || !std::isfinite(value.get<double>())) Fail(path, "must be a number");
  return value.get<double>();
}

// A finite number above zero, or from zero on when `zero_allowed`.
double NumberFromZero(const json& value, const std::string& path, bool zero_allowed) {
  // The -1.0 only stands in for a value that is no number, since reading it would throw; the type
  // is tested again below, so the message is the same for both faults.
  const double v = value.is_number() ? value.get<double>() : -1.0;
  if (!value.is_number() || !std::isfinite(v) || (zero_allowed ? v < 0.0 : v <= 0.0)) {
    Fail(path, zero_allowed ? "must be a number >= 0" : "must be a number > 0");
  }
  return v;
}

double PositiveNumber(const json& value, const std::string& path) {
  return NumberFromZero(value, path, false);
}

double NonNegativeNumber(const json& value, const std::string& path) {
  return NumberFromZero(value, path, true);
}

// Both bounds are inclusive, and hi must not be negative, because it is compared as unsigned. A
// number written with a fraction, such as 1920.0, is stored as floating point and refused.
int Integer(const json& value, const std::string& path, int lo, int hi) {
  const std::string range =
      "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
  if (!value.is_number_integer()) Fail(path, range);
  // Non-negative numbers are stored unsigned: compared as such, a huge value
  // cannot wrap into the range.
  if (value.is_number_unsigned()) {
    const unsigned long long u = value.get<unsigned long long>();
    // The first test has to come first: once u is at most hi, the cast to long long cannot change
    // its value. With hi 16384, 4294967297 is refused here, while narrowed to a 32-bit int it
    // would have passed as 1.
    if (u > static_cast<unsigned long long>(hi) || static_cast<long long>(u) < lo)
      Fail(path, range);
    return static_cast<int>(u);
  }
  // In a parsed document just the negative numbers get here, the others being stored unsigned.
  const long long v = value.get<long long>();
  if (v < lo || v > hi) Fail(path, range);
  return static_cast<int>(v);
}

bool Boolean(const json& value, const std::string& path) {
  if (!value.is_boolean()) Fail(path, "must be true or false");
  return value.get<bool>();
}

std::string NonEmptyText(const json& value, const std::string& path) {
  if (!value.is_string() || value.get<std::string>().empty()) {
    Fail(path, "must be a non-empty string");
  }
  return value.get<std::string>();
}

// Answers without failing, so that the readers of "ambient" and of driver parameters can choose
// between a single value and a triple.
bool IsVector(const json& value) {
  if (!value.is_array() || value.size() != 3) return false;
  for (const json& c : value) {
    if (!c.is_number() || !std::isfinite(c.get<double>())) return false;
  }
  return true;
}

Vec3 Vector(const json& value, const std::string& path) {
  if (!IsVector(value)) Fail(path, "must be an array of 3 numbers");
  return {value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

// Used where the vector gives a direction, which a zero vector lacks. Only a length of exactly
// zero is refused; the vector is returned as given, not normalised.
Vec3 NonZeroVector(const json& value, const std::string& path) {
  const Vec3 v = Vector(value, path);
  if (Length(v) == 0.0) Fail(path, "must not be the zero vector");
  return v;
}

// There is no upper limit: [1.5, 0, 0] is accepted.
Vec3 Color(const json& value, const std::string& path) {
  if (!IsVector(value) || value[0].get<double>() < 0.0 || value[1].get<double>() < 0.0 ||
      value[2].get<double>() < 0.0) {
    Fail(path, "must be an array of 3 numbers >= 0 (red, green, blue)");
  }
  return {value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

// The fallback is for an absent field only; a colour that is present but malformed is an error.
Vec3 ColorOr(const Fields& fields, const char* key, Vec3 fallback) {
  const json* value = fields.Get(key);
  return value == nullptr ? fallback : Color(*value, fields.Path(key));
}

// Returns the reference it was given, so the result lives as long as the caller's value.
const json& Array(const json& value, const std::string& path, const std::string& what) {
  if (!value.is_array()) Fail(path, "must be an array of " + what);
  return value;
}

// The "type" of a list element, which must be an object (`what`) holding one;
// "" when the type is not a string, for the caller to refuse with its choices.
std::string ElementType(const json& item, const std::string& at, const std::string& what) {
  if (!item.is_object()) Fail(at, "must be an object (" + what + ")");
  // This test must come before item["type"]: on a const object the library's operator[] does not
  // insert a missing key, and its behaviour is then undefined.
  if (!item.contains("type")) Fail(Member(at, "type"), "is required");
  return item["type"].is_string() ? item["type"].get<std::string>() : "";
}

void ReadResolution(const Fields& root, Scene* scene) {
  const json& value = root.Need("resolution");
  const std::string path = root.Path("resolution");
  const std::string message =
      "must be [width, height], two integers from 1 to " + std::to_string(kMaxResolution);
  if (!value.is_array() || value.size() != 2) Fail(path, message);
  // Integer's own message speaks of a single integer. It is replaced here so that the error
  // describes the pair, whichever of the two numbers was wrong.
  try {
    scene->width = Integer(value[0], path, 1, kMaxResolution);
    scene->height = Integer(value[1], path, 1, kMaxResolution);
  } catch (const SceneError&) {
    Fail(path, message);
  }
}

void ReadRegion(const Fields& root, Scene* scene) {
  // Without a region the whole frame is used. Bounds are inclusive, so a width of 640 gives 0 to
  // 639.
  scene->min_x = 0;
  scene->min_y = 0;
  scene->max_x = scene->width - 1;
  scene->max_y = scene->height - 1;
  const json* value = root.Get("region");
  if (value == nullptr) return;
  const std::string path = root.Path("region");
  const std::string shape = "must be [min_x, min_y, max_x, max_y], four integers";
  if (!value->is_array() || value->size() != 4) Fail(path, shape);
  int v[4];
  for (int i = 0; i < 4; ++i) {
    if (!(*value)[i].is_number_integer()) Fail(path, shape);
    // A value beyond long long turns negative in this conversion and is then clamped to -1. That
    // still fails below: as a minimum it is under 0, as a maximum it is under its minimum.
    // 4294967296 becomes 16385, which no frame reaches.
    const long long n = (*value)[i].get<long long>();
    // Clamped just outside the frame, so a huge value fails the check below.
    v[i] = n < -1 ? -1 : n > kMaxResolution ? kMaxResolution + 1 : static_cast<int>(n);
  }
  // Four tests against the frame are enough: with min <= max, a maximum inside the frame keeps its
  // minimum below the far edge, and a minimum from 0 on keeps its maximum from being negative. A
  // region of one pixel has min equal to max.
  if (v[0] < 0 || v[1] < 0 || v[2] >= scene->width || v[3] >= scene->height || v[0] > v[2] ||
      v[1] > v[3]) {
    Fail(path, "must lie inside the " + std::to_string(scene->width) + " x " +
                   std::to_string(scene->height) +
                   " frame with min <= max (both bounds inclusive)");
  }
  // Set for any region that was given, even one that covers the full frame.
  scene->has_region = true;
  scene->min_x = v[0];
  scene->min_y = v[1];
  scene->max_x = v[2];
  scene->max_y = v[3];
}

void ReadCamera(const Fields& root, Scene* scene) {
  const Fields camera(root.Need("camera"), root.Path("camera"), "a camera",
                      {"name", "position", "look_at", "up", "fov"});
  if (const json* name = camera.Get("name"))
    scene->camera_name = NonEmptyText(*name, camera.Path("name"));
  CameraSettings& settings = scene->camera;
  settings.position = Vector(camera.Need("position"), camera.Path("position"));
  settings.look_at = Vector(camera.Need("look_at"), camera.Path("look_at"));
  if (const json* up = camera.Get("up")) settings.up = NonZeroVector(*up, camera.Path("up"));
  if (const json* fov = camera.Get("fov")) {
    settings.fov_degrees = Number(*fov, camera.Path("fov"));
    if (!(settings.fov_degrees > 0.0 && settings.fov_degrees < 180.0)) {
      Fail(camera.Path("fov"), "must be a vertical angle in degrees between 0 and 180 (exclusive)");
    }
  }
  // A zero view has no direction to normalise, so this test has to precede the one on "up".
  const Vec3 view = settings.look_at - settings.position;
  if (Length(view) == 0.0) Fail(camera.Path("look_at"), "must differ from camera.position");
  // The cross product of two unit vectors has the sine of their angle as its length, so this
  // refuses an "up" within about 0.00006 degrees of the view line, pointing either way along it.
  // The default "up" is tested too: a camera looking straight along it must give its own.
  if (Length(Cross(Normalize(view), Normalize(settings.up))) < 1e-6) {
    Fail(camera.Path("up"), "must not be parallel to the view direction");
  }
}

void ReadLights(const Fields& root, Scene* scene) {
  const json* value = root.Get("lights");
  if (value == nullptr) return;
  const std::string path = root.Path("lights");
  Array(*value, path, "lights");
  for (std::size_t i = 0; i < value->size(); ++i) {
    const std::string at = Element(path, i);
    const json& item = (*value)[i];
    const std::string kind = ElementType(item, at, "a light");
    const bool directional = kind == "directional";
    // A type that is not a string arrives as "" and is refused here with the list of choices.
    if (!directional && kind != "point") {
      Fail(Member(at, "type"), "must be \"directional\" or \"point\"");
    }
    // The allowed fields depend on the type, so a "position" on a directional light is refused as
    // an unknown field.
    const Fields f(item, at, directional ? "a directional light" : "a point light",
                   {"type", directional ? "direction" : "position", "color", "intensity"});
    Light light;
    if (directional) {
      light.kind = Light::Kind::Directional;
      // The vector field holds a unit direction for this kind and a position for a point light;
      // the light's kind tells which.
      light.vector = Normalize(NonZeroVector(f.Need("direction"), f.Path("direction")));
    } else {
      light.kind = Light::Kind::Point;
      light.vector = Vector(f.Need("position"), f.Path("position"));
    }
    light.color = ColorOr(f, "color", {1.0, 1.0, 1.0});
    // Intensity is not kept but multiplied into the colour: [1, 0.5, 0] with intensity 2 is stored
    // as [2, 1, 0]. Leaving it out is the same as 1, and 0 still adds a light, a black one.
    if (const json* k = f.Get("intensity"))
      light.color = light.color * NonNegativeNumber(*k, f.Path("intensity"));
    scene->world.lights.push_back(light);
  }
}

void ReadObjects(const Fields& root, Scene* scene) {
  const json* value = root.Get("objects");
  if (value == nullptr) return;
  const std::string path = root.Path("objects");
  Array(*value, path, "objects");
  // The colour of any object that names none.
  const Vec3 grey{0.8, 0.8, 0.8};
  for (std::size_t i = 0; i < value->size(); ++i) {
    const std::string at = Element(path, i);
    const json& item = (*value)[i];
    const std::string kind = ElementType(item, at, "a sphere, box, plane or capsule");
    if (kind == "sphere") {
      const Fields f(item, at, "a sphere", {"type", "center", "radius", "color"});
      scene->world.primitives.push_back(MakeSphere(
          Vector(f.Need("center"), f.Path("center")),
          PositiveNumber(f.Need("radius"), f.Path("radius")), ColorOr(f, "color", grey)));
    } else if (kind == "box") {
      const Fields f(item, at, "a box", {"type", "center", "size", "rotate_y", "color"});
      const Vec3 size = Vector(f.Need("size"), f.Path("size"));
      if (!(size.x > 0.0 && size.y > 0.0 && size.z > 0.0)) {
        Fail(f.Path("size"), "must have three numbers > 0");
      }
      double rotate = 0.0;
      if (const json* r = f.Get("rotate_y")) rotate = Number(*r, f.Path("rotate_y"));
      scene->world.primitives.push_back(MakeBox(Vector(f.Need("center"), f.Path("center")), size,
                                                rotate, ColorOr(f, "color", grey)));
    } else if (kind == "plane") {
      const Fields f(item, at, "a plane",
                     {"type", "point", "normal", "color", "checker", "color2"});
      Primitive plane =
          MakePlane(Vector(f.Need("point"), f.Path("point")),
                    NonZeroVector(f.Need("normal"), f.Path("normal")), ColorOr(f, "color", grey));
      if (const json* c = f.Get("checker")) plane.checker = PositiveNumber(*c, f.Path("checker"));
      // Read after the first colour, since it defaults to half of it: for the default grey, 0.4 in
      // each channel.
      plane.color2 = ColorOr(f, "color2", plane.color * 0.5);
      scene->world.primitives.push_back(plane);
    } else if (kind == "capsule") {
      const Fields f(item, at, "a capsule", {"type", "from", "to", "radius", "color"});
      scene->world.primitives.push_back(MakeCapsule(
          Vector(f.Need("from"), f.Path("from")), Vector(f.Need("to"), f.Path("to")),
          PositiveNumber(f.Need("radius"), f.Path("radius")), ColorOr(f, "color", grey)));
    } else {
      Fail(Member(at, "type"), "must be one of \"sphere\", \"box\", \"plane\", \"capsule\"");
    }
  }
}

// Figures: a joint hierarchy for the skeleton image and, drawn from it, a body
// of capsules (one per joint-to-parent-joint bone) and spheres.
void ReadFigures(const Fields& root, Scene* scene) {
  const json* value = root.Get("figures");
  if (value == nullptr) return;
  const std::string path = root.Path("figures");
  Array(*value, path, "figures");
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Fields figure((*value)[i], Element(path, i), "a figure",
                        {"color", "bone_radius", "nodes"});
    const Vec3 color = ColorOr(figure, "color", {0.85, 0.65, 0.5});
    double default_bone = 0.05;
    if (const json* r = figure.Get("bone_radius")) {
      default_bone = NonNegativeNumber(*r, figure.Path("bone_radius"));
    }
    const json& nodes = Array(figure.Need("nodes"), figure.Path("nodes"), "scene nodes");
    // Maps a name to its index in scene->scene_nodes, which runs on through all figures: after a
    // first figure of 20 nodes, the second one's first node has index 20. The map starts empty for
    // each figure, so parents are found within the same figure only.
    std::map<std::string, int> by_name;  // within this figure
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      const Fields node(nodes[j], Element(figure.Path("nodes"), j), "a scene node",
                        {"name", "parent", "position", "joint", "bone_radius", "sphere_radius"});
      standin::SceneNode out;
      out.name = NonEmptyText(node.Need("name"), node.Path("name"));
      if (by_name.count(out.name) != 0) {
        Fail(node.Path("name"), "\"" + out.name + "\" is already used in this figure");
      }
      if (const json* parent = node.Get("parent")) {
        const std::string parent_name = NonEmptyText(*parent, node.Path("parent"));
        // A node enters the map only after it has been read, so it cannot be its own parent and no
        // cycle can form. Parents thus always stand before their children in scene_nodes.
        auto it = by_name.find(parent_name);
        if (it == by_name.end()) {
          Fail(node.Path("parent"),
               "\"" + parent_name + "\" is not an earlier node of this figure");
        }
        out.parent = it->second;
      }
      const Vec3 p = Vector(node.Need("position"), node.Path("position"));
      out.world_translation[0] = p.x;
      out.world_translation[1] = p.y;
      out.world_translation[2] = p.z;
      if (const json* joint = node.Get("joint")) out.is_joint = Boolean(*joint, node.Path("joint"));
      // The node's own radius wins over the figure's, which wins over 0.05. A radius of 0 leaves
      // the bone out.
      double bone = default_bone;
      if (const json* r = node.Get("bone_radius"))
        bone = NonNegativeNumber(*r, node.Path("bone_radius"));
      // A sphere goes on any node that asks for one, joint or not; a radius of 0 means none.
      if (const json* r = node.Get("sphere_radius")) {
        const double radius = NonNegativeNumber(*r, node.Path("sphere_radius"));
        if (radius > 0.0) scene->world.primitives.push_back(MakeSphere(p, radius, color));
      }
      // A bone needs a joint at both ends and looks at the direct parent only: a joint below a
      // plain node gets no capsule, even if a joint stands above that node. The parent's index is
      // valid here because the parent was stored earlier.
      if (out.parent >= 0 && bone > 0.0 && out.is_joint &&
          scene->scene_nodes[out.parent].is_joint) {
        // This points into the scene_nodes vector and must be used before the push_back below,
        // which may move the elements.
        const double* q = scene->scene_nodes[out.parent].world_translation;
        scene->world.primitives.push_back(MakeCapsule(Vec3(q[0], q[1], q[2]), p, bone, color));
      }
      // The size before the push is the index the node is about to get, so this line must stay
      // ahead of it.
      by_name[out.name] = static_cast<int>(scene->scene_nodes.size());
      scene->scene_nodes.push_back(out);
    }
  }
}

// Turns a JSON value into the text SetParamFromText takes. The kind is kept beside it because the
// string "5" and the number 5 give the same text and could not be told apart later.
DriverParam Param(const std::string& name, const json& value, const std::string& path) {
  using Kind = DriverParam::Kind;
  // Strings are taken as they are; dump() would put quotes around them.
  if (value.is_string()) return {name, value.get<std::string>(), path, Kind::Text};
  if (value.is_boolean()) return {name, value.get<bool>() ? "true" : "false", path, Kind::Flag};
  if (value.is_number()) return {name, value.dump(), path, Kind::Number};
  if (IsVector(value)) {
    // The array [1, 0.5, 0] becomes "1,0.5,0".
    return {name, value[0].dump() + "," + value[1].dump() + "," + value[2].dump(), path,
            Kind::Triple};
  }
  Fail(path, "must be a string, a number, true or false, or [r, g, b]");
}

void ReadDriver(const Fields& root, Scene* scene) {
  const json* value = root.Get("driver");
  if (value == nullptr) return;
  const Fields driver(*value, root.Path("driver"), "the driver", {"name", "params"});
  if (const json* name = driver.Get("name"))
    scene->driver_name = NonEmptyText(*name, driver.Path("name"));
  const json* params = driver.Get("params");
  if (params == nullptr) return;
  if (!params->is_object()) Fail(driver.Path("params"), "must be an object of parameter values");
  // The names are not checked here, as they depend on the node type, so one starting with "_"
  // counts as a parameter and not as a comment. The library keeps an object's fields sorted by
  // name, so parameters are stored in that order and not in the file's.
  for (const auto& item : params->items()) {
    const std::string at = Member(driver.Path("params"), item.key());
    scene->driver_params.push_back(Param(item.key(), item.value(), at));
  }
}

// A text in an error message, its NULs spelled out.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // An error text printed through c_str() would end at a raw NUL and lose the rest of its
    // message.
    if (c == '\0') {
      out += "\\u0000";
    } else {
      out += c;
    }
  }
  return out;
}

// Deeper than any scene needs (the format's deepest value lies 6 levels
// down); a file nested further is refused as the parser reaches it, before
// the document grows.
constexpr std::size_t kMaxNesting = 64;

// Watches the parser for what the document model would take silently: a key
// given twice in one object (the last would win) and a NUL inside a key or a
// string (C strings made from it would end there); and refuses nesting past
// kMaxNesting. Keeps, per open object and array, only its keys or its count:
// a path is rebuilt from them when there is an error to name, so memory stays
// linear in the file.
class DocumentCheck {
 public:
  // Called by the parser at each step; returning true keeps everything that was read. Fail throws
  // out through json::parse to ParseScene. The open levels are state of one parse, so each parse
  // needs a new object.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Counts the container in its parent, so it must run before the new level is pushed. It
        // also comes before the depth test, so that the path in the error names the container
        // being refused.
        BeginValue();
        // Tested before the push: 64 open levels are accepted, and the 65th is refused.
        if (open_.size() == kMaxNesting) {
          Fail(ValuePath(), "is nested more than " + std::to_string(kMaxNesting) +
                                " levels deep; no scene needs that");
        }
        open_.push_back({event == json::parse_event_t::array_start, {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case json::parse_event_t::key: {
        Container& object = open_.back();
        // Stored before the checks, so that ValuePath ends in the offending key: a second "fov" in
        // the camera is reported as camera.fov.
        object.key = parsed.get<std::string>();
        if (object.key.find('\0') != std::string::npos) {
          Fail(ValuePath(), "a field name must not hold a NUL character");
        }
        if (!object.keys.insert(object.key).second) Fail(ValuePath(), "is given more than once");
        break;
      }
      case json::parse_event_t::value: {
        BeginValue();
        if (parsed.is_string() &&
            parsed.get_ref<const std::string&>().find('\0') != std::string::npos) {
          Fail(ValuePath(), "must not hold a NUL character");
        }
        break;
      }
    }
    return true;
  }

 private:
  struct Container {
    bool array;
    std::string key;  // objects: the last key read
    std::set<std::string> keys;
    std::size_t elements;  // arrays: how many have begun
  };

  // An array's element count is its next element's index.
  void BeginValue() {
    // Scalars, objects and arrays count alike. Inside an object nothing is counted, as the key
    // already gives the place.
    if (!open_.empty() && open_.back().array) ++open_.back().elements;
  }

  // The path of the value that began last: each open level's place in its
  // parent (the parent's current key, or its last element) stays as it was
  // while that level is open.
  std::string ValuePath() const {
    // Subtracting 1 from an array's count cannot underflow: a path is asked for only after a key
    // or BeginValue, so every array still open has begun at least one element. The third object's
    // colour gives "objects[2].color".
    std::string path;
    for (const Container& parent : open_) {
      path =
          parent.array ? Element(path, parent.elements - 1) : Member(path, Printable(parent.key));
    }
    return path;
  }

  std::vector<Container> open_;
};

}  // namespace

// Checks the JSON kind against the declared type before the value is set, because SetParamFromText
// sees only text and could not tell a quoted number from a plain one. The error pointer may be
// null.
bool SetDriverParam(AtNode* node, const DriverParam& param, std::string* error) {
  const standin::NodeType* type = standin::TypeOf(node);
  const standin::ParamDecl* decl = nullptr;
  for (std::size_t i = 0; type != nullptr && decl == nullptr && i < type->params.size(); ++i) {
    if (type->params[i].name == param.name) decl = &type->params[i];
  }
  // When the node has no type or the type no parameter of this name, the check is skipped and the
  // outcome is left to SetParamFromText.
  if (decl != nullptr) {
    using Kind = DriverParam::Kind;
    const char* given = param.kind == Kind::Text     ? "a string"
                        : param.kind == Kind::Number ? "a number"
                        : param.kind == Kind::Flag   ? "true or false"
                                                     : "[r, g, b]";
    // Stays null as long as the kind suits the declared type; otherwise it becomes the expected
    // half of the message.
    const char* needs = nullptr;
    switch (decl->type) {
      case standin::ParamType::String:
        if (param.kind != Kind::Text) needs = "a string";
        break;
      case standin::ParamType::Int:
      case standin::ParamType::Float:
        if (param.kind != Kind::Number) needs = "a number";
        break;
      case standin::ParamType::Enum:
        if (param.kind != Kind::Text && param.kind != Kind::Number) {
          needs = "one of its texts or an index";
        }
        break;
      // Types not listed accept any kind here; whether the text fits is up to SetParamFromText.
      default: break;
    }
    if (needs != nullptr) {
      if (error != nullptr) {
        *error = "parameter '" + param.name + "' needs " + needs + ", not " + given;
      }
      return false;
    }
  }
  return standin::SetParamFromText(node, param.name, param.text, error);
}

// The label opens every error text, and the error pointer may be null.
bool ParseScene(const std::string& json_text, const std::string& label, Scene* scene,
                std::string* error) {
  json document;
  try {
    document = json::parse(json_text, DocumentCheck());
  } catch (const SceneError& e) {
    if (error != nullptr) *error = label + ": " + (e.path.empty() ? "" : e.path + ": ") + e.message;
    return false;
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 2, ..." without its
    // tag. A number too large for a double ("1e400") is an out_of_range error,
    // not a parse_error, and is a bad file all the same.
    std::string why = e.what();
    const auto tag_end = why.find("] ");
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the tag. If the library words it differently, the message is passed on
    // whole.
    if (why.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      why = why.substr(tag_end + 2);
    }
    if (error != nullptr) *error = label + ": not valid JSON: " + why;
    return false;
  }
  // Filled in place of the caller's Scene, which is assigned only at the end and so stays
  // untouched on any failure.
  Scene parsed;
  try {
    if (!document.is_object()) Fail("", "must be a JSON object holding the scene's fields");
    const Fields root(document, "", "a scene",
                      {"resolution", "region", "aa_samples", "camera", "ambient", "shadows",
                       "lights", "objects", "figures", "driver", "animation"});
    ReadResolution(root, &parsed);
    ReadRegion(root, &parsed);
    if (const json* aa = root.Get("aa_samples")) {
      parsed.aa_samples = Integer(*aa, root.Path("aa_samples"), 1, kMaxAaSamples);
    }
    ReadCamera(root, &parsed);
    if (const json* ambient = root.Get("ambient")) {
      // A single number gives an equal grey, 0.2 becoming (0.2, 0.2, 0.2). A negative number falls
      // through to the last branch, while a triple with a negative part is refused by Color.
      if (ambient->is_number() && std::isfinite(ambient->get<double>()) &&
          ambient->get<double>() >= 0.0) {
        const double a = ambient->get<double>();
        parsed.world.ambient = {a, a, a};
      } else if (IsVector(*ambient)) {
        parsed.world.ambient = Color(*ambient, root.Path("ambient"));
      } else {
        Fail(root.Path("ambient"), "must be a number >= 0 or an array of 3 numbers >= 0");
      }
    }
    if (const json* shadows = root.Get("shadows")) {
      parsed.world.shadows = Boolean(*shadows, root.Path("shadows"));
    }
    ReadLights(root, &parsed);
    ReadObjects(root, &parsed);
    // Figures add their spheres and capsules to the same list of primitives, after those of
    // "objects".
    ReadFigures(root, &parsed);
    ReadDriver(root, &parsed);
    if (root.Get("animation") != nullptr) {
      std::string at, why;
      // Takes the whole document, not just the field, and reports through its result and two
      // texts; Fail then sends those down the same path as the other faults.
      if (!ReadAnimation(document, label, &parsed.animation, &at, &why)) Fail(at, why);
    }
  } catch (const SceneError& e) {
    if (error != nullptr) *error = label + ": " + (e.path.empty() ? "" : e.path + ": ") + e.message;
    return false;
  } catch (const json::exception& e) {
    // Every access above is checked first; this is a guard, not a path.
    if (error != nullptr) *error = label + ": " + e.what();
    return false;
  }
  *scene = std::move(parsed);
  return true;
}

bool LoadSceneFile(const std::string& path, Scene* scene, std::string* error) {
  // Binary mode passes the file's bytes to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = path + ": cannot read the scene file: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  // An empty file yields an empty text, which ParseScene refuses as not valid JSON.
  text << in.rdbuf();
  return ParseScene(text.str(), path, scene, error);
}

}  // namespace standin_render
