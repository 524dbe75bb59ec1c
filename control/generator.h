// The control-image generators. Every generator takes the same five leading
// arguments, then its own settings:
//   source       the beauty frame, width x height pixels of `channels` bytes,
//                rows top to bottom, no padding; only read;
//   destination  the control image, same size and layout; written;
//   width, height, channels (3 or 4).
// A generator returns nothing; once it returns, `destination` holds the image.
// Failures leave as exceptions (the image library's cv::Exception, or a
// std::exception for arguments no image can be made from); the caller decides
// what a failed pass means.
#pragma once

#include <cstdint>

namespace controlnet {

// Canny edges: 255 in the colour bytes on edge pixels, 0 elsewhere; the
// fourth byte, if any, is 255.
void MakeCannyImage(const uint8_t* source, uint8_t* destination, int width, int height,
                    int channels, float threshold1, float threshold2, int kernel_size);

// The mixed second derivative (d/dx d/dy) of the grey image, saturated to
// 0..255 in the colour bytes; the fourth byte, if any, is 255.
void MakeSobelImage(const uint8_t* source, uint8_t* destination, int width, int height,
                    int channels, int kernel_size);

// White line segments found by a probabilistic Hough transform on the Canny
// edges, on an opaque black background.
void MakeHoughImage(const uint8_t* source, uint8_t* destination, int width, int height,
                    int channels, double rho, double theta, int threshold,
                    double min_line_length, double max_line_gap, float threshold1,
                    float threshold2, int kernel_size);

// The beauty frame with an OpenPose-style stick figure added for every
// skeleton of the host's scene (control/skeleton_image.h).
void MakeSkeletonImage(const uint8_t* source, uint8_t* destination, int width, int height,
                       int channels, float joint_radius, float joint_opacity);

}  // namespace controlnet
