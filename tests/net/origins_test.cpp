/*
 * Holds the shell page's origin to three exact strings, one per scheme; an added port or an
 * upper-case scheme makes the match fail.
 */
#include <gtest/gtest.h>

#include "net/origins.h"

TEST(ShellPageOrigins, AreTheThreeForms) {
  EXPECT_TRUE(td::net::is_shell_page_origin("tessaren-app://localhost"));
  EXPECT_TRUE(td::net::is_shell_page_origin("http://tessaren-app.localhost"));
  EXPECT_TRUE(td::net::is_shell_page_origin("https://tessaren-app.localhost"));
  EXPECT_FALSE(td::net::is_shell_page_origin("https://tessaren-app.localhost:1"));
  EXPECT_FALSE(td::net::is_shell_page_origin("TESSAREN-APP://localhost"));
}
