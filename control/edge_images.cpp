// Canny, Sobel and Hough control images. Both frames are used through cv::Mat
// headers, never copied; the library's colour codes read a pixel as B, G, R
// (, A), so byte 0 carries the blue weight of the grey conversion whatever
// the frame stores there.
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "control/edge_scratch.h"
#include "control/generator.h"
#include "control/generator_checks.h"

namespace controlnet {
namespace {

cv::Mat GreyImage(const cv::Mat& source, int channels) {
  cv::Mat grey;
  cv::cvtColor(source, grey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY, 0);
  return grey;
}

cv::Mat EdgeImage(const cv::Mat& grey, const CannySettings& settings) {
  cv::Mat edges;
  cv::Canny(grey, edges, static_cast<double>(settings.threshold1),
            static_cast<double>(settings.threshold2), settings.kernel_size, /*L2gradient=*/true);
  return edges;
}

// The destination view has exactly the size and type the conversion makes, so
// the library writes the control image's own bytes and allocates nothing.
void ConvertIntoDestination(const cv::Mat& one_channel, cv::Mat& destination, int channels) {
  const uchar* const buffer = destination.data;
  cv::cvtColor(one_channel, destination, channels == 3 ? cv::COLOR_GRAY2BGR : cv::COLOR_GRAY2BGRA,
               0);
  if (destination.data != buffer) {
    throw std::logic_error("the colour conversion did not write into the control image");
  }
}

// The accumulator has one row per angle step (pi / theta) and one column per
// distance step across the image (((width + height) * 2 + 1) / rho), and
// every edge point votes once per angle. Both are bounded by what a real
// frame can use: 2^13 angles (a theta of 0.022 degrees, a 45th of the default
// one degree) are more than the angles a line across a 1920 x 1080 frame can
// tell apart (one pixel along its diagonal: about 6900); 2^25 cells (128 MiB)
// are about three times what one degree at rho 1 needs on a 16384 x 16384
// frame (180 x 65537). The angles need their own bound: with a coarse rho
// there are few cells per angle, and the vote still costs every angle.
// bench_generators' hough_at_bound times the image at both bounds.
constexpr double kMaxHoughAngles = 8192.0;                // 2^13
constexpr double kMaxHoughAccumulatorCells = 33554432.0;  // 2^25

// The installed library refuses a non-positive rho or theta only through an
// internal assertion on the accumulator size, and takes a threshold of 0 (a
// candidate line at every edge pixel): all three are refused here, clearly.
void CheckHoughSettings(const HoughSettings& settings, int width, int height) {
  const double rho = settings.rho;
  const double theta = settings.theta;
  if (!std::isfinite(rho) || !std::isfinite(theta)) {
    throw std::invalid_argument("rho and theta must be finite");
  }
  if (!(rho > 0.0 && theta > 0.0 && settings.threshold > 0)) {
    throw std::invalid_argument("rho, theta and threshold must be positive");
  }
  const double angles = std::nearbyint(CV_PI / theta);
  const double distances = ((static_cast<double>(width) + height) * 2.0 + 1.0) / rho;
  if (!(angles <= kMaxHoughAngles)) {
    throw std::invalid_argument(
        "theta is too fine (the Hough accumulator would exceed 2^13 "
        "angles)");
  }
  // With no distance step (rounded to 0) the library still votes, outside
  // its accumulator; a rho beyond the image's whole distance range finds
  // nothing anyway.
  if (!(distances >= 1.0)) {
    throw std::invalid_argument(
        "rho is too coarse for this image (the Hough accumulator would "
        "have no distance step)");
  }
  if (!(angles * std::nearbyint(distances) <= kMaxHoughAccumulatorCells)) {
    throw std::invalid_argument(
        "rho and theta are too fine for this image (the Hough "
        "accumulator would exceed 2^25 cells)");
  }
}

}  // namespace

const cv::Mat& EdgeScratch::Grey(SourceFrame source) {
  if (grey_.empty() || source.pixels != source_.pixels || source.width != source_.width ||
      source.height != source_.height || source.channels != source_.channels) {
    have_edges_ = false;
    grey_ = GreyImage(MatOver(source), source.channels);
    source_ = source;
  }
  return grey_;
}

const cv::Mat& EdgeScratch::Edges(SourceFrame source, const CannySettings& settings) {
  const cv::Mat& grey = Grey(source);
  // Exact comparison: other thresholds are other edges.
  if (!have_edges_ ||
      !(settings.threshold1 == edge_settings_.threshold1 &&
        settings.threshold2 == edge_settings_.threshold2) ||
      settings.kernel_size != edge_settings_.kernel_size) {
    have_edges_ = false;
    edges_ = EdgeImage(grey, settings);
    edge_settings_ = settings;
    have_edges_ = true;
  }
  return edges_;
}

void MakeCannyImage(SourceFrame source, ControlFrame destination, const CannySettings& settings) {
  EdgeScratch scratch;
  MakeCannyImage(source, destination, settings, scratch);
}

void MakeCannyImage(SourceFrame source, ControlFrame destination, const CannySettings& settings,
                    EdgeScratch& scratch) {
  CheckFrames(source, destination);
  const cv::Mat& edges = scratch.Edges(source, settings);
  cv::Mat view = MatOver(destination);
  ConvertIntoDestination(edges, view, destination.channels);
}

void MakeSobelImage(SourceFrame source, ControlFrame destination, const SobelSettings& settings) {
  EdgeScratch scratch;
  MakeSobelImage(source, destination, settings, scratch);
}

void MakeSobelImage(SourceFrame source, ControlFrame destination, const SobelSettings& settings,
                    EdgeScratch& scratch) {
  CheckFrames(source, destination);
  const cv::Mat& grey = scratch.Grey(source);
  // One mixed derivative, saturated to 8 bits: negative responses become 0.
  cv::Mat derivative;
  cv::Sobel(grey, derivative, CV_8U, 1, 1, settings.kernel_size, 1.0, 0.0, cv::BORDER_DEFAULT);
  cv::Mat view = MatOver(destination);
  ConvertIntoDestination(derivative, view, destination.channels);
}

void MakeHoughImage(SourceFrame source, ControlFrame destination, const HoughSettings& settings) {
  EdgeScratch scratch;
  MakeHoughImage(source, destination, settings, scratch);
}

void MakeHoughImage(SourceFrame source, ControlFrame destination, const HoughSettings& settings,
                    EdgeScratch& scratch) {
  CheckFrames(source, destination);
  CheckHoughSettings(settings, source.width, source.height);
  const cv::Mat& edges = scratch.Edges(source, settings.edges);
  std::vector<cv::Vec4i> segments;
  cv::HoughLinesP(edges, segments, settings.rho, settings.theta, settings.threshold,
                  settings.min_line_length, settings.max_line_gap);

  cv::Mat view = MatOver(destination);
  const int channels = destination.channels;
  // The segments alone are the image: they go on opaque black, not on the
  // previous pass's image or on whatever the fresh buffer held.
  view.setTo(cv::Scalar(0, 0, 0, channels == 4 ? 255 : 0));
  const cv::Scalar white(255, 255, 255, channels == 4 ? 255 : 0);
  for (const cv::Vec4i& s : segments) {
    cv::line(view, cv::Point(s[0], s[1]), cv::Point(s[2], s[3]), white, 1, cv::LINE_8, 0);
  }
}

}  // namespace controlnet
