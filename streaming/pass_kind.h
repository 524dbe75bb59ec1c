// What an image handed to receive_bucket is: always the inputPass value of the
// same image plus one.
#pragma once

#include <cstdint>

#include "node/parameters.h"

namespace controlnet {

enum class PassKind : uint32_t {
  Beauty = 1,   // output "RGBA"
  Normals = 2,  // output "N"
  Depth = 3,    // output "Z"
  Canny = 4,
  Sobel = 5,
  Hough = 6,
  OpenPose = 7,
};

// The kind of the image a pass value makes.
constexpr PassKind PassKindOf(PassValue pass) {
  return static_cast<PassKind>(static_cast<uint32_t>(pass) + 1);
}

static_assert(PassKindOf(kPassCurrentImage) == PassKind::Beauty);
static_assert(PassKindOf(kPassNormals) == PassKind::Normals);
static_assert(PassKindOf(kPassDepth) == PassKind::Depth);
static_assert(PassKindOf(kPassCanny) == PassKind::Canny);
static_assert(PassKindOf(kPassSobel) == PassKind::Sobel);
static_assert(PassKindOf(kPassHough) == PassKind::Hough);
static_assert(PassKindOf(kPassOpenpose) == PassKind::OpenPose);

}  // namespace controlnet
