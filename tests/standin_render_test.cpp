// The command-line stand-in renderer's pure pieces: the scene reader's checks
// and results, and the ray caster's camera, primitives and pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "standin/render/raycast.h"
#include "standin/render/scene.h"

namespace {

using json = nlohmann::json;
using standin_render::Camera;
using standin_render::Hit;
using standin_render::Ray;
using standin_render::Vec3;
// Where a camera stands, what it looks at, its up and field of view, as a
// scene gives them.
using CameraView = standin_render::CameraSettings;

// A valid scene that the tests copy and then alter. The cases below address its parts by index
// (object 0 is the sphere, 1 the plane, 2 the box; node 1 is Hips, 2 is Head), so reordering them
// changes what each case damages. Optional fields are left out so that the defaults can be
// checked.
json GoodScene() {
  return json::parse(R"({
    "resolution": [64, 48],
    "camera": {"position": [0, 1, 5], "look_at": [0, 1, 0]},
    "lights": [{"type": "directional", "direction": [0, -1, -1]}],
    "objects": [
      {"type": "sphere", "center": [0, 1, 0], "radius": 0.5},
      {"type": "plane", "point": [0, 0, 0], "normal": [0, 1, 0]},
      {"type": "box", "center": [1, 0.5, 0], "size": [1, 1, 1]}
    ],
    "figures": [{"nodes": [
      {"name": "grp", "position": [0, 0, 0], "joint": false},
      {"name": "Hips", "parent": "grp", "position": [0, 1, 0]},
      {"name": "Head", "parent": "Hips", "position": [0, 1.6, 0]}
    ]}],
    "driver": {"params": {"seed": 5}}
  })");
}

std::string ParseError(const json& scene) {
  standin_render::Scene parsed;
  std::string error;
  // The scene is written back to text so that a damaged one passes through the whole reader,
  // syntax included. The second argument is just the label that opens each message.
  EXPECT_FALSE(standin_render::ParseScene(scene.dump(), "scene.json", &parsed, &error));
  return error;
}

TEST(SceneFile, RefusesBadScenesNamingTheFieldAndTheFault) {
  const struct {
    // Applied to a fresh copy of the good scene, so the expected message can come from this one
    // change alone.
    std::function<void(json&)> damage;
    const char* error;
  } cases[] = {
      {[](json& s) { s.erase("resolution"); }, "scene.json: resolution: is required"},
      {[](json& s) {
         s["resolution"] = {0, 48};
       },
       "scene.json: resolution: must be [width, height], two integers from 1 to 16384"},
      {[](json& s) {
         s["resolution"] = {64.5, 48};
       },
       "scene.json: resolution: must be [width, height], two integers from 1 to 16384"},
      {[](json& s) {
         // This is 2^64 - 1, which fits no signed 64-bit integer. Narrowed without a range check
         // it could turn into -1 or another wrong size.
         s["resolution"] = {64, 18446744073709551615ull};
       },
       "scene.json: resolution: must be [width, height], two integers from 1 to 16384"},
      {[](json& s) { s["objets"] = json::array(); },
       "scene.json: objets: unknown field (a scene has: resolution, region, aa_samples, camera, "
       "ambient, shadows, lights, objects, figures, driver, animation)"},
      {[](json& s) {
         // The bounds are inclusive, so the last column of a 64 pixel wide frame is 63 and a max_x
         // of 64 is one too many.
         s["region"] = {0, 0, 64, 10};
       },
       "scene.json: region: must lie inside the 64 x 48 frame with min <= max (both bounds "
       "inclusive)"},
      {[](json& s) {
         // All four numbers lie inside the frame, but min_x 10 exceeds max_x 5.
         s["region"] = {10, 0, 5, 10};
       },
       "scene.json: region: must lie inside the 64 x 48 frame with min <= max (both bounds "
       "inclusive)"},
      {[](json& s) {
         s["region"] = {0, 0, 10};
       },
       "scene.json: region: must be [min_x, min_y, max_x, max_y], four integers"},
      {[](json& s) { s["aa_samples"] = 0; },
       "scene.json: aa_samples: must be an integer from 1 to 16"},
      {[](json& s) { s["shadows"] = "yes"; }, "scene.json: shadows: must be true or false"},
      {[](json& s) { s["ambient"] = -0.5; },
       "scene.json: ambient: must be a number >= 0 or an array of 3 numbers >= 0"},
      {[](json& s) { s.erase("camera"); }, "scene.json: camera: is required"},
      {[](json& s) { s["camera"].erase("position"); }, "scene.json: camera.position: is required"},
      {[](json& s) {
         // The same point as the camera's position, which leaves no view direction to normalise.
         s["camera"]["look_at"] = {0, 1, 5};
       },
       "scene.json: camera.look_at: must differ from camera.position"},
      {[](json& s) {
         // The camera looks from (0, 1, 5) to (0, 1, 0), along -z. An up vector on the z axis has
         // a zero cross product with that, whatever its length or sign, so no sideways axis can be
         // formed.
         s["camera"]["up"] = {0, 0, 2};
       },
       "scene.json: camera.up: must not be parallel to the view direction"},
      {[](json& s) { s["camera"]["fov"] = 180; },
       "scene.json: camera.fov: must be a vertical angle in degrees between 0 and 180 (exclusive)"},
      {[](json& s) { s["lights"][0]["type"] = "spot"; },
       "scene.json: lights[0].type: must be \"directional\" or \"point\""},
      {[](json& s) {
         s["lights"][0]["direction"] = {0, 0, 0};
       },
       "scene.json: lights[0].direction: must not be the zero vector"},
      {[](json& s) { s["objects"][0]["radius"] = -1; },
       "scene.json: objects[0].radius: must be a number > 0"},
      {[](json& s) { s["objects"][0]["center"] = "origin"; },
       "scene.json: objects[0].center: must be an array of 3 numbers"},
      {[](json& s) {
         s["objects"][0]["color"] = {1, -1, 0};
       },
       "scene.json: objects[0].color: must be an array of 3 numbers >= 0 (red, green, blue)"},
      {[](json& s) { s["objects"][0]["radiuss"] = 1; },
       "scene.json: objects[0].radiuss: unknown field (a sphere has: type, center, radius, color)"},
      {[](json& s) { s["objects"][1]["type"] = "cone"; },
       "scene.json: objects[1].type: must be one of \"sphere\", \"box\", \"plane\", \"capsule\""},
      {[](json& s) {
         s["objects"][1]["normal"] = {0, 0, 0};
       },
       "scene.json: objects[1].normal: must not be the zero vector"},
      {[](json& s) {
         // A single zero among the three is enough to refuse the box, as it would be flat.
         s["objects"][2]["size"] = {1, 0, 1};
       },
       "scene.json: objects[2].size: must have three numbers > 0"},
      {[](json& s) { s["objects"][2] = 7; },
       "scene.json: objects[2]: must be an object (a sphere, box, plane or capsule)"},
      {[](json& s) { s["figures"][0]["nodes"][2]["parent"] = "Neck"; },
       "scene.json: figures[0].nodes[2].parent: \"Neck\" is not an earlier node of this figure"},
      {[](json& s) { s["figures"][0]["nodes"][2]["name"] = "Hips"; },
       "scene.json: figures[0].nodes[2].name: \"Hips\" is already used in this figure"},
      {[](json& s) { s["figures"][0]["nodes"][1].erase("position"); },
       "scene.json: figures[0].nodes[1].position: is required"},
      {[](json& s) { s["driver"]["params"]["seed"] = json::object(); },
       "scene.json: driver.params.seed: must be a string, a number, true or false, or [r, g, b]"},
      {[](json& s) { s["driver"]["name"] = ""; },
       "scene.json: driver.name: must be a non-empty string"},
  };
  for (const auto& c : cases) {
    json scene = GoodScene();
    c.damage(scene);
    EXPECT_EQ(ParseError(scene), c.error);
  }

  // Both variables are reused by the calls below, so each failure must replace the previous
  // message and not append to it.
  standin_render::Scene parsed;
  std::string error;
  EXPECT_FALSE(standin_render::ParseScene("[1, 2]", "s.json", &parsed, &error));
  EXPECT_EQ(error, "s.json: must be a JSON object holding the scene's fields");
  EXPECT_FALSE(standin_render::ParseScene("{\"resolution\": [1, 2],", "s.json", &parsed, &error));
  // Searching backwards from position 0 makes this a "starts with" test, so the rest of the JSON
  // library's wording is left open. The text is 22 characters long, so column 23 is the end of the
  // input, where a further field was expected.
  EXPECT_EQ(error.rfind("s.json: not valid JSON: parse error at line 1, column 23", 0), 0u)
      << error;
  EXPECT_FALSE(
      standin_render::ParseScene("{\"resolution\": [1e400, 2]}", "s.json", &parsed, &error));
  // The literal is valid JSON syntax but exceeds the largest double, about 1.8e308, so it must be
  // refused and not read as infinity.
  EXPECT_EQ(error, "s.json: not valid JSON: number overflow parsing '1e400'");
  // What the document model alone would take: a key given twice in one object
  // (the last would win) and a NUL in a key or a string, anywhere.
  const struct {
    // Raw text is needed here because a json object cannot hold the same key twice. None of these
    // scenes has a resolution, yet the error is about the duplicate or the NUL, so those checks
    // must come before the one for required fields.
    const char* text;
    const char* error;
  } raw[] = {
      {R"({"objects": [{"type": "sphere"}, {"type": "plane", "type": "box"}]})",
       "s.json: objects[1].type: is given more than once"},
      {R"({"camera": {"up": [0, 1, 0]}, "camera": {}})", "s.json: camera: is given more than once"},
      {R"({"lights": [[0, 1], [2, "on\u0000"]]})",
       "s.json: lights[1][1]: must not hold a NUL character"},
      {R"({"driver": {"name": "a\u0000b"}})", "s.json: driver.name: must not hold a NUL character"},
      {R"({"figures": [{"nodes": [{"x\u0000": 1}]}]})",
       "s.json: figures[0].nodes[0].x\\u0000: a field name must not hold a NUL character"},
  };
  for (const auto& c : raw) {
    EXPECT_FALSE(standin_render::ParseScene(c.text, "s.json", &parsed, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(standin_render::LoadSceneFile("/nonexistent/scene.json", &parsed, &error));
  // The end of the message is the system's own text for a missing file.
  EXPECT_EQ(error,
            "/nonexistent/scene.json: cannot read the scene file: No such file or directory");
}

TEST(SceneFile, ReadsTheSceneWithItsDefaults) {
  json scene = GoodScene();
  scene["_comment"] = "fields starting with an underscore are comments";
  // Replaces the whole params object, the seed included, with one value of each kind: a number, a
  // boolean, a string and a colour.
  scene["driver"]["params"] = {{"minDepth", 0.5},
                               {"multipleConditioning", true},
                               {"inputPass", "canny"},
                               {"bgColor", {0.25, 0.5, 1}}};
  standin_render::Scene parsed;
  std::string error;
  ASSERT_TRUE(standin_render::ParseScene(scene.dump(), "scene.json", &parsed, &error)) << error;
  EXPECT_EQ(parsed.width, 64);
  EXPECT_EQ(parsed.height, 48);
  EXPECT_FALSE(parsed.has_region);
  // With no region given, the bounds still cover the whole frame, inclusively: 64 - 1 = 63 and 48
  // - 1 = 47.
  EXPECT_EQ(parsed.max_x, 63);
  EXPECT_EQ(parsed.max_y, 47);
  EXPECT_EQ(parsed.aa_samples, 3);
  EXPECT_EQ(parsed.camera_name, "persp");
  EXPECT_EQ(parsed.camera.fov_degrees, 40.0);
  EXPECT_EQ(parsed.driver_name, "controlNetDriver");

  // Three objects and one bone, Hips to Head: the group is no joint.
  ASSERT_EQ(parsed.world.primitives.size(), 4u);
  // Bones are appended after the objects, so the first one follows the three objects at index 3.
  EXPECT_EQ(parsed.world.primitives[3].shape, standin_render::Shape::Capsule);
  ASSERT_EQ(parsed.scene_nodes.size(), 3u);
  EXPECT_FALSE(parsed.scene_nodes[0].is_joint);
  EXPECT_EQ(parsed.scene_nodes[1].name, "Hips");
  // Parents are indices into scene_nodes, resolved from names: grp is 0 and Hips is 1.
  EXPECT_EQ(parsed.scene_nodes[1].parent, 0);
  EXPECT_EQ(parsed.scene_nodes[2].parent, 1);
  // Scene positions are world positions. If Head's 1.6 were relative to Hips at height 1, this
  // would be 2.6.
  EXPECT_EQ(parsed.scene_nodes[2].world_translation[1], 1.6);

  // Values in the text form SetParamFromText types by the declaration (nlohmann
  // keeps the object's keys sorted).
  ASSERT_EQ(parsed.driver_params.size(), 4u);
  // The colour array becomes comma-separated text, and the integer 1 stays "1" without a decimal
  // part.
  const std::pair<const char*, const char*> expected[] = {{"bgColor", "0.25,0.5,1"},
                                                          {"inputPass", "canny"},
                                                          {"minDepth", "0.5"},
                                                          {"multipleConditioning", "true"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parsed.driver_params[i].name, expected[i].first);
    EXPECT_EQ(parsed.driver_params[i].text, expected[i].second);
    // The path has the form the reader's error messages use, so a later complaint about a value
    // can still name its field.
    EXPECT_EQ(parsed.driver_params[i].path, std::string("driver.params.") + expected[i].first);
  }

  scene["region"] = {8, 4, 40, 30};
  // The result of the first parse is reused, so a successful parse must also overwrite the region
  // flag and bounds left from before.
  ASSERT_TRUE(standin_render::ParseScene(scene.dump(), "scene.json", &parsed, &error)) << error;
  EXPECT_TRUE(parsed.has_region);
  EXPECT_EQ(parsed.min_x, 8);
  EXPECT_EQ(parsed.min_y, 4);
  EXPECT_EQ(parsed.max_x, 40);
  EXPECT_EQ(parsed.max_y, 30);
}

// Screen coordinates of a world point by the renderer's own product.
AtHPoint Screen(const AtMatrix& m, Vec3 p) {
  // A fourth component of 1 makes the matrix's translation apply. The result is not divided by w,
  // so callers do that themselves for screen positions.
  return AiM4HPointByMatrixMult(
      m, AtHPoint(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z), 1.0f));
}

TEST(Camera, WorldToScreenSpansTheFrameAndMatchesTheRays) {
  CameraView view;
  view.position = {1.0, 2.0, 6.0};
  view.look_at = {0.0, 1.0, 0.0};
  view.fov_degrees = 50.0;
  // The frame is wider than it is high, so mixing up width and height or dropping the aspect ratio
  // shows in the corner checks.
  const int width = 64, height = 48;
  const Camera camera(view, width, height);
  const AtMatrix to_screen = camera.WorldToScreen();

  const AtHPoint centre = Screen(to_screen, view.look_at);
  EXPECT_NEAR(centre.x / centre.w, 0.0, 1e-6);
  EXPECT_NEAR(centre.y / centre.w, 0.0, 1e-6);
  // Here that is the length of (-1, -1, -6), the square root of 38, about 6.16.
  EXPECT_NEAR(centre.w, Length(view.look_at - view.position), 1e-5) << "W is the view depth";

  // Points along the rays through the frame's corners land on screen +-1, and
  // any pixel position comes back through the driver's joint projection.
  const struct {
    // A pixel position and the screen position expected for it. A zero sx marks a point whose
    // screen position is not checked, just its way back to the pixel.
    double px, py, sx, sy;
  } points[] = {
      {0, 0, -1, 1}, {64, 0, 1, 1}, {0, 48, -1, -1}, {64, 48, 1, -1}, {10.5, 20.25, 0, 0}};
  for (const auto& p : points) {
    // Pixel positions are continuous: 0 and 64 are the outer edges of the frame, and the centre of
    // the first pixel is at 0.5.
    const Ray ray = camera.RayThrough(p.px, p.py);
    // The distance 3.7 is arbitrary, as every point in front of the camera on one ray lands on the
    // same screen position.
    const AtHPoint s = Screen(to_screen, ray.origin + ray.direction * 3.7);
    const double px = (s.x / s.w + 1.0) * 0.5 * width;
    // Screen y grows upwards while pixel rows grow downwards, hence the subtraction: a screen y of
    // 1 gives 48 - 48 = 0, the top edge.
    const double py = height - (s.y / s.w + 1.0) * 0.5 * height;
    EXPECT_NEAR(px, p.px, 1e-3);
    EXPECT_NEAR(py, p.py, 1e-3);
    if (p.sx != 0) {
      EXPECT_NEAR(s.x / s.w, p.sx, 1e-5);
      EXPECT_NEAR(s.y / s.w, p.sy, 1e-5);
    }
  }

  // World to camera: the camera at the origin looking down -z.
  const AtMatrix to_camera = camera.WorldToCamera();
  const AtHPoint eye = Screen(to_camera, view.position);
  const AtHPoint target = Screen(to_camera, view.look_at);
  EXPECT_NEAR(Length(Vec3(eye.x, eye.y, eye.z)), 0.0, 1e-5);
  EXPECT_NEAR(target.x, 0.0, 1e-5);
  EXPECT_NEAR(target.y, 0.0, 1e-5);
  EXPECT_NEAR(target.z, -Length(view.look_at - view.position), 1e-5);

  // A normal facing the camera, as a direction through world to screen, points
  // to screen z = -1 (the normals pass encodes that as full blue).
  const Vec3 f = -camera.forward();
  // Transforming a vector leaves the translation out and does no division by w. The result is not
  // of unit length, so z is divided by the length before the comparison.
  const AtVector v = AiM4VectorByMatrixMult(
      to_screen,
      AtVector(static_cast<float>(f.x), static_cast<float>(f.y), static_cast<float>(f.z)));
  const double m = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  EXPECT_NEAR(v.z / m, -1.0, 1e-6);
}

TEST(RayCaster, PrimitivesGiveHandWorkedHits) {
  // All four directions have unit length, so t is a plain distance. From z = 5, the unit sphere
  // and the box of size 2 both have their front at z = 1, which gives t = 4.
  const Ray down_z{{0.0, 0.0, 5.0}, {0.0, 0.0, -1.0}};
  const Ray offset_z{{0.5, 0.0, 5.0}, {0.0, 0.0, -1.0}};
  // Starts at z = 0.3, between the capsule's end points at -1 and 1, so it meets the straight side
  // at x = 0.5 and t is 4.5.
  const Ray down_x{{5.0, 0.0, 0.3}, {-1.0, 0.0, 0.0}};
  const Ray up_y{{0.0, -2.0, 0.0}, {0.0, 1.0, 0.0}};
  // The sine and cosine of 45 degrees. The rotated face satisfies s * x + s * z = 1, and 1 / s
  // equals 2s, so at x = 0.5 it lies at z of about 0.914 and t is about 4.086.
  const double s = std::sqrt(0.5);
  const struct {
    const char* what;
    standin_render::Primitive primitive;
    Ray ray;
    double t;
    // The normal is expected on the side the ray comes from: the plane is built with +y, but a ray
    // from below must get -y.
    Vec3 normal;
  } cases[] = {
      {"sphere", standin_render::MakeSphere({0, 0, 0}, 1.0, {1, 1, 1}), down_z, 4.0, {0, 0, 1}},
      {"box",
       standin_render::MakeBox({0, 0, 0}, {2, 2, 2}, 0.0, {1, 1, 1}),
       down_z,
       4.0,
       {0, 0, 1}},
      // Rotated 45 degrees about y: the +z face has normal (s, 0, s) and
      // crosses x = 0.5 at z = 2s - 0.5.
      {"rotated box",
       standin_render::MakeBox({0, 0, 0}, {2, 2, 2}, 45.0, {1, 1, 1}),
       offset_z,
       5.0 - (2.0 * s - 0.5),
       {s, 0, s}},
      {"plane from below",
       standin_render::MakePlane({0, 0, 0}, {0, 1, 0}, {1, 1, 1}),
       up_y,
       2.0,
       {0, -1, 0}},
      {"capsule end on",
       standin_render::MakeCapsule({0, 0, -1}, {0, 0, 1}, 0.5, {1, 1, 1}),
       down_z,
       3.5,
       {0, 0, 1}},
      {"capsule side",
       standin_render::MakeCapsule({0, 0, -1}, {0, 0, 1}, 0.5, {1, 1, 1}),
       down_x,
       4.5,
       {1, 0, 0}},
  };
  for (const auto& c : cases) {
    Hit hit;
    // An assertion that stops the test, because after a miss there is no hit whose fields could be
    // compared.
    ASSERT_TRUE(standin_render::Intersect(c.primitive, c.ray, 1e-6, 1e9, &hit)) << c.what;
    EXPECT_NEAR(hit.t, c.t, 1e-9) << c.what;
    EXPECT_NEAR(hit.normal.x, c.normal.x, 1e-9) << c.what;
    EXPECT_NEAR(hit.normal.y, c.normal.y, 1e-9) << c.what;
    EXPECT_NEAR(hit.normal.z, c.normal.z, 1e-9) << c.what;
  }
  Hit hit;
  // This sphere spans x from 2 to 4, while the ray runs along x = 0.
  EXPECT_FALSE(standin_render::Intersect(standin_render::MakeSphere({3, 0, 0}, 1.0, {1, 1, 1}),
                                         down_z, 1e-6, 1e9, &hit));
  EXPECT_FALSE(standin_render::Intersect(standin_render::MakeSphere({0, 0, 0}, 1.0, {1, 1, 1}),
                                         down_z, 1e-6, 3.9, &hit))
      << "beyond t_max";
}

TEST(RayCaster, ShadingIsLambertPlusAmbientWithShadows) {
  standin_render::World world;
  world.ambient = {0.1, 0.1, 0.1};
  world.primitives.push_back(standin_render::MakePlane({0, 0, 0}, {0, 1, 0}, {0.5, 0.5, 0.5}));
  world.primitives.push_back(standin_render::MakeSphere({0, 1, 0}, 0.5, {1, 1, 1}));
  standin_render::Light light;
  // The vector is the direction in which the light travels, so straight down meets the upward
  // plane head on with a cosine of 1.
  light.vector = {0.0, -1.0, 0.0};
  world.lights.push_back(light);

  Hit hit;
  // Lands at (3, 0, 0), well outside the sphere's shadow, a disc of radius 0.5 around the origin.
  // The grey of 0.5 times the light's 1 plus the ambient 0.1 gives 0.55.
  ASSERT_TRUE(standin_render::Trace(world, Ray{{3, 1, 0}, {0, -1, 0}}, 1e9, &hit));
  EXPECT_NEAR(standin_render::Shade(world, hit).x, 0.5 * 1.1, 1e-12) << "lit";
  // The ray starts at height 0.2, below the sphere's lowest point at 0.5, and meets the plane at
  // (0.1, 0, 0), inside the shadow. The check on the primitive confirms that it hit the plane and
  // not the sphere.
  ASSERT_TRUE(
      standin_render::Trace(world, Ray{{0.1, 0.2, 3}, Normalize(Vec3(0, -0.2, -3))}, 1e9, &hit));
  EXPECT_EQ(hit.primitive, 0);
  EXPECT_NEAR(standin_render::Shade(world, hit).x, 0.5 * 0.1, 1e-12) << "under the sphere";
  world.shadows = false;
  // The same hit shaded again: with shadows off the sphere no longer blocks the light, so 0.05
  // becomes 0.55.
  EXPECT_NEAR(standin_render::Shade(world, hit).x, 0.5 * 1.1, 1e-12);
}

// A plane through the origin facing +y: its tiles run along -z (u) and -x
// (v), and a tile's colour follows the parity of its two indices. Tile
// indices past any integer type (a tiny tile, a far point) must still give a
// colour, without undefined behaviour: beyond 2^53 every index is even.
TEST(RayCaster, CheckerTilesAlternateWhateverTheTileSize) {
  // Red and blue differ in x and z and share a zero y, so comparing x and z is enough to tell them
  // apart.
  const Vec3 first{1, 0, 0}, second{0, 0, 1};
  const struct {
    // An index is the coordinate divided by this size and rounded down, and indices of equal
    // parity give the first colour. For size 1 at x = 1.5, z = 0.5, u is -0.5 and v is -1.5, so
    // the indices are -1 and -2 and the colour is the second. For size 1e-300 at x = 2.5e-300 they
    // are 0 and -3, again the second.
    double checker;
    Vec3 point;
    Vec3 color;
  } cases[] = {
      {1.0, {0.5, 0, 0.5}, first},    // indices -1, -1
      {1.0, {1.5, 0, 0.5}, second},   // -1, -2
      {1.0, {-0.5, 0, 0.5}, second},  // -1, 0
      {1e-300, {2.5e-300, 0, 0}, second},  {1e-300, {1, 0, 0}, first},
      {1e-300, {1, 0, 2.5e-300}, second},  {1e-300, {1, 0, 1}, first},
      {1e-300, {1e300, 0, -1e300}, first},  // infinite indices
      {1e300, {5, 0, -5}, second},          // 0, -1
  };
  for (const auto& c : cases) {
    standin_render::World world;
    // Full ambient light and no lamps make the shaded result the tile colour itself, so it can be
    // compared exactly.
    world.ambient = {1.0, 1.0, 1.0};
    standin_render::Primitive plane = standin_render::MakePlane({0, 0, 0}, {0, 1, 0}, first);
    plane.color2 = second;
    plane.checker = c.checker;
    world.primitives.push_back(plane);
    // The hit is filled in by hand, which allows points such as 1e300 that could hardly be reached
    // exactly by tracing a ray.
    Hit hit;
    hit.primitive = 0;
    hit.point = c.point;
    hit.normal = {0, 1, 0};
    const Vec3 got = standin_render::Shade(world, hit);
    EXPECT_EQ(got.x, c.color.x) << c.checker << " at " << c.point.x << ", " << c.point.z;
    EXPECT_EQ(got.z, c.color.z) << c.checker << " at " << c.point.x << ", " << c.point.z;
  }
}

TEST(RayCaster, PixelsArePremultipliedWithNearestDepthAndNormal) {
  standin_render::World world;
  world.ambient = {1.0, 1.0, 1.0};  // flat shading: every hit is its colour
  world.primitives.push_back(standin_render::MakeSphere({0, 0, 0}, 1.0, {0.8, 0.4, 0.2}));
  CameraView view;  // at (0, 0, 5) looking at the origin
  // With an odd size the centre of pixel 32 is at 32.5, half of 65, so it lies on the view axis.
  const Camera camera(view, 65, 65);

  const auto centre = standin_render::RenderPixel(world, camera, 32, 32, 1);
  EXPECT_FLOAT_EQ(centre.rgba.a, 1.0f);
  EXPECT_FLOAT_EQ(centre.rgba.r, 0.8f);
  // The eye is 5 from the sphere's centre and the radius is 1, which leaves 4.
  EXPECT_FLOAT_EQ(centre.depth, 4.0f);
  EXPECT_FLOAT_EQ(centre.normal.z, 1.0f);

  // Every sample in this corner misses the sphere, so the colour, alpha and normal are zero and
  // the depth is the background constant.
  const auto background = standin_render::RenderPixel(world, camera, 0, 0, 4);
  EXPECT_EQ(background.rgba.r, 0.0f);
  EXPECT_EQ(background.rgba.a, 0.0f);
  EXPECT_EQ(background.depth, standin_render::kBackgroundDepth);
  EXPECT_EQ(background.normal.x, 0.0f);
  EXPECT_EQ(background.normal.y, 0.0f);
  EXPECT_EQ(background.normal.z, 0.0f);

  // Along the centre row the silhouette crosses some pixel partly.
  int partial = 0;
  for (int x = 0; x < 65; ++x) {
    const auto pixel = standin_render::RenderPixel(world, camera, x, 32, 4);
    // Fully covered and empty pixels are skipped, leaving those where some samples hit and others
    // miss.
    if (pixel.rgba.a <= 0.0f || pixel.rgba.a >= 1.0f) continue;
    ++partial;
    // The colour is already multiplied by coverage: with a quarter of the samples hitting, red is
    // 0.8 * 0.25 = 0.2, not 0.8.
    EXPECT_FLOAT_EQ(pixel.rgba.r, 0.8f * pixel.rgba.a) << x;
    EXPECT_FLOAT_EQ(pixel.rgba.b, 0.2f * pixel.rgba.a) << x;
    // Even a ray that just grazes the sphere touches it at the square root of 24, about 4.9, from
    // the eye.
    EXPECT_LT(pixel.depth, 5.0f) << "a hit sample's depth, not the background's";
    const auto again = standin_render::RenderPixel(world, camera, x, 32, 4);
    EXPECT_EQ(again.rgba.a, pixel.rgba.a) << "the jitter is fixed by pixel and sample";
  }
  // The row crosses the outline once on the left and once on the right. Without this count the
  // loop could skip every pixel and still pass.
  EXPECT_GE(partial, 2);
}

}  // namespace
