#include "base/log.h"

#include <gtest/gtest.h>

namespace {

TEST(Log, Smoke) {
  std::string out;
  base::Logger l = base::NewTextLogger([&](std::string_view s) { out += s; }, base::Level::kInfo,
                                       [] { return std::string("T"); });
  l.Info("hello world", {base::Str("k", "v"), base::Int("n", -3)});
  EXPECT_EQ(out, "time=T level=INFO msg=\"hello world\" k=v n=-3\n");
}

}  // namespace
