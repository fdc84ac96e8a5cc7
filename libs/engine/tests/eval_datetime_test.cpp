// datetime(): parsing, zones, modifiers, unix seconds and the year range.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "oxa/engine/eval/datetime.hpp"
#include "oxa/engine/eval/sort_key.hpp"

namespace {

using namespace oxa::engine::eval;

// Checks the date and time functions from the text parser outwards: parsing is tested directly,
// then through the one-argument call, the call with modifiers and finally a sort key. Expected
// results share one form, UTC text with seconds and no zone, so a zone in the input shows up as
// moved digits. NULL stands for a refused input throughout. This helper renders a value so that a
// refusal and a result of an unexpected type read differently in a failure. The tests share no
// state and can run in any order.
std::string show(const Value& v) { return v.is_text() ? v.as_text() : v.is_null() ? "NULL" : "non-text"; }

TEST(EvalDatetime, ParsesTexts) {
  // A nullptr on the right means the parser must refuse the input. Zone offsets are subtracted
  // from the local time: +99:99 is 99 * 60 + 99 = 6039 minutes, or 4 days, 4 hours and 39 minutes,
  // so 10:00 on the 15th becomes 05:21 on the 11th. February 30 passes while day 32 does not, so
  // the day is not held against the length of its month. A negative year counts its sign among the
  // four places, as in -001.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-15", "2024-01-15 00:00:00"},
      {"2024-1-5 7:8", "2024-01-05 07:08:00"},
      {"2024-01-15T", "2024-01-15 00:00:00"},
      {"2024-01-15T10:30:45.999Z", "2024-01-15 10:30:45"},
      {"2024-01-15t10:30:45.xyz", "2024-01-15 10:30:45"},
      {"2024-01-15 10:30:00+02:00", "2024-01-15 08:30:00"},
      {"2024-01-15T23:30:00-01:30", "2024-01-16 01:00:00"},
      {"2024-03-01 00:30+01", "2024-02-29 23:30:00"},
      {"2023-03-01 00:30+01", "2023-02-28 23:30:00"},
      {"2023-12-31 23:00-0100", "2024-01-01 00:00:00"},
      {"2024-01-15 10:00+99:99", "2024-01-11 05:21:00"},
      {"2023-02-30", "2023-02-30 00:00:00"},
      {"2023-02-30 12:00+00:00", "2023-02-30 12:00:00"},  // a zero offset moves nothing
      {"2023-02-30 12:00+01:00", "2023-03-02 11:00:00"},  // a moved day carries over
      {"  2024-01-15 \n", "2024-01-15 00:00:00"},
      {"\xe3\x80\x80" "2024-01-15\xc2\xa0", "2024-01-15 00:00:00"},
      {"+2024-+01-+15 01:02:03", "2024-01-15 01:02:03"},
      {"2024-01-15 01:02:+3", nullptr},  // "+3" reads as a zone of one digit
      {"0000-01-01", "0000-01-01 00:00:00"},
      {"0000-01-01 00:00+00:01", "-001-12-31 23:59:00"},
      {"10000-01-01", "10000-01-01 00:00:00"},
      {"99-01-01", "0099-01-01 00:00:00"},
      {"2024-01-15 10:00z", "2024-01-15 10:00:00"},
      {"9223372036854775807-12-31 23:59:59", "9223372036854775807-12-31 23:59:59"},
      {"9223372036854775807-12-31 23:30-01:00", nullptr},  // the year would overflow
      {"9223372036854775807-12-31 22:30-01:00", "9223372036854775807-12-31 23:30:00"},
      {"9223372036854775808-01-01", nullptr},
      {"2024-13-01", nullptr},
      {"2024-01-32", nullptr},
      {"2024-00-10", nullptr},
      {"2024-01-00", nullptr},
      {"2024-01-15 24:00", nullptr},
      {"2024-01-15 10:60", nullptr},
      {"2024-01-15 10:00:60", nullptr},
      {"2024-01-15 10", nullptr},
      {"2024-01-15 10:00:00:00", nullptr},
      {"2024-01-15 10:00:", nullptr},
      {"2024-01-15 10:00:00 +0500", nullptr},
      {"2024-01-15+05:00", nullptr},
      {"2024-01-15T10:00+5:30", nullptr},
      {"-2024-01-15", nullptr},
      {"2024-01", nullptr},
      {"2024-01-15-", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"Z", nullptr},
      {"2024-01-1 5", nullptr},
      {"2024-01-15 1 0:00", nullptr},
      {"2024-01-15 -1:00", nullptr},
  };
  for (const auto& [in, want] : cases) {
    const auto got = parse_datetime(in);
    // The null pointer has to be replaced before the comparison, since a std::string cannot be
    // compared with a null char pointer.
    EXPECT_EQ(got.value_or("NULL"), want ? want : "NULL") << in;
  }
}

TEST(EvalDatetime, ScalarByValueKind) {
  EXPECT_EQ(show(datetime_scalar(Value::integer(20240115))), "NULL");
  EXPECT_EQ(show(datetime_scalar(Value::real(2024.5))), "NULL");
  EXPECT_EQ(show(datetime_scalar(Value())), "NULL");
  // These bytes equal the text accepted on the next line, so the refusal comes from the kind of
  // the value and not from its content.
  EXPECT_EQ(show(datetime_scalar(Value::blob(std::string_view("2024-01-15")))), "NULL");
  EXPECT_EQ(show(datetime_scalar(Value::text("2024-01-15"))), "2024-01-15 00:00:00");
}

TEST(EvalDatetime, NowIsTheCurrentUtcSecond) {
  for (const char* now : {" now ", "NOW", "Now"}) {
    // The clock is read on both sides of the call because a second may turn over in between; the
    // result then matches one of the two readings. This holds as long as the call spans at most
    // one such turn.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const Value got = datetime_scalar(Value::text(now));
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(got.is_text()) << now;
    EXPECT_TRUE(got.as_text() == datetime_from_unix_epoch(before) || got.as_text() == datetime_from_unix_epoch(after))
        << now << " " << got.as_text();
    EXPECT_TRUE(datetime_with_modifiers(Value::text(now), {"utc"}).is_text());
  }
  EXPECT_TRUE(datetime_scalar(Value::text("now!")).is_null());
}

TEST(EvalDatetime, Modifiers) {
  // The fraction is dropped towards zero, so 1700000000.9 gives second 1700000000 and -0.5 gives
  // 0, not -1. NaN counts as 0. Text that is no number is still tried as a date, so 2024-01-15
  // survives unixepoch while x does not. One unknown or blank modifier makes the whole result
  // NULL, even after a valid utc.
  struct Case {
    Value v;
    std::vector<std::string> mods;
    const char* want;
  } cases[] = {
      {Value::integer(1700000000), {"unixepoch"}, "2023-11-14 22:13:20"},
      {Value::text("1700000000"), {"unixepoch"}, "2023-11-14 22:13:20"},
      {Value::text(" +1700000000 "), {" UnixEpoch "}, "2023-11-14 22:13:20"},
      {Value::real(1700000000.9), {"unixepoch"}, "2023-11-14 22:13:20"},
      {Value::real(-0.5), {"unixepoch"}, "1970-01-01 00:00:00"},
      {Value::real(std::numeric_limits<double>::quiet_NaN()), {"unixepoch"}, "1970-01-01 00:00:00"},
      {Value::real(1e300), {"unixepoch"}, "292277026596-12-04 15:30:07"},  // saturates
      {Value::integer(-1), {"unixepoch"}, "1969-12-31 23:59:59"},
      {Value::text("2024-01-15"), {"unixepoch"}, "2024-01-15 00:00:00"},
      {Value::text("x"), {"unixepoch"}, "NULL"},
      {Value(), {"unixepoch"}, "NULL"},
      {Value::text("2024-01-15 10:00"), {"localtime"}, "2024-01-15 10:00:00"},
      {Value::text("2024-01-15 10:00"), {" UTC "}, "2024-01-15 10:00:00"},
      {Value::integer(0), {"unixepoch", "utc"}, "1970-01-01 00:00:00"},
      {Value::integer(0), {"utc", "unixepoch"}, "1970-01-01 00:00:00"},
      {Value::text("2024-01-15"), {"start of day"}, "NULL"},
      {Value::text("2024-01-15"), {""}, "NULL"},
      {Value::text("2024-01-15"), {"  "}, "NULL"},
      {Value::text("2024-01-15"), {"utc", "+1 day"}, "NULL"},
      {Value::text("2024-01-15"), {}, "2024-01-15 00:00:00"},
  };
  for (const auto& c : cases) {
    const Value got = datetime_with_modifiers(c.v, c.mods);
    // c must stay a reference: the case number is its address minus the start of the array.
    EXPECT_EQ(show(got), c.want) << "#" << (&c - cases);
  }
}

TEST(EvalDatetime, UnixEpochAcrossTheWholeRange) {
  EXPECT_EQ(datetime_from_unix_epoch(0), "1970-01-01 00:00:00");
  EXPECT_EQ(datetime_from_unix_epoch(951782400), "2000-02-29 00:00:00");
  // 62167219200 is 719528 days of 86400 seconds, the span from 0000-01-01 to 1970-01-01. One
  // second further back crosses into a negative year.
  EXPECT_EQ(datetime_from_unix_epoch(-62167219200), "0000-01-01 00:00:00");
  EXPECT_EQ(datetime_from_unix_epoch(-62167219201), "-001-12-31 23:59:59");
  EXPECT_EQ(datetime_from_unix_epoch(253402300800), "10000-01-01 00:00:00");
  EXPECT_EQ(datetime_from_unix_epoch(std::numeric_limits<std::int64_t>::max()),
            "292277026596-12-04 15:30:07");
  EXPECT_EQ(datetime_from_unix_epoch(std::numeric_limits<std::int64_t>::min()),
            "-292277022657-01-27 08:29:52");
  // Days from year 0 on (the parser reads no negative years) round-trip through the parser unchanged.
  for (std::int64_t day = -719000; day < 2000000; day += 997) {
    const std::string s = datetime_from_unix_epoch(day * 86400 + 3723);
    ASSERT_EQ(parse_datetime(s).value_or("NULL"), s);
  }
}

TEST(EvalDatetime, OrderByDatetimeKey) {
  const auto* datetime = oxa::engine::functions::find("datetime");
  const DirectedKey bad = sort_value(Value::text("not a date"), false, datetime);
  // As plain text a would sort after b, because T is a higher byte than the space in the same
  // place. The order expected below therefore holds only when the keys are built from the
  // converted times.
  const DirectedKey a = sort_value(Value::text("2024-01-15T10:00:00+01:00"), false, datetime);
  const DirectedKey b = sort_value(Value::text("2024-01-15 09:30"), false, datetime);
  EXPECT_EQ(bad.value_class, kClassNull);
  EXPECT_TRUE(bad < a);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a < b);  // 09:00 UTC before 09:30
}

}  // namespace
