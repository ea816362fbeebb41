// How readable a text is as drawn: the contrast ratio of two colours by
// their relative luminance (1 for equal colours, 21 for black on white;
// 4.5 is the least that small text should have), and the ink and paper of
// a picture of text.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

namespace tandra::test {

double ContrastRatio(const QColor& a, const QColor& b);

struct InkOnPaper {
  QColor paper;  // the commonest colour: the background
  QColor ink;    // of the colours that cover a few pixels, the one that stands out most from the paper
  double ratio = 1.0;
  int ink_pixels = 0;  // pixels of exactly the ink's colour
};

// The text's colours in that part of the picture (all of it when `part` is empty).
InkOnPaper TextColours(const QImage& picture, QRect part = QRect());

}  // namespace tandra::test
