// What the edge passes of one close share: the grey image of the beauty frame
// and its Canny edges, each made by the first pass that needs it and reused
// by the next one with the same settings (the same calls on the same bytes
// give the same bytes). Only for the frame and close it was made for.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace controlnet {

class EdgeScratch {
 public:
  // The grey image of `source` (width x height x channels).
  const cv::Mat& Grey(const uint8_t* source, int width, int height, int channels);
  // Its Canny edges with these settings (L2 gradient).
  const cv::Mat& Edges(const uint8_t* source, int width, int height, int channels,
                       float threshold1, float threshold2, int kernel_size);

 private:
  const uint8_t* source_ = nullptr;
  int width_ = 0, height_ = 0, channels_ = 0;
  cv::Mat grey_;
  bool have_edges_ = false;
  float threshold1_ = 0.0f, threshold2_ = 0.0f;
  int kernel_size_ = 0;
  cv::Mat edges_;
};

// The generators of control/generator.h, sharing `scratch` with the other
// passes of the close.
void MakeCannyImage(const uint8_t* source, uint8_t* destination, int width, int height,
                    int channels, float threshold1, float threshold2, int kernel_size,
                    EdgeScratch& scratch);
void MakeSobelImage(const uint8_t* source, uint8_t* destination, int width, int height,
                    int channels, int kernel_size, EdgeScratch& scratch);
void MakeHoughImage(const uint8_t* source, uint8_t* destination, int width, int height,
                    int channels, double rho, double theta, int threshold,
                    double min_line_length, double max_line_gap, float threshold1,
                    float threshold2, int kernel_size, EdgeScratch& scratch);

}  // namespace controlnet
