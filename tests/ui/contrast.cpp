/*
 * Measures text contrast from pixels: TextColours counts each colour, takes the commonest as paper
 * and the one with the highest ContrastRatio against it as ink.
 */
#include "contrast.h"

#include <QHash>

#include <cmath>

namespace tandra::test {

namespace {

// Undoes the sRGB curve, as luminance is a weighted sum of linear light: 255 gives 1.0, 0 gives 0.
double Channel(int value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& c) {
  return 0.2126 * Channel(c.red()) + 0.7152 * Channel(c.green()) + 0.0722 * Channel(c.blue());
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

InkOnPaper TextColours(const QImage& picture, QRect part) {
  if (part.isEmpty()) part = picture.rect();
  part = part.intersected(picture.rect());
  QHash<QRgb, int> count;
  for (int y = part.top(); y <= part.bottom(); ++y) {
    // Alpha is forced to opaque so that pixels differing only in it count as one colour.
    for (int x = part.left(); x <= part.right(); ++x) ++count[picture.pixel(x, y) | 0xFF000000u];
  }
  InkOnPaper out;
  int most = 0;
  for (auto it = count.cbegin(); it != count.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      out.paper = QColor::fromRgb(it.key());
    }
  }
  // A picture of one colour keeps this: ink equal to paper, ratio 1 and ink_pixels 0.
  out.ink = out.paper;
  // A stray pixel (a corner of a frame, a cursor) is no text.
  constexpr int kFewPixels = 4;
  for (auto it = count.cbegin(); it != count.cend(); ++it) {
    if (it.value() < kFewPixels) continue;
    const double ratio = ContrastRatio(QColor::fromRgb(it.key()), out.paper);
    if (ratio > out.ratio) {
      out.ratio = ratio;
      out.ink = QColor::fromRgb(it.key());
      out.ink_pixels = it.value();
    }
  }
  return out;
}

}  // namespace tandra::test
