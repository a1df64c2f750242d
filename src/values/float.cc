// Floats as Vesk code sees them: a 32-bit mantissa and a 16-bit exponent,
// d = mantissa * 2^(exponent - 31) with the mantissa normalised like
// frexp's fraction. Save files and the instruction stream carry this pair.
#include <cmath>
#include <cstdint>

#include "values/svalue.h"

void encode_float(double d, int32_t* mantissa, int16_t* exponent) {
  // Not a number has no encoding; it becomes zero rather than garbage.
  if (d == 0.0 || std::isnan(d)) {
    *mantissa = 0;
    *exponent = 0;
    return;
  }
  if (std::isinf(d)) {
    // The largest exponent decodes to infinity again.
    *mantissa = d > 0 ? INT32_C(0x40000000) : -INT32_C(0x40000000);
    *exponent = INT16_MAX;
    return;
  }
  int e = 0;
  double m = std::frexp(d, &e);  // 0.5 <= |m| < 1
  // |m| * 2^31 < 2^31, so the truncated product always fits.
  *mantissa = static_cast<int32_t>(std::trunc(m * 2147483648.0));
  *exponent = static_cast<int16_t>(e);
}

double decode_float(int32_t mantissa, int16_t exponent) {
  return std::ldexp(static_cast<double>(mantissa), static_cast<int>(exponent) - 31);
}

void put_float(svalue* v, double d) {
  v->type = T_FLOAT;
  v->u.pointer = nullptr;
  encode_float(d, &v->u.mantissa, &v->x);
}
