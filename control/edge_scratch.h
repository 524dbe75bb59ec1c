// What the edge passes of one close share: the grey image of the beauty frame
// and its Canny edges, each made by the first pass that needs it and reused
// by the next one with the same settings (the same calls on the same bytes
// give the same bytes). Only for the frame and close it was made for.
#pragma once

#include <opencv2/core.hpp>

#include "control/generator.h"

namespace controlnet {

class EdgeScratch {
 public:
  // The grey image of `source`.
  const cv::Mat& Grey(SourceFrame source);
  // Its Canny edges with these settings (L2 gradient).
  const cv::Mat& Edges(SourceFrame source, const CannySettings& settings);

 private:
  SourceFrame source_{nullptr, 0, 0, 0};
  cv::Mat grey_;
  bool have_edges_ = false;
  CannySettings edge_settings_{0.0f, 0.0f, 0};
  cv::Mat edges_;
};

// The generators of control/generator.h, sharing `scratch` with the other
// passes of the close.
void MakeCannyImage(SourceFrame source, ControlFrame destination, const CannySettings& settings,
                    EdgeScratch& scratch);
void MakeSobelImage(SourceFrame source, ControlFrame destination, const SobelSettings& settings,
                    EdgeScratch& scratch);
void MakeHoughImage(SourceFrame source, ControlFrame destination, const HoughSettings& settings,
                    EdgeScratch& scratch);

}  // namespace controlnet
