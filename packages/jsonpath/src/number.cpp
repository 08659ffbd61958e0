// Exact comparison of JSON number texts. A number is read as a sign, its
// significant digits (integer and fraction digits with the point left out,
// from the first non-zero digit to the last) and the position of the decimal
// point relative to them, so that its value is 0.DIGITS x 10^point. Two
// numbers compare by sign, then point, then digits; nothing is rounded, so
// 123456789012345678901234567891 and ...890 differ, -1e-999999 is below
// zero, and 1, 1.0, 10e-1 and 1e0 are equal.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "ast.hpp"

namespace jsonpath::detail {
namespace {

// A signed integer of any size in decimal: `mag` without leading zeros
// ("0" for zero, never negative).
struct BigInt {
  bool neg = false;
  std::string mag = "0";
};

int compare_mag(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string add_mag(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  return {out.rbegin(), out.rend()};
}

// a - b with a >= b.
std::string sub_mag(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0;
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  return {out.rbegin(), out.rend()};
}

BigInt add(const BigInt& a, const BigInt& b) {
  BigInt r;
  if (a.neg == b.neg) {
    r.mag = add_mag(a.mag, b.mag);
    r.neg = a.neg;
  } else if (compare_mag(a.mag, b.mag) >= 0) {
    r.mag = sub_mag(a.mag, b.mag);
    r.neg = a.neg;
  } else {
    r.mag = sub_mag(b.mag, a.mag);
    r.neg = b.neg;
  }
  if (r.mag == "0") r.neg = false;
  return r;
}

int compare(const BigInt& a, const BigInt& b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  const int m = compare_mag(a.mag, b.mag);
  return a.neg ? -m : m;
}

BigInt big_of(std::int64_t v) {
  BigInt r;
  r.neg = v < 0;
  const std::uint64_t m = r.neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  r.mag = std::to_string(m);
  return r;
}

// Exponents of more digits than this are kept as text (their value, plus
// the point's offset of fewer than 2^33 places, would not fit 64 bits).
constexpr std::size_t kSmallExponentDigits = 17;

struct Decimal {
  bool neg = false;
  bool zero = true;
  std::string_view int_digits;
  std::string_view frac_digits;
  std::size_t first = 0; // first and one past the last significant digit,
  std::size_t last = 0;  // indexes into int_digits followed by frac_digits
  // The point: 0.DIGITS x 10^point. `point` unless `big_point`.
  std::int64_t point = 0;
  bool big_point = false;
  bool exp_neg = false;
  std::string_view exp_digits; // without leading zeros, when big_point

  char digit(std::size_t k) const {
    return k < int_digits.size() ? int_digits[k] : frac_digits[k - int_digits.size()];
  }

  BigInt point_big() const {
    if (!big_point) return big_of(point);
    BigInt e;
    e.neg = exp_neg;
    e.mag = std::string(exp_digits);
    return add(e, big_of(static_cast<std::int64_t>(int_digits.size()) - static_cast<std::int64_t>(first)));
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `t` is a JSON number (RFC 8259 grammar); anything after the grammar's
// number is ignored.
Decimal read_decimal(std::string_view t) {
  Decimal d;
  std::size_t p = 0;
  if (p < t.size() && t[p] == '-') {
    d.neg = true;
    ++p;
  }
  std::size_t s = p;
  while (p < t.size() && is_digit(t[p])) ++p;
  d.int_digits = t.substr(s, p - s);
  if (p < t.size() && t[p] == '.') {
    s = ++p;
    while (p < t.size() && is_digit(t[p])) ++p;
    d.frac_digits = t.substr(s, p - s);
  }
  const std::size_t n = d.int_digits.size() + d.frac_digits.size();
  while (d.first < n && d.digit(d.first) == '0') ++d.first;
  if (d.first == n) return d; // zero, whatever the sign and exponent
  d.zero = false;
  d.last = n;
  while (d.digit(d.last - 1) == '0') --d.last;

  std::int64_t exp = 0;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) d.exp_neg = t[p++] == '-';
    while (p < t.size() && t[p] == '0') ++p;
    s = p;
    while (p < t.size() && is_digit(t[p])) ++p;
    const std::string_view digits = t.substr(s, p - s);
    if (digits.size() > kSmallExponentDigits) {
      d.big_point = true;
      d.exp_digits = digits;
      return d;
    }
    if (!digits.empty()) std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    if (d.exp_neg) exp = -exp;
  }
  d.point = exp + static_cast<std::int64_t>(d.int_digits.size()) - static_cast<std::int64_t>(d.first);
  return d;
}

int compare_magnitude(const Decimal& a, const Decimal& b) {
  if (a.big_point || b.big_point) {
    const int c = compare(a.point_big(), b.point_big());
    if (c != 0) return c;
  } else if (a.point != b.point) {
    return a.point < b.point ? -1 : 1;
  }
  std::size_t i = a.first, j = b.first;
  for (; i < a.last && j < b.last; ++i, ++j) {
    const char x = a.digit(i), y = b.digit(j);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.last) return 1; // more significant digits, none of them zero at the end
  if (j < b.last) return -1;
  return 0;
}

// A number without exponent and with at most 18 digits: its digits as one
// integer and how many of them follow the point (the usual case, compared
// without reading digit sequences).
struct Plain {
  bool neg = false;
  std::uint64_t digits = 0;
  int fraction = 0;
};

bool read_plain(std::string_view t, Plain& out) {
  std::size_t p = 0;
  if (p < t.size() && t[p] == '-') {
    out.neg = true;
    ++p;
  }
  int count = 0;
  bool point = false;
  for (; p < t.size(); ++p) {
    const char c = t[p];
    if (is_digit(c)) {
      if (++count > 18) return false;
      out.digits = out.digits * 10 + static_cast<std::uint64_t>(c - '0');
      if (point) ++out.fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false; // an exponent
    }
  }
  return count > 0;
}

bool compare_plain(std::string_view a, std::string_view b, int& out) {
  Plain x, y;
  if (!read_plain(a, x) || !read_plain(b, y)) return false;
  static constexpr std::uint64_t kPow10[] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull};
  // The magnitudes, scaled to the longer fraction: the scaled one is larger
  // when the product would not fit 64 bits (the other is below 10^18).
  auto magnitude = [&]() -> int {
    std::uint64_t mx = x.digits, my = y.digits;
    if (x.fraction < y.fraction) {
      const std::uint64_t f = kPow10[y.fraction - x.fraction];
      if (mx > ~std::uint64_t{0} / f) return 1;
      mx *= f;
    } else if (y.fraction < x.fraction) {
      const std::uint64_t f = kPow10[x.fraction - y.fraction];
      if (my > ~std::uint64_t{0} / f) return -1;
      my *= f;
    }
    return mx < my ? -1 : (mx > my ? 1 : 0);
  };
  if (x.neg != y.neg) {
    out = x.digits == 0 && y.digits == 0 ? 0 : (x.neg ? -1 : 1);
  } else {
    const int m = magnitude();
    out = x.neg ? -m : m;
  }
  return true;
}

} // namespace

int compare_numbers(std::string_view a, std::string_view b) {
  int fast = 0;
  if (compare_plain(a, b, fast)) return fast;
  const Decimal x = read_decimal(a);
  const Decimal y = read_decimal(b);
  if (x.zero || y.zero) {
    if (x.zero && y.zero) return 0;
    if (x.zero) return y.neg ? 1 : -1;
    return x.neg ? -1 : 1;
  }
  if (x.neg != y.neg) return x.neg ? -1 : 1;
  const int m = compare_magnitude(x, y);
  return x.neg ? -m : m;
}

} // namespace jsonpath::detail
