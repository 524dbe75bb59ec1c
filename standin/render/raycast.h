// The stand-in renderer's ray caster: a perspective camera, four primitive
// kinds, Lambert shading with ambient light and hard shadows. Pure functions
// over plain values, so the renderer's image and matrices can be tested alone.
#pragma once

#include <cmath>
#include <vector>

#include "api/ai_subset.h"

namespace standin_render {

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
  Vec3() = default;
  constexpr Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
inline Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
inline Vec3 Normalize(Vec3 a) {
  const double l = Length(a);
  return l > 0.0 ? a * (1.0 / l) : a;
}

struct Ray {
  Vec3 origin;
  Vec3 direction;  // unit length
};

struct CameraSettings {
  Vec3 position{0.0, 0.0, 5.0};
  Vec3 look_at{0.0, 0.0, 0.0};
  Vec3 up{0.0, 1.0, 0.0};
  double fov_degrees = 40.0;  // vertical
};

// A pinhole camera over a width x height frame. Pixel coordinates are
// continuous, x to the right and y down, pixel (x, y) covering [x, x+1) x
// [y, y+1). Screen coordinates run -1..1 across the frame in both directions
// (x right, y up), whatever the aspect ratio: the driver's joint projection
// relies on that.
class Camera {
 public:
  // `settings` must have position != look_at and an up not parallel to the view.
  Camera(const CameraSettings& settings, int width, int height);

  Ray RayThrough(double px, double py) const;
  // Distance of a world point along the view axis (camera-space depth).
  double ViewDepth(Vec3 p) const { return Dot(p - position_, forward_); }

  // Row-vector matrices (m[row][col], translation in row 3). World to camera:
  // camera space looks down -z with x right and y up. World to screen:
  // (X, Y, Z, W) with X/W, Y/W the screen coordinates, W the view depth and
  // Z = W as well, so the matrix's direction part maps a normal facing the
  // camera to z = -1.
  AtMatrix WorldToCamera() const;
  AtMatrix WorldToScreen() const;

  Vec3 forward() const { return forward_; }

 private:
  Vec3 position_, forward_, right_, up_;
  double tan_half_y_ = 1.0, tan_half_x_ = 1.0;
  int width_ = 1, height_ = 1;
};

enum class Shape { Sphere, Box, Plane, Capsule };

struct Primitive {
  Shape shape = Shape::Sphere;
  Vec3 a;                           // sphere and box centre, plane point, capsule start
  Vec3 b;                           // box half size, plane unit normal, capsule end
  double radius = 0.0;              // sphere, capsule
  double cos_y = 1.0, sin_y = 0.0;  // box rotation about the world y axis
  Vec3 color{0.8, 0.8, 0.8};
  Vec3 color2{0.2, 0.2, 0.2};  // plane checker's second colour
  double checker = 0.0;        // plane checker tile size; 0 for a plain plane
  Vec3 checker_u, checker_v;   // plane checker's tangent frame, set by MakePlane
};

Primitive MakeSphere(Vec3 center, double radius, Vec3 color);
Primitive MakeBox(Vec3 center, Vec3 size, double rotate_y_degrees, Vec3 color);
Primitive MakePlane(Vec3 point, Vec3 normal, Vec3 color);
Primitive MakeCapsule(Vec3 from, Vec3 to, double radius, Vec3 color);

struct Light {
  enum class Kind { Directional, Point };
  Kind kind = Kind::Directional;
  Vec3 vector{0.0, -1.0, 0.0};  // directional: the way the light travels; point: position
  Vec3 color{1.0, 1.0, 1.0};    // colour times intensity
};

struct World {
  std::vector<Primitive> primitives;
  std::vector<Light> lights;
  Vec3 ambient{0.1, 0.1, 0.1};
  bool shadows = true;
};

struct Hit {
  double t = 0.0;
  Vec3 point;
  Vec3 normal;  // unit, facing against the ray
  int primitive = -1;
};

// Nearest hit of one primitive with t in (t_min, t_max).
bool Intersect(const Primitive& primitive, const Ray& ray, double t_min, double t_max, Hit* hit);
// Nearest hit in the world.
bool Trace(const World& world, const Ray& ray, double t_max, Hit* hit);
// Lambert shading of a hit: ambient plus each light not in shadow.
Vec3 Shade(const World& world, const Hit& hit);

// Camera-space depth of pixels where nothing is hit.
constexpr float kBackgroundDepth = 1e30f;

struct PixelResult {
  AtRGBA rgba{0.0f, 0.0f, 0.0f, 0.0f};  // premultiplied by coverage
  float depth = kBackgroundDepth;       // of the nearest sample hit
  AtVector normal{0.0f, 0.0f, 0.0f};    // world space, of the nearest sample hit
};

// One pixel from aa x aa stratified samples with a jitter that depends only
// on the pixel and the sample, so every render of a scene is the same.
PixelResult RenderPixel(const World& world, const Camera& camera, int x, int y, int aa);

}  // namespace standin_render
