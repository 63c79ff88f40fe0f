/*
 * Checks that an errno stays findable through two layers of wrapping, and that an error is matched
 * by its cause: one newly made from the text "EOF" is not ErrEOF.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Error, WrapKeepsCauses) {
  base::Error cause = base::Error::FromErrno(ECONNRESET);
  base::Error wrapped = base::Error::Wrap("read tcp: " + cause.Text(), cause);
  base::Error outer = base::Error::Wrap("copy: " + wrapped.Text(), wrapped);
  EXPECT_TRUE(outer.IsErrno(ECONNRESET));
  EXPECT_FALSE(outer.IsErrno(EPIPE));
  EXPECT_TRUE(base::Error::Wrap("x", base::ErrClosedPipe()).Is(base::ErrClosedPipe()));
  EXPECT_FALSE(base::Error::New("EOF").Is(base::ErrEOF()));
  EXPECT_EQ(base::Errorf("HTTP req %d was closed", 0).Text(), "HTTP req 0 was closed");
}
