// What every generator checks of its five leading arguments before it makes a
// cv::Mat over them, and the image type of a frame.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace controlnet {

inline void CheckFrame(const uint8_t* source, const uint8_t* destination, int width, int height,
                       int channels) {
  if (source == nullptr || destination == nullptr) {
    throw std::invalid_argument("no source or destination pixels");
  }
  if (width <= 0 || height <= 0) throw std::invalid_argument("the image has no pixels");
  if (channels != 3 && channels != 4) throw std::invalid_argument("channels must be 3 or 4");
}

inline int ImageType(int channels) { return channels == 3 ? CV_8UC3 : CV_8UC4; }

}  // namespace controlnet
