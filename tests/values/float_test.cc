// The float encoding programs and save files see: known encodings, round
// trips, mantissas at the edge of 32 bits, and the values a double can
// hold that the encoding cannot (infinity, not a number).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "values/svalue.h"

namespace {

// A double is split into a 32-bit mantissa and a 16-bit exponent, and joined again as mantissa /
// 2^31 * 2^exponent. Table cases pin exact pairs, while the others encode, decode and compare.
// put_float stores the same pair in an svalue, with the exponent in x.
struct Encoding {
  double value;
  int32_t mantissa;
  int16_t exponent;
};

// Nonzero mantissas have a magnitude of at least 2^30, which makes the pair unique: 1.0 is 0.5 *
// 2^1, so 1073741824 with exponent 1.
const Encoding kEncodings[] = {
    {1.0, 1073741824, 1},
    {-1.0, -1073741824, 1},
    {0.0, 0, 0},
    {-0.0, 0, 0},
    {0.5, 1073741824, 0},
    {3.5, 1879048192, 2},   // 0.875 * 2^31
    {0.75, 1610612736, 0},  // 0.75 * 2^31
    // The fraction closest to 1 truncates to the largest mantissa.
    {std::nextafter(1.0, 0.0), 2147483647, 0},
    {-std::nextafter(1.0, 0.0), -2147483647, 0},
    // 2^31 - 1 needs 31 bits: exact.
    {2147483647.0, 2147483647, 31},
    {-2147483648.0, -1073741824, 32},
    {std::ldexp(1.0, -1074), 1073741824, -1073},  // smallest subnormal
};

TEST(Float, KnownEncodings) {
  for (const Encoding& e : kEncodings) {
    SCOPED_TRACE(e.value);
    // Nonzero starting values show that encoding zero really writes both outputs.
    int32_t mantissa = 12345;
    int16_t exponent = 123;
    encode_float(e.value, &mantissa, &exponent);
    EXPECT_EQ(mantissa, e.mantissa);
    EXPECT_EQ(exponent, e.exponent);
  }
}

TEST(Float, RoundTripsKeep31BitsOfPrecision) {
  const double values[] = {1.0, -1.0, 0.1, -123.456, 1e10, 1e-10, 1e300, -1e-300, 2147483647.0, 6.02214076e23};
  for (double d : values) {
    SCOPED_TRACE(d);
    int32_t mantissa;
    int16_t exponent;
    encode_float(d, &mantissa, &exponent);
    double back = decode_float(mantissa, exponent);
    // Truncation loses less than one mantissa unit, and the mantissa is at least 2^30, so the
    // relative error stays below 2^-30.
    EXPECT_LE(std::fabs(back - d), std::fabs(d) * std::ldexp(1.0, -30));
    EXPECT_LE(std::fabs(back), std::fabs(d));  // truncation toward zero
    // Encoding a decoded value changes nothing.
    int32_t m2;
    int16_t e2;
    encode_float(back, &m2, &e2);
    EXPECT_EQ(m2, mantissa);
    EXPECT_EQ(e2, exponent);
  }
}

TEST(Float, IntegersUpTo31BitsAreExact) {
  for (int32_t n : {1, 2, 3, 7, 100, 65535, 1 << 30, 2147483647, -5, -2147483647}) {
    svalue v;
    put_float(&v, n);
    EXPECT_EQ(v.type, T_FLOAT);
    EXPECT_EQ(float_value(&v), double(n)) << n;
  }
}

TEST(Float, InfinityAndNotANumber) {
  int32_t mantissa;
  int16_t exponent;
  encode_float(std::numeric_limits<double>::infinity(), &mantissa, &exponent);
  EXPECT_TRUE(std::isinf(decode_float(mantissa, exponent)));
  EXPECT_GT(decode_float(mantissa, exponent), 0);
  encode_float(-std::numeric_limits<double>::infinity(), &mantissa, &exponent);
  EXPECT_LT(decode_float(mantissa, exponent), 0);
  EXPECT_TRUE(std::isinf(decode_float(mantissa, exponent)));
  // Not a number is stored as the pair for zero, so it reads back as 0.0.
  encode_float(std::numeric_limits<double>::quiet_NaN(), &mantissa, &exponent);
  EXPECT_EQ(mantissa, 0);
  EXPECT_EQ(exponent, 0);
}

TEST(Float, DecodeIsMantissaTimesPowerOfTwo) {
  EXPECT_EQ(decode_float(1073741824, 1), 1.0);
  EXPECT_EQ(decode_float(1, 31), 1.0);
  // -3 * 2^(33 - 31) = -12; decoding also accepts mantissas that encoding would not produce.
  EXPECT_EQ(decode_float(-3, 33), -12.0);
  EXPECT_EQ(decode_float(0, 0), 0.0);
}

TEST(Float, PutFloatSetsTagAndClearsThePayload) {
  svalue v;
  // Setting every bit first makes payload_identity reveal any stale bits that put_float leaves
  // beside the mantissa.
  v.u.pointer = reinterpret_cast<void*>(~uintptr_t(0));
  put_float(&v, -1.0);
  EXPECT_EQ(v.type, T_FLOAT);
  EXPECT_EQ(v.u.mantissa, -1073741824);
  EXPECT_EQ(v.x, 1);
  EXPECT_EQ(payload_identity(&v), -1073741824);
}

}  // namespace
