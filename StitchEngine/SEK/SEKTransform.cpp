// Point transforms between a frame's image plane (film) and the projection surface (picture)
// in Q12 fixed point: 64-bit products shifted right by 12, signed 64-bit divisions toward
// zero. Products and sums saturate where the 64 bits would overflow (only on inputs far beyond
// any frame or panorama), so every defined result is the plain fixed-point one.
#include <cmath>
#include <cstdint>

#include "lumi_stitch_geometry.h"
#include "lumi_stitch_projection.h"

namespace {

// Maps points between a camera frame and a cylindrical or spherical surface, in both directions.
// Going to the picture, a point is rotated, scaled onto the surface, and its angles are turned
// into arc lengths. Going back, arc lengths become angles, the surface point is rebuilt, rotated
// by the transposed matrix and divided by depth. Rotations are nine row-major Q12 integers, as the
// matrix converter at the end produces. The caller must set the point's scale first: it is the
// surface radius on the way to the picture and the film's projection factor on the way back, while
// the third input value takes the other role.
constexpr double kTwoPi = 6.283185307179586;

inline int64_t Mul(int64_t a, int64_t b) {
  int64_t r;
  // An overflowing product has two non-zero factors, so their signs alone tell which end to
  // saturate to.
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return r;
}
inline int64_t Add(int64_t a, int64_t b) {
  int64_t r;
  // Addition can overflow only when both terms have the same sign, so the sign of a is enough.
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}
// INT64_MIN / -1 is the one quotient that does not fit. The divisor must not be zero; callers
// check or replace it beforehand.
inline int64_t Div(int64_t a, int64_t b) {
  if (a == INT64_MIN && b == -1) return INT64_MAX;
  return a / b;
}
inline uint64_t Square(int64_t a) {
  // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN defined.
  const uint64_t m = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  uint64_t r;
  if (m > 0xFFFFFFFFull || __builtin_mul_overflow(m, m, &r)) return UINT64_MAX;
  return r;
}
inline uint64_t SumSq(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline int32_t ToI32(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }
inline int64_t Trunc(double v) {
  // NaN becomes 0. The limits below sit just inside the int64 range, since converting an
  // out-of-range double is undefined.
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Row k of the rotation times p, shifted back: (r[3k] p0 + r[3k+1] p1 + r[3k+2] p2) >> 12.
inline int64_t Row(const int32_t* r, int k, const int64_t p[3]) {
  // The shift comes after the sum, so the three products share one rounding. It rounds down rather
  // than toward zero: a sum of -1 gives -1, not 0.
  return Add(Add(Mul(r[3 * k], p[0]), Mul(r[3 * k + 1], p[1])), Mul(r[3 * k + 2], p[2])) >> 12;
}
// Column j (the transposed rotation) times q, shifted back.
inline int64_t Col(const int32_t* r, int j, const int64_t q[3]) {
  // For a rotation the transpose is the inverse, so this undoes Row up to rounding.
  return Add(Add(Mul(r[j], q[0]), Mul(r[3 + j], q[1])), Mul(r[6 + j], q[2])) >> 12;
}

// Azimuth in [0, 2 pi) from the forward direction toward plus `a`, in Q12 radians.
int64_t AzimuthQ(int64_t a, int64_t c, int64_t d) {
  double t;
  if (d == 0) {
    t = 1.0;  // no extent across the axis: taken as forward
  } else {
    t = -static_cast<double>(c) / static_cast<double>(d);
    // d comes from a rounded root and can end up smaller than the magnitude of c; without the
    // clamp acos would then return NaN.
    if ((c < 0 ? -c : c) > d) t = t > 0 ? 1.0 : -1.0;
  }
  const double theta = a >= 0 ? std::acos(t) : kTwoPi - std::acos(t);
  return Trunc(theta * 4096.0);
}

// With scale 2000, an identity rotation and input (1000, 500, 0), rho is 1000, a is 2000 and b is
// 1000. The azimuth is 6433, so the horizontal form yields u = 6433 * 2000 >> 12 = 3141 and v =
// 1000.
void Film2PictureCylinder(PtmPoint* pt, const int32_t* in, const int32_t* rot, bool vertical) {
  const int64_t s = pt->scale;
  // The camera looks along negative z, so the film distance enters with its sign flipped.
  const int64_t p[3] = {in[0], in[1], -static_cast<int64_t>(in[2])};
  int64_t r[3] = {Row(rot, 0, p), Row(rot, 1, p), Row(rot, 2, p)};
  // The axis-facing component (x for the horizontal cylinder, y for the vertical one).
  const int ax = vertical ? 1 : 0, other = vertical ? 0 : 1;
  int64_t rho = static_cast<int64_t>(RSE_SFMSqrt64(SumSq(Square(r[ax]), Square(r[2]))));
  // A point on the cylinder's axis has no direction around it. A unit sideways vector is
  // substituted to avoid dividing by zero, which places the point a quarter turn from forward.
  if (rho < 1) {
    rho = 1;
    r[ax] = 1;
    r[2] = 0;
  }
  const int64_t a = Div(Mul(r[ax], s), rho), b = Div(Mul(s, r[other]), rho), c = Div(Mul(r[2], s), rho);
  const int64_t d = static_cast<int64_t>(RSE_SFMSqrt64(SumSq(Square(a), Square(c))));
  const int64_t along = Mul(AzimuthQ(a, c, d), s) >> 12;
  if (vertical) {
    pt->u = ToI32(b);
    pt->v = ToI32(along);
  } else {
    pt->u = ToI32(along);
    pt->v = ToI32(b);
  }
}

void Film2PictureSphere(PtmPoint* pt, const int32_t* in, const int32_t* rot, bool vertical) {
  const int64_t s = pt->scale;
  const int64_t p[3] = {in[0], in[1], -static_cast<int64_t>(in[2])};
  int64_t r[3] = {Row(rot, 0, p), Row(rot, 1, p), Row(rot, 2, p)};
  int64_t rho = static_cast<int64_t>(RSE_SFMSqrt64(SumSq(SumSq(Square(r[0]), Square(r[1])), Square(r[2]))));
  // A zero vector is sent to the pole of the chosen orientation, so the divisions below stay
  // defined.
  if (rho < 1) {
    rho = 1;
    r[0] = vertical ? 1 : 0;
    r[1] = vertical ? 0 : 1;
    r[2] = 0;
  }
  const int64_t a = Div(Mul(r[0], s), rho), b = Div(Mul(r[1], s), rho), c = Div(Mul(r[2], s), rho);
  if (!vertical) {
    // Measured again from the truncated components, so it can differ slightly from s. The vertical
    // form multiplies by s directly, and the two are not interchangeable to the last unit.
    const int64_t L = static_cast<int64_t>(RSE_SFMSqrt64(SumSq(SumSq(Square(a), Square(b)), Square(c))));
    const int64_t d = static_cast<int64_t>(RSE_SFMSqrt64(SumSq(Square(a), Square(c))));
    const int64_t thetaQ = AzimuthQ(a, c, d);
    // At a pole d is 0; the floating-point division then gives infinity and atan a quarter turn.
    // With a zero scale it is 0/0, and Trunc turns the NaN into 0.
    const double phi = std::atan(static_cast<double>(b) / static_cast<double>(d));
    const int64_t phiQ = Trunc(phi * 4096.0);
    pt->u = ToI32(Mul(thetaQ, L) >> 12);
    pt->v = ToI32(Mul(L, phiQ) >> 12);
  } else {
    const int64_t d = static_cast<int64_t>(RSE_SFMSqrt64(SumSq(Square(b), Square(c))));
    const int64_t thetaQ = AzimuthQ(b, c, d);
    const double phi = std::atan(static_cast<double>(a) / static_cast<double>(d));
    const int64_t phiQ = Trunc(phi * 4096.0);
    pt->v = ToI32(Mul(s, thetaQ) >> 12);
    pt->u = ToI32(Mul(s, phiQ) >> 12);
  }
}

// Rotates the surface point back into the camera and divides by its depth; 0 at depth 0.
int32_t Project(PtmPoint* pt, const int64_t q[3], const int32_t* rot) {
  const int64_t f = pt->scale;
  const int64_t d0 = Col(rot, 0, q), d1 = Col(rot, 1, q), d2 = Col(rot, 2, q);
  if (d2 == 0) return 0;
  pt->u = ToI32(Div(Mul(-d0, f), d2));
  pt->v = ToI32(Div(Mul(f, -d1), d2));
  return 1;
}

int32_t Picture2FilmCylinder(PtmPoint* pt, const int32_t* in, const int32_t* rot, bool vertical) {
  const int64_t S = in[2];
  if (S == 0) return 0;  // no surface to map from
  // Arc length over radius gives the angle in Q12. For 3141 on radius 2000 this is 6432, about
  // 1.5703 radians, so sinT is 1999 and cosT is 0: a round trip can lose a unit to truncation.
  const int64_t thetaQ = (static_cast<int64_t>(vertical ? in[1] : in[0]) * 4096) / S;
  const double theta = thetaQ / 4096.0;
  const int64_t sinT = Trunc(static_cast<double>(S) * std::sin(theta));
  const int64_t cosT = Trunc(static_cast<double>(-S) * std::cos(theta));
  int64_t q[3];
  if (vertical) {
    q[0] = in[0];
    q[1] = sinT;
  } else {
    q[0] = sinT;
    q[1] = in[1];
  }
  q[2] = cosT;
  return Project(pt, q, rot);
}

int32_t Picture2FilmSphere(PtmPoint* pt, const int32_t* in, const int32_t* rot, bool vertical) {
  const int64_t S = in[2];
  if (S == 0) return 0;
  // The angle is cut to whole Q12 steps before returning to radians; the factor is exactly 1/4096.
  const double a = static_cast<double>((static_cast<int64_t>(in[0]) * 4096) / S) * 0.000244140625;
  const double b = static_cast<double>((static_cast<int64_t>(in[1]) * 4096) / S) * 0.000244140625;
  const double sd = static_cast<double>(S);
  int64_t q[3];
  // The orientations differ in which angle is measured from the equator: b here, with its sine on
  // y, and a in the other branch, with its sine on x.
  if (!vertical) {  // a: longitude theta, b: latitude phi
    q[0] = Trunc(sd * std::cos(b) * std::sin(a));
    q[1] = Trunc(sd * std::sin(b));
    q[2] = Trunc(std::cos(b) * (-sd) * std::cos(a));
  } else {  // a: alpha, b: beta
    q[0] = Trunc(sd * std::sin(a));
    q[1] = Trunc(sd * std::cos(a) * std::sin(b));
    q[2] = Trunc(std::cos(a) * (-sd) * std::cos(b));
  }
  return Project(pt, q, rot);
}

}  // namespace

extern "C" {

LUMI_API void RSE_PTMFilm2Picture_Horz_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  if (point && in && rotation) Film2PictureCylinder(point, in, rotation, false);
}
LUMI_API void RSE_PTMFilm2Picture_Vert_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  if (point && in && rotation) Film2PictureCylinder(point, in, rotation, true);
}
LUMI_API void RSE_PTMFilm2Picture_Horz_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  if (point && in && rotation) Film2PictureSphere(point, in, rotation, false);
}
LUMI_API void RSE_PTMFilm2Picture_Vert_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  if (point && in && rotation) Film2PictureSphere(point, in, rotation, true);
}
// In the four functions of this direction, 0 can mean a null argument, a zero radius or a zero
// depth, and the point's u and v are then not written.
LUMI_API int32_t RSE_PTMPicture2Film_Horz_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  return point && in && rotation ? Picture2FilmCylinder(point, in, rotation, false) : 0;
}
LUMI_API int32_t RSE_PTMPicture2Film_Vert_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  return point && in && rotation ? Picture2FilmCylinder(point, in, rotation, true) : 0;
}
LUMI_API int32_t RSE_PTMPicture2Film_Horz_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  return point && in && rotation ? Picture2FilmSphere(point, in, rotation, false) : 0;
}
LUMI_API int32_t RSE_PTMPicture2Film_Vert_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation) {
  return point && in && rotation ? Picture2FilmSphere(point, in, rotation, true) : 0;
}

// The model number already fixes a cylinder's orientation, so vertical is read only for spheres.
// Any model other than 0 or 1 is treated as a sphere, and the inverse below must keep the same
// mapping.
LUMI_API void PTMFilm2PictureByModel(PtmPoint* point, const int32_t* in, const int32_t* rotation, int32_t model,
                                     int32_t vertical) {
  if (model == 0)
    RSE_PTMFilm2Picture_Horz_Cylinder_FP(point, in, rotation);
  else if (model == 1)
    RSE_PTMFilm2Picture_Vert_Cylinder_FP(point, in, rotation);
  else if (vertical == 0)
    RSE_PTMFilm2Picture_Horz_Sphere_FP(point, in, rotation);
  else
    RSE_PTMFilm2Picture_Vert_Sphere_FP(point, in, rotation);
}

LUMI_API int32_t PTMPicture2FilmByModel(PtmPoint* point, const int32_t* in, const int32_t* rotation, int32_t model,
                                        int32_t vertical) {
  if (model == 0) return RSE_PTMPicture2Film_Horz_Cylinder_FP(point, in, rotation);
  if (model == 1) return RSE_PTMPicture2Film_Vert_Cylinder_FP(point, in, rotation);
  return vertical == 0 ? RSE_PTMPicture2Film_Horz_Sphere_FP(point, in, rotation)
                       : RSE_PTMPicture2Film_Vert_Sphere_FP(point, in, rotation);
}

LUMI_API void PWSMatrixFixedPoint(int32_t out[9], const double matrix[9]) {
  if (!out || !matrix) return;
  // Truncates toward zero: 1.0 becomes 4096, and 0.7071 and -0.7071 become 2896 and -2896.
  for (int k = 0; k < 9; ++k) out[k] = ToI32(Trunc(matrix[k] * 4096.0));
}

}  // extern "C"
