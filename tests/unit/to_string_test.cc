// ToString of the eight exported types. Linked against the shared library, so a missing
// export is a link error here.
#include "tavkscannererror/to_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "registering_server.h"
#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"

namespace {

namespace tse = qel::iface::tavkscannererror;
using tse::ToString;

// Gives the C library's own "%g" text, the yardstick for doubles: at most six significant digits,
// trailing zeros dropped, so even -1.23457e-308 fits the 64 bytes easily.
std::string PrintfG(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// How a stream prints a pointer is up to the standard library, null included, so the expected text
// is computed here rather than written out.
std::string AddressText(const void* address) {
  std::ostringstream stream;
  stream << address;
  return stream.str();
}

TEST(ToStringTest, UnsignedCharIsOneCharacter) {
  for (int value : {65, 0, 0x7F, 0x80, 0xFF}) {
    SCOPED_TRACE(value);
    // The count-and-character constructor makes value 0 a string of one NUL, not an empty one.
    EXPECT_EQ(ToString(static_cast<unsigned char>(value)),
              std::string(1, static_cast<char>(value)));
  }
}

TEST(ToStringTest, IntegersAndBoolsInDecimal) {
  // Each row keeps the call's source text for its trace.
#define ROW(value, expected) \
  { "ToString(" #value ")", ToString(value), expected }
  // The literal's type selects the ToString under test: 0 is an int, 0LL a long long, true a bool.
  const struct {
    const char* call;
    std::string text;
    std::string expected;
  } cases[] = {
      ROW(0, "0"),
      ROW(-5, "-5"),
      ROW(INT_MAX, "2147483647"),
      ROW(INT_MIN, "-2147483648"),
      ROW(0LL, "0"),
      ROW(4294967296LL, "4294967296"),
      ROW(LLONG_MAX, "9223372036854775807"),
      ROW(LLONG_MIN, "-9223372036854775808"),
      ROW(true, "1"),
      ROW(false, "0"),
  };
#undef ROW
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(ToStringTest, DoublesAsPercentG) {
  // Rows sit on the edges of "%g": 0.0001 stays fixed but 0.00001 turns to an exponent, and
  // 999999.5 rounds to six digits as 1e+06.
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {3.0, "3"},         {0.1, "0.1"},        {123456.0, "123456"},  {1234567.0, "1.23457e+06"},
      {0.00001, "1e-05"}, {0.0001, "0.0001"},  {-2.5, "-2.5"},        {0.0, "0"},
      {1e100, "1e+100"},  {999999.5, "1e+06"}, {1.0 / 3, "0.333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ToString(c.value), c.expected);
    EXPECT_EQ(ToString(c.value), PrintfG(c.value));
  }
}

TEST(ToStringTest, TextsAreCopiedWhole) {
  // The explicit length 3 keeps the bytes after the NUL; without it the string would be just "a".
  for (const std::string& text : {std::string(), std::string("18.0.0"), std::string("a\0b", 3),
                                  std::string(1, '\0'), std::string(5000, 'z')}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(ToString(text), text);
  }
}

TEST(ToStringTest, SharedPointersAsTheirAddressWithoutTouchingTheCount) {
  auto server = std::make_shared<tavk_test::RegisteringServer>();
  std::shared_ptr<tse::IServer> as_interface = server;
  std::shared_ptr<tse::IServer> copy = as_interface;
  // server, as_interface and copy share one count; a reference kept by any ToString call below
  // would raise it.
  const long owners = as_interface.use_count();
  EXPECT_EQ(ToString(as_interface), AddressText(as_interface.get()));
  EXPECT_EQ(ToString(as_interface), ToString(copy));
  EXPECT_EQ(as_interface.use_count(), owners);
  EXPECT_EQ(ToString(std::shared_ptr<tse::IServer>()), AddressText(nullptr));

  std::shared_ptr<tse::InterfaceBrokers> brokers = tse::MakeInterfaceBrokers();
  EXPECT_EQ(ToString(brokers), AddressText(brokers.get()));
  EXPECT_EQ(ToString(std::shared_ptr<tse::InterfaceBrokers>()), AddressText(nullptr));
  // Both objects are alive here, so their addresses must differ.
  EXPECT_NE(ToString(brokers), ToString(as_interface));
}

}  // namespace
