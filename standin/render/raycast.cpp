/*
 * Turns one pixel of a scene into averaged colour, coverage, depth and a normal by casting rays.
 * RenderPixel gets its rays from a Camera, passes each to Trace and sums what Shade returns for
 * the hits. Trace runs Intersect on each primitive with an upper limit that shrinks to the nearest
 * hit so far, and Shade calls Trace again to find blockers between a surface and a light. The
 * intersection functions share one contract: t lies strictly between the limits, and `hit` is
 * written only on success. Geometry stays in double and is narrowed to float in the matrices and
 * the pixel result.
 */
#include "standin/render/raycast.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace standin_render {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Keeps shadow rays from hitting the surface they start on.
constexpr double kSurfaceOffset = 1e-6;

AtMatrix ToAtMatrix(const double m[4][4]) {
  AtMatrix out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out.data[r][c] = static_cast<float>(m[r][c]);
  }
  return out;
}

// Smaller root first; false when the quadratic has no real root.
bool SolveQuadratic(double a, double b, double c, double* t0, double* t1) {
  const double disc = b * b - 4.0 * a * c;
  // `a` is zero when a ray runs exactly along a capsule's axis; its end spheres then supply the
  // hit.
  if (disc < 0.0 || a == 0.0) return false;
  const double s = std::sqrt(disc);
  // The numerically stable form: no cancellation between b and s.
  const double q = b < 0.0 ? -0.5 * (b - s) : -0.5 * (b + s);
  double r0 = q / a;
  // The roots multiply to c / a, so the second is c / q. With a = 1, b = -10, c = 24: s = 2, q =
  // 6, the roots are 6 and 4, and the swap returns 4 and 6. q is zero only when both roots are
  // zero.
  double r1 = q != 0.0 ? c / q : r0;
  if (r0 > r1) std::swap(r0, r1);
  *t0 = r0;
  *t1 = r1;
  return true;
}

// The first of two roots inside (t_min, t_max).
bool PickRoot(double t0, double t1, double t_min, double t_max, double* t) {
  // Relies on t0 <= t1. The second root matters when the first lies behind t_min, as for a ray
  // that starts inside a sphere.
  if (t0 > t_min && t0 < t_max) {
    *t = t0;
    return true;
  }
  if (t1 > t_min && t1 < t_max) {
    *t = t1;
    return true;
  }
  return false;
}

bool IntersectSphere(Vec3 center, double radius, const Ray& ray, double t_min, double t_max,
                     Hit* hit) {
  const Vec3 oc = ray.origin - center;
  double t0 = 0.0, t1 = 0.0, t = 0.0;
  if (!SolveQuadratic(Dot(ray.direction, ray.direction), 2.0 * Dot(oc, ray.direction),
                      Dot(oc, oc) - radius * radius, &t0, &t1) ||
      !PickRoot(t0, t1, t_min, t_max, &t)) {
    return false;
  }
  hit->t = t;
  hit->point = ray.origin + ray.direction * t;
  hit->normal = (hit->point - center) * (1.0 / radius);
  return true;
}

// Box rotated about the world y axis: local to world is
// (x cos + z sin, y, -x sin + z cos).
Vec3 BoxToLocal(const Primitive& box, Vec3 v) {
  // The inverse of BoxToWorld: for a rotation, that is the same matrix with the sign of the sine
  // swapped.
  return {v.x * box.cos_y - v.z * box.sin_y, v.y, v.x * box.sin_y + v.z * box.cos_y};
}
Vec3 BoxToWorld(const Primitive& box, Vec3 v) {
  return {v.x * box.cos_y + v.z * box.sin_y, v.y, -v.x * box.sin_y + v.z * box.cos_y};
}

// Clips the ray against three pairs of parallel faces; the box is hit where the three t intervals
// overlap. The rotation keeps lengths, so a t found in local space is equally valid on the world
// ray.
bool IntersectBox(const Primitive& box, const Ray& ray, double t_min, double t_max, Hit* hit) {
  const Vec3 o = BoxToLocal(box, ray.origin - box.a);
  const Vec3 d = BoxToLocal(box, ray.direction);
  const double origin[3] = {o.x, o.y, o.z};
  const double dir[3] = {d.x, d.y, d.z};
  const double half[3] = {box.b.x, box.b.y, box.b.z};
  double t_near = -std::numeric_limits<double>::infinity();
  double t_far = std::numeric_limits<double>::infinity();
  int near_axis = -1, far_axis = -1;
  for (int axis = 0; axis < 3; ++axis) {
    // A ray parallel to this pair of faces never crosses them: it either misses or is not limited
    // by this axis. Dividing here would give infinities, or NaN for an origin exactly on a face.
    if (dir[axis] == 0.0) {
      if (std::fabs(origin[axis]) > half[axis]) return false;
      continue;
    }
    double t0 = (-half[axis] - origin[axis]) / dir[axis];
    double t1 = (half[axis] - origin[axis]) / dir[axis];
    if (t0 > t1) std::swap(t0, t1);
    // Remembers which axis set each limit, since that face gives the normal. For half size 1,
    // origin z = 5 and direction z = -1, the faces are at t = 6 and 4; swapped, the ray enters at
    // 4 and leaves at 6.
    if (t0 > t_near) {
      t_near = t0;
      near_axis = axis;
    }
    if (t1 < t_far) {
      t_far = t1;
      far_axis = axis;
    }
    if (t_near > t_far) return false;
  }
  double t = 0.0;
  int axis = -1;
  if (t_near > t_min && t_near < t_max) {
    t = t_near;
    axis = near_axis;
  } else if (t_far > t_min && t_far < t_max) {
    t = t_far;  // the ray starts inside the box
    axis = far_axis;
  } else {
    return false;
  }
  if (axis < 0) return false;
  double n[3] = {0.0, 0.0, 0.0};
  // Points against the ray at the entry face and also at the exit face, where a ray from inside
  // therefore gets an inward normal.
  n[axis] = dir[axis] > 0.0 ? -1.0 : 1.0;
  hit->t = t;
  hit->point = ray.origin + ray.direction * t;
  hit->normal = BoxToWorld(box, Vec3(n[0], n[1], n[2]));
  return true;
}

bool IntersectPlane(const Primitive& plane, const Ray& ray, double t_min, double t_max, Hit* hit) {
  const double denom = Dot(ray.direction, plane.b);
  // A ray almost parallel to the plane counts as a miss, which also keeps the division below away
  // from zero.
  if (std::fabs(denom) < 1e-12) return false;
  const double t = Dot(plane.a - ray.origin, plane.b) / denom;
  if (!(t > t_min && t < t_max)) return false;
  hit->t = t;
  hit->point = ray.origin + ray.direction * t;
  hit->normal = plane.b;
  return true;
}

// A cylinder between the end points plus a sphere at each end: robust for
// rays along the axis and for rays that start inside.
bool IntersectCapsule(const Primitive& capsule, const Ray& ray, double t_min, double t_max,
                      Hit* hit) {
  bool found = false;
  double best = t_max;
  Hit candidate;
  const Vec3 axis = capsule.b - capsule.a;
  const double length = Length(axis);
  // With both ends at one point there is no axis to normalise, and the end spheres alone form the
  // shape.
  if (length > 0.0) {
    const Vec3 u = axis * (1.0 / length);
    const Vec3 oa = ray.origin - capsule.a;
    // Removing the part along the axis from direction and origin reduces the endless cylinder to a
    // circle, solved as a quadratic in the same t.
    const Vec3 d_perp = ray.direction - u * Dot(ray.direction, u);
    const Vec3 o_perp = oa - u * Dot(oa, u);
    double t0 = 0.0, t1 = 0.0;
    if (SolveQuadratic(Dot(d_perp, d_perp), 2.0 * Dot(d_perp, o_perp),
                       Dot(o_perp, o_perp) - capsule.radius * capsule.radius, &t0, &t1)) {
      for (double t : {t0, t1}) {
        if (!(t > t_min && t < best)) continue;
        const Vec3 p = ray.origin + ray.direction * t;
        const double s = Dot(p - capsule.a, u);
        // The quadratic knows nothing of the ends, so hits beyond either one are dropped here and
        // left to the spheres.
        if (s < 0.0 || s > length) continue;
        best = t;
        hit->t = t;
        hit->point = p;
        hit->normal = Normalize(p - (capsule.a + u * s));
        found = true;
        break;
      }
    }
  }
  for (const Vec3& end : {capsule.a, capsule.b}) {
    // Passing `best` as the limit lets a sphere replace the cylinder's hit only when it is nearer.
    if (IntersectSphere(end, capsule.radius, ray, t_min, best, &candidate)) {
      best = candidate.t;
      *hit = candidate;
      found = true;
    }
  }
  return found;
}

// Whether the tile index of `coordinate` is odd, worked out in floating point:
// a tiny tile or a far point gives an index past every integer type (beyond
// 2^53 every double is even; an infinite or NaN index counts as even).
bool OddTile(double coordinate, double tile) {
  // floor keeps tiles equally wide across zero, where truncation would merge two: -0.5 with tile 1
  // gives index -1. fmod keeps the sign, hence the fabs.
  return std::fabs(std::fmod(std::floor(coordinate / tile), 2.0)) == 1.0;
}

Vec3 BaseColor(const Primitive& primitive, Vec3 point) {
  if (primitive.shape != Shape::Plane || primitive.checker <= 0.0) return primitive.color;
  const Vec3 local = point - primitive.a;
  const bool odd_u = OddTile(Dot(local, primitive.checker_u), primitive.checker);
  const bool odd_v = OddTile(Dot(local, primitive.checker_v), primitive.checker);
  // Equal parity gives the first colour. With tile size 1, local (1.5, 0.5) has indices 1 and 0,
  // so it gets color2.
  return odd_u == odd_v ? primitive.color : primitive.color2;
}

// Every step can be undone, so different inputs never give the same output. Zero stays zero.
uint32_t Mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// A value in [0, 1) fixed by the pixel, the sample and the dimension.
double Jitter(int x, int y, int sample, int dimension) {
  uint32_t h = Mix(static_cast<uint32_t>(x) * 0x9E3779B1u);
  h = Mix(h ^ (static_cast<uint32_t>(y) * 0x85EBCA77u));
  h = Mix(h ^ (static_cast<uint32_t>(sample) * 0xC2B2AE3Du));
  // The + 1 keeps dimension 0 from leaving the hash at zero for pixel (0, 0), sample 0.
  h = Mix(h ^ static_cast<uint32_t>(dimension + 1));
  // Keeps the top 24 bits; the largest result is 16777215 / 16777216, so 1 is never reached.
  return (h >> 8) * (1.0 / 16777216.0);
}

}  // namespace

Camera::Camera(const CameraSettings& settings, int width, int height)
    : position_(settings.position), width_(std::max(width, 1)), height_(std::max(height, 1)) {
  // The order matters: right needs forward, and up needs both. up_ comes out at unit length
  // without normalising, because the other two are perpendicular unit vectors.
  forward_ = Normalize(settings.look_at - settings.position);
  right_ = Normalize(Cross(forward_, settings.up));
  up_ = Cross(right_, forward_);
  // Dividing by 360 rather than 180 halves the angle: 90 degrees gives tan 45 = 1.
  tan_half_y_ = std::tan(settings.fov_degrees * kPi / 360.0);
  tan_half_x_ = tan_half_y_ * static_cast<double>(width_) / static_cast<double>(height_);
}

Ray Camera::RayThrough(double px, double py) const {
  // For a width of 100, px 0, 50 and 100 become -1, 0 and 1; y is flipped because pixel rows run
  // downwards.
  const double sx = 2.0 * px / width_ - 1.0;
  const double sy = 1.0 - 2.0 * py / height_;
  return {position_, Normalize(forward_ + right_ * (sx * tan_half_x_) + up_ * (sy * tan_half_y_))};
}

AtMatrix Camera::WorldToCamera() const {
  // The last row moves the camera's position to the origin. A point 5 units ahead gets z = -5.
  const double m[4][4] = {
      {right_.x, up_.x, -forward_.x, 0.0},
      {right_.y, up_.y, -forward_.y, 0.0},
      {right_.z, up_.z, -forward_.z, 0.0},
      {-Dot(right_, position_), -Dot(up_, position_), Dot(forward_, position_), 1.0},
  };
  return ToAtMatrix(m);
}

AtMatrix Camera::WorldToScreen() const {
  // World to camera, then (xc, yc, zc, 1) -> (xc / tan_x, yc / tan_y, -zc, -zc).
  const double sx = 1.0 / tan_half_x_;
  const double sy = 1.0 / tan_half_y_;
  // Dividing by the tangents makes a point on the frame's edge have X or Y equal in size to its
  // depth W, hence a screen coordinate of 1 or -1.
  const double m[4][4] = {
      {right_.x * sx, up_.x * sy, forward_.x, forward_.x},
      {right_.y * sx, up_.y * sy, forward_.y, forward_.y},
      {right_.z * sx, up_.z * sy, forward_.z, forward_.z},
      {-Dot(right_, position_) * sx, -Dot(up_, position_) * sy, -Dot(forward_, position_),
       -Dot(forward_, position_)},
  };
  return ToAtMatrix(m);
}

Primitive MakeSphere(Vec3 center, double radius, Vec3 color) {
  Primitive p;
  p.shape = Shape::Sphere;
  p.a = center;
  p.radius = radius;
  p.color = color;
  return p;
}

Primitive MakeBox(Vec3 center, Vec3 size, double rotate_y_degrees, Vec3 color) {
  Primitive p;
  p.shape = Shape::Box;
  p.a = center;
  // `size` is the full extent; IntersectBox measures its faces from the centre.
  p.b = size * 0.5;
  p.cos_y = std::cos(rotate_y_degrees * kPi / 180.0);
  p.sin_y = std::sin(rotate_y_degrees * kPi / 180.0);
  p.color = color;
  return p;
}

Primitive MakePlane(Vec3 point, Vec3 normal, Vec3 color) {
  Primitive p;
  p.shape = Shape::Plane;
  p.a = point;
  p.b = Normalize(normal);
  // Fixed by the normal alone, so worked out once rather than per sample.
  const Vec3 n = p.b;
  // The helper axis must not be parallel to the normal, or the cross product would vanish and the
  // checker with it. A floor with normal (0, 1, 0) uses the x axis and gets checker_u = (0, 0,
  // -1).
  p.checker_u = Normalize(Cross(n, std::fabs(n.y) < 0.9 ? Vec3(0, 1, 0) : Vec3(1, 0, 0)));
  p.checker_v = Cross(n, p.checker_u);
  p.color = color;
  return p;
}

Primitive MakeCapsule(Vec3 from, Vec3 to, double radius, Vec3 color) {
  Primitive p;
  p.shape = Shape::Capsule;
  p.a = from;
  p.b = to;
  p.radius = radius;
  p.color = color;
  return p;
}

bool Intersect(const Primitive& primitive, const Ray& ray, double t_min, double t_max, Hit* hit) {
  bool found = false;
  switch (primitive.shape) {
    case Shape::Sphere:
      found = IntersectSphere(primitive.a, primitive.radius, ray, t_min, t_max, hit);
      break;
    case Shape::Box: found = IntersectBox(primitive, ray, t_min, t_max, hit); break;
    case Shape::Plane: found = IntersectPlane(primitive, ray, t_min, t_max, hit); break;
    case Shape::Capsule: found = IntersectCapsule(primitive, ray, t_min, t_max, hit); break;
  }
  // A surface seen from behind gets its normal turned round, since Shade relies on it for both the
  // light's angle and the side its shadow ray starts on.
  if (found && Dot(hit->normal, ray.direction) > 0.0) hit->normal = -hit->normal;
  return found;
}

bool Trace(const World& world, const Ray& ray, double t_max, Hit* hit) {
  bool found = false;
  double nearest = t_max;
  Hit candidate;
  for (std::size_t i = 0; i < world.primitives.size(); ++i) {
    // On an exact tie the earlier primitive stays, because the upper limit is exclusive.
    if (Intersect(world.primitives[i], ray, kSurfaceOffset, nearest, &candidate)) {
      nearest = candidate.t;
      candidate.primitive = static_cast<int>(i);
      *hit = candidate;
      found = true;
    }
  }
  return found;
}

Vec3 Shade(const World& world, const Hit& hit) {
  if (hit.primitive < 0 || hit.primitive >= static_cast<int>(world.primitives.size())) {
    return {0.0, 0.0, 0.0};
  }
  Vec3 light_sum = world.ambient;
  // Offset along the normal so the shadow ray clears its own surface.
  const Vec3 origin = hit.point + hit.normal * 1e-4;
  for (const Light& light : world.lights) {
    Vec3 to_light;
    // A directional light can be blocked at any distance, a point light only by what lies nearer
    // than the light itself.
    double distance = std::numeric_limits<double>::infinity();
    if (light.kind == Light::Kind::Directional) {
      to_light = Normalize(-light.vector);
    } else {
      to_light = light.vector - hit.point;
      distance = Length(to_light);
      if (distance <= 0.0) continue;
      // Only the direction is normalised; a point light's colour does not fade with distance.
      to_light = to_light * (1.0 / distance);
    }
    const double lambert = Dot(hit.normal, to_light);
    if (lambert <= 0.0) continue;
    if (world.shadows) {
      Hit blocker;
      if (Trace(world, Ray{origin, to_light}, distance, &blocker)) continue;
    }
    light_sum = light_sum + light.color * lambert;
  }
  return BaseColor(world.primitives[hit.primitive], hit.point) * light_sum;
}

PixelResult RenderPixel(const World& world, const Camera& camera, int x, int y, int aa) {
  aa = std::max(aa, 1);
  PixelResult result;
  Vec3 color_sum;
  int hits = 0;
  double nearest = std::numeric_limits<double>::infinity();
  for (int j = 0; j < aa; ++j) {
    for (int i = 0; i < aa; ++i) {
      const int sample = j * aa + i;
      const double jx = aa == 1 ? 0.5 : Jitter(x, y, sample, 0);
      const double jy = aa == 1 ? 0.5 : Jitter(x, y, sample, 1);
      // Each sample stays in its own cell of the aa x aa grid: with aa = 2, i = 1 and jx = 0.5,
      // the ray passes through x + 0.75.
      const Ray ray = camera.RayThrough(x + (i + jx) / aa, y + (j + jy) / aa);
      Hit hit;
      if (!Trace(world, ray, std::numeric_limits<double>::infinity(), &hit)) continue;
      ++hits;
      color_sum = color_sum + Shade(world, hit);
      // Depth and normal follow the nearest sample, as a closest filter does.
      const double depth = camera.ViewDepth(hit.point);
      if (depth < nearest) {
        nearest = depth;
        result.depth = static_cast<float>(depth);
        result.normal = AtVector(static_cast<float>(hit.normal.x), static_cast<float>(hit.normal.y),
                                 static_cast<float>(hit.normal.z));
      }
    }
  }
  // Divides by all samples, misses included, which premultiplies the colour: 3 hits out of 4 give
  // alpha 0.75. Colour is not clamped, so strong lights can exceed 1.
  const double inv = 1.0 / (aa * aa);
  result.rgba = AtRGBA(static_cast<float>(color_sum.x * inv), static_cast<float>(color_sum.y * inv),
                       static_cast<float>(color_sum.z * inv), static_cast<float>(hits * inv));
  return result;
}

}  // namespace standin_render
