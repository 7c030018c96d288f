#pragma once
// Two-dimensional affine matrices, as matrix(a, b, c, d, e, f) of CSS and SVG:
// x' = a·x + c·y + e, y' = b·x + d·y + f. Each operation computes in double precision and
// stores single precision.
namespace tavra {

struct TTavraMatrix {
  float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

TTavraMatrix MatrixIdentity();
// Applies m2 first, then m1.
TTavraMatrix MatrixMultiply(const TTavraMatrix& m1, const TTavraMatrix& m2);
void MatrixTransformPoint(const TTavraMatrix& m, float x, float y, float& outX, float& outY);
// False (and inverse untouched) when |determinant| < 1e-9.
bool MatrixInvert(const TTavraMatrix& m, TTavraMatrix& inverse);
TTavraMatrix MatrixTranslate(float tx, float ty);
TTavraMatrix MatrixScale(float sx, float sy);
// Degrees; with y pointing down a positive angle turns clockwise.
TTavraMatrix MatrixRotate(float degrees);
TTavraMatrix MatrixRotateAround(float degrees, float cx, float cy);
TTavraMatrix MatrixSkew(float degreesX, float degreesY);

}  // namespace tavra
