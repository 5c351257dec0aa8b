/*
 * Checks that PathSegment keeps a value within one path segment by percent-encoding its bytes: "/"
 * becomes %2F, and dots are encoded too, since ".." would otherwise climb to the parent path.
 */
#include <gtest/gtest.h>

#include "http/http.hpp"

namespace fcb::http {
namespace {

TEST(PathSegment, OutsideValuesCannotChangeThePath) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"81384788765712384", "81384788765712384"},
      {"aW50ZXJhY3Rpb246MTIz-_~", "aW50ZXJhY3Rpb246MTIz-_~"},
      {"1/../../users/@me", "1%2F%2E%2E%2F%2E%2E%2Fusers%2F%40me"},
      {"..", "%2E%2E"},
      {"1?wait=false#x", "1%3Fwait%3Dfalse%23x"},
      {"a b\r\nHost: x", "a%20b%0D%0AHost%3A%20x"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathSegment(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fcb::http
