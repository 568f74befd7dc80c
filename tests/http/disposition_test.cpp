// The download header: a quoted ASCII name that cannot end the value early
// and the exact name in the extended form.
#include <gtest/gtest.h>

#include "http/disposition.h"

namespace lm::http {
namespace {

TEST(AttachmentDisposition, EveryNameStaysInsideTheHeaderValue) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"logo.png", "attachment; filename=\"logo.png\"; filename*=UTF-8''logo.png"},
      {"r\xc3\xa9sum\xc3\xa9 1.pdf", "attachment; filename=\"r__sum__ 1.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf"},
      {"a\"b\\c%.zip", "attachment; filename=\"a_b_c_.zip\"; filename*=UTF-8''a%22b%5Cc%25.zip"},
      {"x\r\nSet-Cookie: y", "attachment; filename=\"x__Set-Cookie: y\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y"},
      {"it's (1);.txt", "attachment; filename=\"it's (1);.txt\"; filename*=UTF-8''it%27s%20%281%29%3B.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentDisposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace lm::http
