// Shared by the tests that check control images: a synthetic frame with
// edges, lines and colour, OpenCV called directly as the oracle of the edge
// images, and the node's default Hough settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "control/generator.h"

namespace controltest {

// Deterministic: a colour gradient, a few filled rectangles with long straight
// borders, a diagonal band, small squares of rising contrast and some noise; `channels` 3 or 4 (the
// fourth byte varies too, so nothing may depend on it by accident).
inline std::vector<uint8_t> SyntheticFrame(int width, int height, int channels, uint32_t seed = 1) {
  std::vector<uint8_t> frame(static_cast<std::size_t>(width) * height * channels);
  uint32_t state = seed * 2654435761u + 1u;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 24) % 9) - 4;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int c[4] = {(x * 3 + y) % 256, (y * 4) % 256, (x * 2 + y * 3) % 256, (x * y) % 256};
      if (x > width / 8 && x < width * 7 / 8 && y > height / 5 && y < height / 2) {
        c[0] = 230, c[1] = 40, c[2] = 90;
      }
      if (x > width / 3 && x < width * 2 / 3 && y > height * 3 / 5 && y < height * 9 / 10) {
        c[0] = 20, c[1] = 200, c[2] = 250;
      }
      if (std::abs((x - y) - width / 4) < 3) c[0] = 0, c[1] = 0, c[2] = 0;
      // Small squares of rising contrast, each its own edge: thresholds and
      // apertures decide which of them show.
      if (x < width / 3 && y > height * 3 / 5) {
        const int lx = x, ly = y - height * 3 / 5 - 1;
        const int index = lx / 8 + 4 * (ly / 8);
        const bool inside = lx % 8 >= 2 && lx % 8 <= 5 && ly % 8 >= 2 && ly % 8 <= 5;
        c[0] = c[1] = c[2] = 128 + (inside ? 25 + 5 * index : 0);
      }
      uint8_t* p = &frame[(static_cast<std::size_t>(y) * width + x) * channels];
      for (int i = 0; i < channels; ++i) {
        const int v = c[i] + (i < 3 ? noise() : 0);
        p[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return frame;
}

// ---- OpenCV called directly: the oracle of the edge images --------------------

// A view of width x height pixels of 3 or 4 bytes, not a copy.
inline cv::Mat View(const std::vector<uint8_t>& bytes, int width, int height, int channels) {
  return cv::Mat(height, width, channels == 3 ? CV_8UC3 : CV_8UC4,
                 const_cast<uint8_t*>(bytes.data()));
}

inline std::vector<uint8_t> ToBytes(const cv::Mat& image) {
  EXPECT_TRUE(image.isContinuous());
  return std::vector<uint8_t>(image.data, image.data + image.total() * image.elemSize());
}

inline cv::Mat Grey(const std::vector<uint8_t>& frame, int width, int height, int channels) {
  cv::Mat grey;
  cv::cvtColor(View(frame, width, height, channels), grey,
               channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
  return grey;
}

inline std::vector<uint8_t> BackToColour(const cv::Mat& one_channel, int channels) {
  cv::Mat colour;
  cv::cvtColor(one_channel, colour, channels == 3 ? cv::COLOR_GRAY2BGR : cv::COLOR_GRAY2BGRA);
  return ToBytes(colour);
}

inline cv::Mat ReferenceEdges(const std::vector<uint8_t>& frame, int width, int height,
                              int channels, double t1, double t2, int k, bool l2 = true) {
  cv::Mat edges;
  cv::Canny(Grey(frame, width, height, channels), edges, t1, t2, k, l2);
  return edges;
}

inline std::vector<uint8_t> ReferenceCanny(const std::vector<uint8_t>& frame, int width, int height,
                                           int channels, double t1, double t2, int k) {
  return BackToColour(ReferenceEdges(frame, width, height, channels, t1, t2, k), channels);
}

inline std::vector<uint8_t> ReferenceSobel(const std::vector<uint8_t>& frame, int width, int height,
                                           int channels, int k,
                                           int border = cv::BORDER_REFLECT_101) {
  cv::Mat derivative;
  cv::Sobel(Grey(frame, width, height, channels), derivative, CV_8U, 1, 1, k, 1.0, 0.0, border);
  return BackToColour(derivative, channels);
}

// The node's defaults; houghTheta is a float parameter, so pi / 180 as a float.
inline const controlnet::HoughSettings kDefaultHough{
    1.0, static_cast<double>(0.017453292f), 50, 50.0, 10.0, {100.0f, 200.0f, 3}};

}  // namespace controltest
