// What an image handed to receive_bucket is: always the inputPass value of the
// same image plus one.
#pragma once

#include <cstdint>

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

}  // namespace controlnet
