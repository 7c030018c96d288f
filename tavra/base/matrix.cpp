/*
 * Builds, combines, applies and inverts affine matrices as pure functions on values. Composite
 * transforms are made by multiplying simple ones, with the rightmost factor acting on the point
 * first.
 */
#include "tavra/base/matrix.h"

#include <cmath>

namespace tavra {

namespace {
constexpr double kRadiansPerDegree = 0.017453292519943295;
float F(double v) { return static_cast<float>(v); }
}  // namespace

TTavraMatrix MatrixIdentity() { return {}; }

TTavraMatrix MatrixMultiply(const TTavraMatrix& m1, const TTavraMatrix& m2) {
  const double a1 = m1.a, b1 = m1.b, c1 = m1.c, d1 = m1.d, e1 = m1.e, f1 = m1.f;
  const double a2 = m2.a, b2 = m2.b, c2 = m2.c, d2 = m2.d, e2 = m2.e, f2 = m2.f;
  return {F(a1 * a2 + c1 * b2),      F(b1 * a2 + d1 * b2),      F(a1 * c2 + c1 * d2),
          F(b1 * c2 + d1 * d2),      F(a1 * e2 + c1 * f2 + e1), F(b1 * e2 + d1 * f2 + f1)};
}

void MatrixTransformPoint(const TTavraMatrix& m, float x, float y, float& outX, float& outY) {
  // x and y are copies, so the outputs may be the very variables the caller passed in.
  outX = F(static_cast<double>(m.a) * x + static_cast<double>(m.c) * y + m.e);
  outY = F(static_cast<double>(m.b) * x + static_cast<double>(m.d) * y + m.f);
}

bool MatrixInvert(const TTavraMatrix& m, TTavraMatrix& inverse) {
  // The determinant is rounded to single precision before the test. Scaling by 2 and 4 gives 8 and
  // inverts to 0.5 and 0.25; scaling both axes by 0.00001 gives about 1e-10 and is refused.
  const double det = F(static_cast<double>(m.a) * m.d - static_cast<double>(m.b) * m.c);
  if (std::fabs(det) < 1e-9) return false;
  inverse = {F(m.d / det),
             F(-m.b / det),
             F(-m.c / det),
             F(m.a / det),
             F((static_cast<double>(m.c) * m.f - static_cast<double>(m.d) * m.e) / det),
             F((static_cast<double>(m.b) * m.e - static_cast<double>(m.a) * m.f) / det)};
  return true;
}

TTavraMatrix MatrixTranslate(float tx, float ty) { return {1, 0, 0, 1, tx, ty}; }
TTavraMatrix MatrixScale(float sx, float sy) { return {sx, 0, 0, sy, 0, 0}; }

TTavraMatrix MatrixRotate(float degrees) {
  // The angle is rounded to float first, so 90 degrees yields a cosine near -4.4e-8, not exactly
  // zero.
  const float r = F(degrees * kRadiansPerDegree);
  const float s = F(std::sin(static_cast<double>(r)));
  const float k = F(std::cos(static_cast<double>(r)));
  return {k, s, -s, k, 0, 0};
}

TTavraMatrix MatrixRotateAround(float degrees, float cx, float cy) {
  // Moves the centre to the origin, rotates, then moves it back, so (cx, cy) stays in place.
  return MatrixMultiply(MatrixMultiply(MatrixTranslate(cx, cy), MatrixRotate(degrees)), MatrixTranslate(-cx, -cy));
}

TTavraMatrix MatrixSkew(float degreesX, float degreesY) {
  // The y angle goes into b and the x angle into c: 45 and 0 give x' = x + y.
  return {1, F(std::tan(degreesY * kRadiansPerDegree)), F(std::tan(degreesX * kRadiansPerDegree)), 1, 0, 0};
}

}  // namespace tavra
