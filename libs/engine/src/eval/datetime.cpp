/*
 * Turns date texts, epoch seconds and the current clock into one text form, 'YYYY-MM-DD HH:MM:SS'
 * in UTC. Two paths lead there: parse_datetime splits a text into fields, checks them and takes
 * out the zone offset, while datetime_from_unix_epoch computes the fields from a count of seconds;
 * both end in format. datetime_scalar and datetime_with_modifiers choose the path from the value's
 * tag and the modifiers.
 */
#include "oxa/engine/eval/datetime.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::eval {

namespace {

struct DateTime {
  std::int64_t year;
  std::uint32_t month, day, hour, minute, second;
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_separator(char c) noexcept { return c == ' ' || c == 'T' || c == 't'; }

// Also right for years below zero, since a multiple leaves remainder 0 whatever its sign. 2000 is
// a leap year, 1900 is not.
bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table unchecked.
std::uint32_t month_days(std::int64_t y, std::uint32_t m) noexcept {
  static constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// An optional "+" then one or more digits, fitting in T.
template <class T>
std::optional<T> parse_plus_digits(std::string_view s) noexcept {
  const auto v = oxa::text::parse_uint64(s);
  // The bound is tested before the cast, which would otherwise wrap: a month of 4294967297 would
  // become 1.
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(*v);
}

std::string format(const DateTime& d) {
  std::string out;
  out.reserve(20);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, d.year);
  std::string_view y(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = d.year < 0;
  if (negative) {
    // The sign goes out ahead of the padding and counts toward the four characters: year 5 is
    // "0005", year -5 is "-005". Longer years are written in full.
    out += '-';
    y.remove_prefix(1);
  }
  for (std::size_t n = y.size() + (negative ? 1 : 0); n < 4; ++n) out += '0';
  out += y;
  auto two = [&](char sep, std::uint32_t v) {
    out += sep;
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  two('-', d.month);
  two('-', d.day);
  two(' ', d.hour);
  two(':', d.minute);
  two(':', d.second);
  return out;
}

// Moves the date by `days` a month at a time, also carrying a day number
// beyond its month's length. False when the year would leave the int64 range.
bool move_days(DateTime& d, std::int64_t days) noexcept {
  // Works on copies, so `d` is untouched when the year overflows. 2023-02-31 moved by 0 days
  // exceeds February's 28 and becomes 2023-03-03.
  std::int64_t day = static_cast<std::int64_t>(d.day) + days;
  std::int64_t year = d.year;
  std::uint32_t month = d.month;
  for (;;) {
    if (day < 1) {
      if (month == 1) {
        if (year == std::numeric_limits<std::int64_t>::min()) return false;
        --year;
        month = 12;
      } else {
        --month;
      }
      // Going back adds the length of the month just entered, so the month must change first;
      // going forward subtracts the length of the month being left, before the change.
      day += month_days(year, month);
    } else if (day > static_cast<std::int64_t>(month_days(year, month))) {
      day -= month_days(year, month);
      if (month == 12) {
        if (year == std::numeric_limits<std::int64_t>::max()) return false;
        ++year;
        month = 1;
      } else {
        ++month;
      }
    } else {
      break;
    }
  }
  d.year = year;
  d.month = month;
  d.day = static_cast<std::uint32_t>(day);
  return true;
}

// Division rounded down instead of toward zero, so that a time before midnight lands on the
// previous day: -30 by 1440 is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string now_text() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return datetime_from_unix_epoch(secs < 0 ? 0 : static_cast<std::int64_t>(secs));
}

bool is_now(const Value& v) { return v.is_text() && oxa::text::iequals_ascii(oxa::text::trim_white_space(v.as_text()), "now"); }

// The seconds of "unixepoch": an Integer as is, a Real truncated toward zero
// and saturated (NaN 0), a Text by the strict integer parse.
std::optional<std::int64_t> epoch_seconds(const Value& v) {
  if (v.is_integer()) return v.as_integer();
  if (v.is_real()) {
    const double f = v.as_real();
    if (std::isnan(f)) return 0;
    // 2^63 is exact as a double but one more than the int64 maximum, hence >= here; -2^63 itself
    // fits, hence < below. Casting a double outside the range is undefined behaviour.
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
  }
  if (v.is_text()) return oxa::text::parse_int64(oxa::text::trim_white_space(v.as_text()));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_datetime(std::string_view input) {
  const std::string trimmed = oxa::text::trim_white_space(input);
  std::string_view s = trimmed;
  if (s.empty()) return std::nullopt;

  // Zone offset in minutes.
  std::int64_t offset = 0;
  if (s.back() == 'Z' || s.back() == 'z') {
    s.remove_suffix(1);
  } else {
    // A numeric offset is looked for only after the separator, because the hyphens of the date
    // would otherwise be taken for its sign.
    std::size_t sep = 0;
    while (sep < s.size() && !is_separator(s[sep])) ++sep;
    if (sep < s.size()) {
      const std::size_t sign = s.find_last_of("+-");
      if (sign != std::string_view::npos && sign > sep) {
        std::string digits;
        // Only the digits count, so "+05:30" and "+0530" both read as 0530, an offset of 330
        // minutes. Two digits are hours alone.
        for (char c : s.substr(sign + 1))
          if (is_digit(c)) digits += c;
        std::int64_t hh = 0, mm = 0;
        if (digits.size() == 2) {
          hh = (digits[0] - '0') * 10 + (digits[1] - '0');
        } else if (digits.size() == 4) {
          hh = (digits[0] - '0') * 10 + (digits[1] - '0');
          mm = (digits[2] - '0') * 10 + (digits[3] - '0');
        } else {
          return std::nullopt;
        }
        offset = hh * 60 + mm;
        if (s[sign] == '-') offset = -offset;
        s = s.substr(0, sign);
      }
    }
  }

  std::string_view date = s, time;
  bool has_time = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_separator(s[i])) {
      date = s.substr(0, i);
      time = s.substr(i + 1);
      has_time = true;
      break;
    }
  }

  DateTime d{};
  {
    const std::size_t a = date.find('-');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = date.find('-', a + 1);
    // Exactly two hyphens are accepted, which also refuses a year written with a minus sign.
    if (b == std::string_view::npos || date.find('-', b + 1) != std::string_view::npos) return std::nullopt;
    const auto y = parse_plus_digits<std::int64_t>(date.substr(0, a));
    const auto m = parse_plus_digits<std::uint32_t>(date.substr(a + 1, b - a - 1));
    const auto dd = parse_plus_digits<std::uint32_t>(date.substr(b + 1));
    if (!y || !m || !dd || *m < 1 || *m > 12 || *dd < 1 || *dd > 31) return std::nullopt;
    d.year = *y;
    d.month = *m;
    d.day = *dd;
  }

  // A separator with nothing after it leaves the zeroed fields, so "2024-01-01T" is midnight.
  if (has_time && !time.empty()) {
    // The fraction is cut off, not rounded: 12:30:45.999 keeps second 45.
    time = time.substr(0, time.find('.'));
    std::string_view parts[3];
    std::size_t n = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t c = time.find(':', start);
      // Tested before the store, so a fourth part is refused instead of written past the array.
      if (n == 3) return std::nullopt;
      parts[n++] = time.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
    if (n < 2) return std::nullopt;
    const auto h = parse_plus_digits<std::uint32_t>(parts[0]);
    const auto mi = parse_plus_digits<std::uint32_t>(parts[1]);
    std::optional<std::uint32_t> se = 0u;
    if (n == 3) se = parse_plus_digits<std::uint32_t>(parts[2]);
    if (!h || !mi || !se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    d.hour = *h;
    d.minute = *mi;
    d.second = *se;
  }

  if (offset != 0) {
    // Local time is UTC plus the offset, so the offset is subtracted. For 2024-03-01 01:30+05:30
    // that is 90 - 330 = -240 minutes: day -1 and 1200 minutes into it, giving 2024-02-29
    // 20:00:00.
    const std::int64_t minutes = static_cast<std::int64_t>(d.hour) * 60 + d.minute - offset;
    const std::int64_t days = floor_div(minutes, 1440);
    const std::int64_t in_day = minutes - days * 1440;
    d.hour = static_cast<std::uint32_t>(in_day / 60);
    d.minute = static_cast<std::uint32_t>(in_day % 60);
    if (!move_days(d, days)) return std::nullopt;
  }
  return format(d);
}

std::string datetime_from_unix_epoch(std::int64_t seconds) {
  // days * 86400 would overflow near the int64 limits, so the remainder is
  // taken directly.
  std::int64_t sod = seconds % 86400;
  std::int64_t days = seconds / 86400;
  if (sod < 0) {
    // Division truncates toward zero, so a negative remainder borrows a day: -1 second becomes day
    // -1, second 86399, which is 1969-12-31 23:59:59.
    sod += 86400;
    --days;
  }
  // Days to civil date, proleptic Gregorian, counted from 1970-01-01.
  const std::int64_t z = days + 719468;
  // Years are counted from 1 March in eras of 400 years, 146097 days each, so the leap day falls
  // at the end of a year. Day 0 gives z 719468, era 4, day of era 135080, year of era 369 and day
  // of year 306.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year. Day 306 gives mp 10: January of 369 + 1600 + 1 = 1970.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  DateTime d{year,
             static_cast<std::uint32_t>(month),
             static_cast<std::uint32_t>(day),
             static_cast<std::uint32_t>(sod / 3600),
             static_cast<std::uint32_t>(sod % 3600 / 60),
             static_cast<std::uint32_t>(sod % 60)};
  return format(d);
}

Value datetime_scalar(const Value& v) {
  std::optional<std::string> out;
  switch (v.tag()) {
    case Value::Tag::Null:
    case Value::Tag::Blob: return Value();
    case Value::Tag::Integer:
    // A number is read through its text as a date, never as seconds: 1700000000 has no hyphens and
    // gives Value(). Only the unixepoch modifier reads it as a time.
    case Value::Tag::Real: out = parse_datetime(numeric_text(v)); break;
    case Value::Tag::Text:
      if (is_now(v)) return Value::text(now_text());
      out = parse_datetime(v.as_text());
      break;
  }
  return out ? Value::text(std::move(*out)) : Value();
}

Value datetime_with_modifiers(const Value& v, const std::vector<std::string>& modifiers) {
  std::optional<std::string> current;
  if (is_now(v)) current = now_text();
  for (const std::string& raw : modifiers) {
    const std::string m = oxa::text::ascii_lower(oxa::text::trim_white_space(raw));
    if (m == "unixepoch") {
      // Reads `v` itself, not the result so far, so it replaces what earlier modifiers left. When
      // the read fails and no later modifier sets a result, the end of the function falls back to
      // datetime_scalar.
      if (auto secs = epoch_seconds(v))
        current = datetime_from_unix_epoch(*secs);
      else
        current.reset();
    } else if (m == "localtime" || m == "utc") {
      // Neither word shifts the clock; they only fill in a result when there is none yet.
      if (!current) {
        Value scalar = datetime_scalar(v);
        if (scalar.is_text()) current = scalar.as_text();
      }
    } else {
      // One unknown modifier voids the whole call, whatever the earlier ones produced.
      return Value();  // the empty modifier included
    }
  }
  if (current) return Value::text(std::move(*current));
  return datetime_scalar(v);
}

}  // namespace oxa::engine::eval
