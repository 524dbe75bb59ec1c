// The Canny, Sobel and Hough control images: the generators against OpenCV
// called directly with the documented arguments, and their behaviour on
// hand-made frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "control/generator.h"
#include "control_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using controlnet::HoughSettings;
using controltest::BackToColour;
using controltest::Grey;
using controltest::kDefaultHough;
using controltest::ReferenceCanny;
using controltest::ReferenceEdges;
using controltest::ReferenceSobel;
using controltest::ToBytes;
using controltest::View;

// Frames are packed with no gap between rows, so pixel (x, y) starts at byte (y * kWidth + x) *
// channels. The two sizes differ, and kHeight is even, which lets kHeight / 2 = 36 split a frame
// into equal halves.
constexpr int kWidth = 96;
constexpr int kHeight = 72;

// ---- OpenCV called directly: the oracle (control_test_support.h), and Hough --

std::vector<cv::Vec4i> ReferenceSegments(const Bytes& frame, int channels, const HoughSettings& s) {
  std::vector<cv::Vec4i> segments;
  cv::HoughLinesP(ReferenceEdges(frame, kWidth, kHeight, channels, s.edges.threshold1,
                                 s.edges.threshold2, s.edges.kernel_size),
                  segments, s.rho, s.theta, s.threshold, s.min_line_length, s.max_line_gap);
  return segments;
}

// Starts from a black image and draws each reference segment in white, one pixel wide. With four
// channels both the background and the line colour carry 255 in the fourth byte, so that byte is
// 255 everywhere whether or not a line crosses the pixel.
Bytes ReferenceHough(const Bytes& frame, int channels, const HoughSettings& s) {
  cv::Mat image(kHeight, kWidth, channels == 3 ? CV_8UC3 : CV_8UC4,
                cv::Scalar(0, 0, 0, channels == 4 ? 255 : 0));
  for (const cv::Vec4i& l : ReferenceSegments(frame, channels, s)) {
    cv::line(image, {l[0], l[1]}, {l[2], l[3]}, cv::Scalar(255, 255, 255, channels == 4 ? 255 : 0),
             1, cv::LINE_8, 0);
  }
  return ToBytes(image);
}

// ---- the generators -----------------------------------------------------------

// Destinations start as garbage: every byte must be written.
Bytes Garbage(int channels) {
  // 0xCD is neither 0 nor 255, the two values a Canny or Hough image is expected to hold, so a
  // byte left unwritten shows up as a mismatch there.
  return Bytes(static_cast<std::size_t>(kWidth) * kHeight * channels, 0xCD);
}

// Borrows the vector's storage without copying it, so the vector must outlive the returned frame
// and must not be resized while it is in use.
controlnet::SourceFrame In(const Bytes& frame, int channels) {
  return {frame.data(), kWidth, kHeight, channels};
}

// Also only borrows: what a generator writes through this frame lands directly in the caller's
// vector.
controlnet::ControlFrame Out(Bytes& image, int channels) {
  return {image.data(), kWidth, kHeight, channels};
}

// The destination has the same size and channel count as the source, because the generators refuse
// a pair that differs.
Bytes Canny(const Bytes& frame, int channels, float t1, float t2, int k) {
  Bytes out = Garbage(channels);
  controlnet::MakeCannyImage(In(frame, channels), Out(out, channels), {t1, t2, k});
  return out;
}

Bytes Sobel(const Bytes& frame, int channels, int k) {
  Bytes out = Garbage(channels);
  controlnet::MakeSobelImage(In(frame, channels), Out(out, channels), {k});
  return out;
}

Bytes Hough(const Bytes& frame, int channels, const HoughSettings& s) {
  Bytes out = Garbage(channels);
  controlnet::MakeHoughImage(In(frame, channels), Out(out, channels), s);
  return out;
}

// A second set of Hough settings, so that the comparisons don't rest on kDefaultHough alone. Its
// low thresholds and short minimum length let short segments through.
const HoughSettings kOtherHough{2.0, 0.03, 20, 15.0, 4.0, {40.0f, 120.0f, 3}};

// The parameter is the channel count, then the aperture. The parameterised runs register under
// ChannelsAndKernels/EdgeWiring, so the plain TEST that uses the same suite name below neither
// clashes with this fixture nor receives a parameter.
class EdgeWiring : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(EdgeWiring, GeneratorsEqualOpenCVCalledDirectly) {
  const auto [channels, k] = GetParam();
  const Bytes frame = controltest::SyntheticFrame(kWidth, kHeight, channels);
  // Apertures above 3 give much larger gradients, so they need higher thresholds.
  const float scale = k == 3 ? 1.0f : k == 5 ? 8.0f : 64.0f;
  // With k = 5 the scale is 8, so this pair becomes 800 and 1600. The scaled thresholds are whole
  // numbers that float holds exactly, so the float arguments here and the double ones in the
  // reference call are equal.
  EXPECT_EQ(Canny(frame, channels, 100.0f * scale, 200.0f * scale, k),
            ReferenceCanny(frame, kWidth, kHeight, channels, 100.0 * scale, 200.0 * scale, k));
  EXPECT_EQ(Canny(frame, channels, 30.0f * scale, 90.0f * scale, k),
            ReferenceCanny(frame, kWidth, kHeight, channels, 30.0 * scale, 90.0 * scale, k));
  EXPECT_EQ(Sobel(frame, channels, k), ReferenceSobel(frame, kWidth, kHeight, channels, k));
  // The settings are taken by value because the Canny part is replaced for each aperture:
  // kOtherHough's 40 and 120 become 320 and 960 when k = 5.
  for (HoughSettings s : {kDefaultHough, kOtherHough}) {
    s.edges = {s.edges.threshold1 * scale, s.edges.threshold2 * scale, k};
    // Without a segment both images would be plain black, and the comparison that follows would
    // pass without testing any drawing.
    EXPECT_FALSE(ReferenceSegments(frame, channels, s).empty()) << "fixture finds no segment";
    EXPECT_EQ(Hough(frame, channels, s), ReferenceHough(frame, channels, s));
  }
}

INSTANTIATE_TEST_SUITE_P(ChannelsAndKernels, EdgeWiring,
                         ::testing::Combine(::testing::Values(3, 4), ::testing::Values(3, 5, 7)));

// The comparisons above only prove the wiring if the frame tells the settings
// apart: each argument the generators pass must change OpenCV's result here.
TEST(EdgeWiring, FixtureTellsEverySettingApart) {
  const Bytes frame = controltest::SyntheticFrame(kWidth, kHeight, 3);
  const Bytes canny = ReferenceCanny(frame, kWidth, kHeight, 3, 100, 200, 3);
  EXPECT_NE(canny, ReferenceCanny(frame, kWidth, kHeight, 3, 120, 200, 3));
  EXPECT_NE(canny, ReferenceCanny(frame, kWidth, kHeight, 3, 100, 240, 3));
  // Only the gradient norm differs here. The edge map is expanded to three channels first, so that
  // both sides have the same layout and a difference can only come from the pixels.
  EXPECT_NE(canny,
            BackToColour(ReferenceEdges(frame, kWidth, kHeight, 3, 100, 200, 3, /*l2=*/false), 3));
  // Both calls use the thresholds scaled for aperture 5, so that the aperture is the only thing
  // that varies between them.
  EXPECT_NE(ReferenceCanny(frame, kWidth, kHeight, 3, 800, 1600, 5),
            ReferenceCanny(frame, kWidth, kHeight, 3, 800, 1600, 3));
  const Bytes sobel = ReferenceSobel(frame, kWidth, kHeight, 3, 3);
  EXPECT_NE(sobel, ReferenceSobel(frame, kWidth, kHeight, 3, 5));
  EXPECT_NE(sobel, ReferenceSobel(frame, kWidth, kHeight, 3, 3, cv::BORDER_REPLICATE));
  // Channel order: the first byte carries the blue weight.
  cv::Mat rgb_grey;
  cv::cvtColor(View(frame, kWidth, kHeight, 3), rgb_grey, cv::COLOR_RGB2GRAY);
  cv::Mat bgr_grey = Grey(frame, kWidth, kHeight, 3);
  // NORM_INF is the largest absolute difference over all pixels, so a value above zero means that
  // at least one pixel turns a different grey when the first and third bytes swap roles.
  EXPECT_GT(cv::norm(rgb_grey, bgr_grey, cv::NORM_INF), 0.0);
  EXPECT_NE(ReferenceHough(frame, 3, kDefaultHough),
            ReferenceHough(frame, 3, {1.0, 0.017453292, 50, 80.0, 10.0, {100, 200, 3}}));
}

// ---- hand-made frames -----------------------------------------------------------

// Colour bytes all `colour`, the fourth byte (if any) all `fourth`.
void ExpectEveryPixel(const Bytes& image, int channels, uint8_t colour, uint8_t fourth,
                      const char* what) {
  // With four channels, byte 7 gives 7 % 4 == 3 and is compared with `fourth`. ASSERT_EQ leaves
  // only this helper at the first wrong byte; the calling test carries on with its next check.
  for (std::size_t i = 0; i < image.size(); ++i) {
    const bool is_fourth = channels == 4 && i % 4 == 3;
    ASSERT_EQ(image[i], is_fourth ? fourth : colour) << what << " byte " << i;
  }
}

TEST(EdgeImages, UniformFrameGivesNoEdgesNoDerivativeNoSegments) {
  for (int channels : {3, 4}) {
    // The fourth byte is 137 as well, yet 255 is expected in the output, so copying the source's
    // fourth byte through would fail.
    const Bytes frame(static_cast<std::size_t>(kWidth) * kHeight * channels, 137);
    ExpectEveryPixel(Canny(frame, channels, 100, 200, 3), channels, 0, 255, "canny");
    ExpectEveryPixel(Sobel(frame, channels, 3), channels, 0, 255, "sobel");
    ExpectEveryPixel(Hough(frame, channels, kDefaultHough), channels, 0, 255, "hough");
  }
}

TEST(EdgeImages, HorizontalEdgeGivesCannyLineFlatSobelAndHoughSegment) {
  for (int channels : {3, 4}) {
    Bytes frame(static_cast<std::size_t>(kWidth) * kHeight * channels);
    for (int y = 0; y < kHeight; ++y) {
      for (int i = 0; i < kWidth * channels; ++i) {
        // Rows 0 to 35 are 20 and rows 36 to 71 are 220, in every byte of the pixel. The
        // brightness therefore changes from row to row but never along a row.
        frame[static_cast<std::size_t>(y) * kWidth * channels + i] = y < kHeight / 2 ? 20 : 220;
      }
    }
    auto pixel = [&](const Bytes& image, int x, int y) {
      return &image[(static_cast<std::size_t>(y) * kWidth + x) * channels];
    };
    // Rows whose every pixel is white in its colour bytes.
    auto white_rows = [&](const Bytes& image) {
      std::vector<int> rows;
      for (int y = 0; y < kHeight; ++y) {
        bool all = true;
        for (int x = 0; x < kWidth && all; ++x) {
          for (int c = 0; c < 3; ++c) all = all && pixel(image, x, y)[c] == 255;
        }
        if (all) rows.push_back(y);
      }
      return rows;
    };
    auto lit_away_from_edge = [&](const Bytes& image) {
      int lit = 0;
      for (int y = 0; y < kHeight; ++y) {
        // Skips rows 34 to 38, the band where the edge may be drawn. Anything counted outside it
        // is a stray mark.
        if (std::abs(y - kHeight / 2) <= 2) continue;
        for (int x = 0; x < kWidth; ++x) lit += pixel(image, x, y)[0] != 0;
      }
      return lit;
    };

    const Bytes canny = Canny(frame, channels, 100, 200, 3);
    const std::vector<int> canny_rows = white_rows(canny);
    // Must stop the test when it fails, since canny_rows[0] is read next. One row is the thinned
    // edge; a step between rows 35 and 36 gives both the same gradient, so the position is allowed
    // to be one row off.
    ASSERT_EQ(canny_rows.size(), 1u) << channels;
    EXPECT_LE(std::abs(canny_rows[0] - kHeight / 2), 1);
    EXPECT_EQ(lit_away_from_edge(canny), 0);

    // The frame is constant along x, so its horizontal derivative is zero even at the strong step.
    // A derivative taken along y would light up the rows around 36.
    ExpectEveryPixel(Sobel(frame, channels, 3), channels, 0, 255, "sobel");
    ExpectEveryPixel(Sobel(frame, channels, 7), channels, 0, 255, "sobel 7x7");

    const Bytes hough = Hough(frame, channels, kDefaultHough);
    int longest_run = 0;
    for (int y = kHeight / 2 - 2; y <= kHeight / 2 + 2; ++y) {
      int run = 0;
      for (int x = 0; x < kWidth; ++x) {
        // The run restarts at every dark pixel and on every new row, so 50 white pixels must be
        // adjacent in a single row; scattered ones don't add up.
        run = pixel(hough, x, y)[0] == 255 ? run + 1 : 0;
        longest_run = std::max(longest_run, run);
      }
    }
    EXPECT_GE(longest_run, 50) << channels;
    EXPECT_EQ(lit_away_from_edge(hough), 0);
  }
}

TEST(EdgeImages, FourthByteOfTheSourceChangesNothing) {
  const Bytes frame = controltest::SyntheticFrame(kWidth, kHeight, 4);
  Bytes other = frame;
  // The cast keeps the low eight bits, so the fourth bytes vary from pixel to pixel: 3 * 31 = 93,
  // 7 * 31 = 217, and 11 * 31 = 341 becomes 85.
  for (std::size_t i = 3; i < other.size(); i += 4) other[i] = static_cast<uint8_t>(i * 31);
  ASSERT_NE(frame, other);
  EXPECT_EQ(Canny(frame, 4, 100, 200, 3), Canny(other, 4, 100, 200, 3));
  EXPECT_EQ(Sobel(frame, 4, 5), Sobel(other, 4, 5));
  const Bytes hough = Hough(frame, 4, kOtherHough);
  // An all-zero frame has no edges and so yields a blank image. If the fixture matched it, the
  // equality below would hold without any segment having been drawn.
  ASSERT_NE(hough, Hough(Bytes(frame.size(), 0), 4, kOtherHough)) << "fixture draws nothing";
  EXPECT_EQ(hough, Hough(other, 4, kOtherHough));
}

// ---- settings no image can be made from -----------------------------------------

// The installed OpenCV refuses rho and theta only through an internal
// assertion and takes a threshold of 0, so the generator checks all three.
TEST(EdgeImages, HoughRefusesNonPositiveSettings) {
  const Bytes frame = controltest::SyntheticFrame(kWidth, kHeight, 3);
  // Each entry breaks one setting, first with zero and then with a negative value: rho, theta,
  // then threshold. The others stay valid, so the refusal must come from the broken one.
  for (HoughSettings s : {HoughSettings{0.0, 0.0174, 50, 50, 10, {100, 200, 3}},
                          HoughSettings{-1.0, 0.0174, 50, 50, 10, {100, 200, 3}},
                          HoughSettings{1.0, 0.0, 50, 50, 10, {100, 200, 3}},
                          HoughSettings{1.0, -0.5, 50, 50, 10, {100, 200, 3}},
                          HoughSettings{1.0, 0.0174, 0, 50, 10, {100, 200, 3}},
                          HoughSettings{1.0, 0.0174, -3, 50, 10, {100, 200, 3}}}) {
    try {
      Hough(frame, 3, s);
      // Reached only when the call returns normally. An exception of another type, such as
      // cv::Exception, isn't caught below and fails the test too.
      ADD_FAILURE() << "no error for rho " << s.rho << " theta " << s.theta;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "rho, theta and threshold must be positive");
    }
  }
}

TEST(EdgeImages, HoughRefusesResolutionsNoAccumulatorCanHold) {
  const Bytes frame = controltest::SyntheticFrame(kWidth, kHeight, 3);
  // NAN compares false with everything, so a check written as `theta <= 0` would let it pass. A
  // theta of 1e-9 would need about 3.14e9 angle steps to cover pi, more than a 32-bit int can
  // count, and a rho of 1e-7 cuts each pixel into ten million steps.
  for (HoughSettings s : {HoughSettings{1.0, NAN, 50, 50, 10, {100, 200, 3}},
                          HoughSettings{INFINITY, 0.0174, 50, 50, 10, {100, 200, 3}},
                          HoughSettings{1.0, 1e-9, 50, 50, 10, {100, 200, 3}},
                          HoughSettings{1e-7, 0.0174, 50, 50, 10, {100, 200, 3}}}) {
    EXPECT_THROW(Hough(frame, 3, s), std::invalid_argument) << s.rho << " " << s.theta;
  }
  // Fine but sane resolutions still work.
  EXPECT_NO_THROW(Hough(frame, 3, {0.1, 0.001, 50, 50, 10, {100, 200, 3}}));
}

TEST(EdgeImages, RefuseFramesTheyCannotView) {
  const Bytes frame = controltest::SyntheticFrame(kWidth, kHeight, 4);
  Bytes out(frame.size());
  for (auto [width, height, channels] :
       {std::tuple{0, kHeight, 3}, std::tuple{kWidth, -1, 3}, std::tuple{kWidth, kHeight, 2}}) {
    // Source and destination share the same bad shape, so the refusal can't come from a mismatch
    // between the two.
    const controlnet::SourceFrame source{frame.data(), width, height, channels};
    const controlnet::ControlFrame destination{out.data(), width, height, channels};
    EXPECT_THROW(controlnet::MakeCannyImage(source, destination, {100, 200, 3}),
                 std::invalid_argument);
    EXPECT_THROW(controlnet::MakeSobelImage(source, destination, {3}), std::invalid_argument);
  }
  // The shape is valid and matches the destination, which leaves the null pointer as the only
  // reason to refuse.
  EXPECT_THROW(controlnet::MakeSobelImage({nullptr, kWidth, kHeight, 3}, Out(out, 3), {3}),
               std::invalid_argument);
  // A destination of another size or channel count than the source's would be
  // written past its end or with the wrong layout.
  for (const controlnet::ControlFrame destination :
       {controlnet::ControlFrame{out.data(), kWidth, kHeight + 1, 4},
        controlnet::ControlFrame{out.data(), kWidth - 1, kHeight, 4}, Out(out, 3)}) {
    // The extra row would reach 96 * 4 = 384 bytes beyond `out`. The narrower and the
    // three-channel destinations would fit in the buffer, so they show that the shapes must be
    // equal, not merely large enough.
    EXPECT_THROW(controlnet::MakeCannyImage(In(frame, 4), destination, {100, 200, 3}),
                 std::invalid_argument);
    EXPECT_THROW(controlnet::MakeHoughImage(In(frame, 4), destination, kDefaultHough),
                 std::invalid_argument);
  }
}

}  // namespace
