#pragma once

// Codex conversations in a home folder as Codex keeps them: rows of the threads table in
// ~/.codex/state_3.sqlite, which the history reads.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/child_process.h"

namespace td::test {

inline void put_codex_thread(const std::filesystem::path& home, const std::string& id, const std::string& title) {
  std::filesystem::create_directories(home / ".codex");
  const std::string db = (home / ".codex/state_3.sqlite").string();
  const std::string program =
      "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
      "c.execute('create table if not exists threads (id text, title text, first_user_message text, "
      "updated_at integer, cwd text, archived integer)')\n"
      "c.execute(\"insert into threads values (?, ?, 'm', 1700000000, '/w', 0)\", (sys.argv[2], sys.argv[3]))\n"
      "c.commit()\n";
  auto made = base::run({.argv = {"python3", "-c", program, db, id, title}});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
}

}  // namespace td::test
