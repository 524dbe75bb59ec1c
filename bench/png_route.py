"""The way a user would otherwise get the Canny and Hough control images: read
the beauty the renderer saved as PNG and make them with OpenCV, here with the
driver's default settings (Canny thresholds 100 and 200, aperture 3, L2
gradient; Hough rho 1, theta one degree in single precision, threshold 50,
minimum length 50, maximum gap 10; white segments on black).

    png_route.py BEAUTY.png [OUT_DIR]

With OUT_DIR the two images are written there as raw bytes (canny.raw,
hough.raw), so that a benchmark can check they equal the driver's."""
import sys

import cv2
import numpy as np


def main():
    image = cv2.imread(sys.argv[1], cv2.IMREAD_COLOR)
    if image is None:
        sys.exit("cannot read " + sys.argv[1])
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    edges = cv2.Canny(grey, 100.0, 200.0, apertureSize=3, L2gradient=True)
    canny = cv2.cvtColor(edges, cv2.COLOR_GRAY2BGR)
    segments = cv2.HoughLinesP(edges, 1.0, float(np.float32(np.pi / 180.0)), 50,
                               minLineLength=50.0, maxLineGap=10.0)
    hough = np.zeros_like(image)
    if segments is not None:
        for x1, y1, x2, y2 in segments[:, 0]:
            cv2.line(hough, (int(x1), int(y1)), (int(x2), int(y2)), (255, 255, 255), 1, cv2.LINE_8)
    if len(sys.argv) > 2:
        canny.tofile(sys.argv[2] + "/canny.raw")
        hough.tofile(sys.argv[2] + "/hough.raw")


if __name__ == "__main__":
    main()
