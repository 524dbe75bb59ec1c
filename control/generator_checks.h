// What every generator checks of its two frames before it makes a cv::Mat
// over them, and those headers.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "control/generator.h"

namespace controlnet {

inline void CheckFrames(SourceFrame source, ControlFrame destination) {
  if (source.pixels == nullptr || destination.pixels == nullptr) {
    throw std::invalid_argument("no source or destination pixels");
  }
  if (source.width <= 0 || source.height <= 0) {
    throw std::invalid_argument("the image has no pixels");
  }
  if (source.channels != 3 && source.channels != 4) {
    throw std::invalid_argument("channels must be 3 or 4");
  }
  if (destination.width != source.width || destination.height != source.height ||
      destination.channels != source.channels) {
    throw std::invalid_argument("the destination does not have the source's size and channels");
  }
}

inline int ImageType(int channels) { return channels == 3 ? CV_8UC3 : CV_8UC4; }

// Headers over the caller's bytes, never copies; the source is only read.
inline cv::Mat MatOver(SourceFrame frame) {
  return cv::Mat(frame.height, frame.width, ImageType(frame.channels),
                 const_cast<uint8_t*>(frame.pixels));
}

inline cv::Mat MatOver(ControlFrame frame) {
  return cv::Mat(frame.height, frame.width, ImageType(frame.channels), frame.pixels);
}

}  // namespace controlnet
