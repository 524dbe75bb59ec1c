// The control-image generators. Every generator takes the frame it reads, the
// frame it writes, then its own settings:
//   source       the beauty frame; only read;
//   destination  the control image, of the source's width, height and
//                channels; written;
// both width x height pixels of `channels` bytes (3 or 4), rows top to
// bottom, no padding.
// A generator returns nothing; once it returns, `destination` holds the image.
// Failures leave as exceptions (the image library's cv::Exception, or a
// std::exception for arguments no image can be made from); the caller decides
// what a failed pass means.
#pragma once

#include <cstddef>
#include <cstdint>

namespace controlnet {

// A frame over someone else's bytes; copying it copies no pixels.
template <typename Byte>
struct FrameView {
  Byte* pixels;
  int width;
  int height;
  int channels;
  std::size_t bytes() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
           static_cast<std::size_t>(channels);
  }
};

using SourceFrame = FrameView<const uint8_t>;
using ControlFrame = FrameView<uint8_t>;

// Canny's hysteresis thresholds and its Sobel aperture (3, 5 or 7); the
// gradient is always L2.
struct CannySettings {
  float threshold1;
  float threshold2;
  int kernel_size;
};

struct SobelSettings {
  int kernel_size;
};

// The probabilistic Hough transform's steps (rho in pixels, theta in
// radians), the votes a line needs, and the edges it runs on.
struct HoughSettings {
  double rho;
  double theta;
  int threshold;
  double min_line_length;
  double max_line_gap;
  CannySettings edges;
};

struct SkeletonSettings {
  float joint_radius;
  float joint_opacity;
};

// Canny edges: 255 in the colour bytes on edge pixels, 0 elsewhere; the
// fourth byte, if any, is 255.
void MakeCannyImage(SourceFrame source, ControlFrame destination, const CannySettings& settings);

// The mixed second derivative (d/dx d/dy) of the grey image, saturated to
// 0..255 in the colour bytes; the fourth byte, if any, is 255.
void MakeSobelImage(SourceFrame source, ControlFrame destination, const SobelSettings& settings);

// White line segments found by a probabilistic Hough transform on the Canny
// edges, on an opaque black background.
void MakeHoughImage(SourceFrame source, ControlFrame destination, const HoughSettings& settings);

// The beauty frame with an OpenPose-style stick figure added for every
// skeleton of the host's scene (control/skeleton_image.h).
void MakeSkeletonImage(SourceFrame source, ControlFrame destination,
                       const SkeletonSettings& settings);

}  // namespace controlnet
