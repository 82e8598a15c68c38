// The JSON helpers the build puts in front of the workspace's Python scripts, run by a real python3
// in a folder of the test's own: what a script may count on when it reads records and files and
// writes a file whole.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/child_process.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string helpers() {
  // Read from the source tree when the test runs, so an edit to the script is tested without a
  // copy here. A file that cannot be opened gives an empty string, not an error, and the cases
  // that call a helper then fail with Python's NameError.
  std::ifstream in(fs::path(TD_SOURCE_DIR) / "src/core/workspace/exec/scripts/json_files.py", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helpers and then `script`, as a script reaches python3: its output, "exit <code>: ..." when
// it fails.
std::string run_after_helpers(const std::string& script) {
  // mkdtemp writes the folder's final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/td-json-files-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  base::ChildLaunch launch;
  // The "-" makes python3 read its program from standard input; what follows it becomes
  // sys.argv[1:], which the first case prints.
  launch.argv = {"/usr/bin/python3", "-", "first-argument"};
  // Both texts form one program, so the cases use json and os through the helpers' imports.
  launch.stdin_data = helpers() + script;
  launch.env = {{"HOME", dir.string()}};
  // The scripts name their files relatively, and the last case lists ".", so each run needs an
  // empty folder of its own.
  launch.cwd = dir.string();
  auto r = base::run(launch, 30s);
  // Removed before the result is looked at, so that each return below leaves nothing behind.
  fs::remove_all(dir);
  if (!r) return "not run: " + r.error();
  return r->success() ? r->out : "exit " + std::to_string(r->exit_code.value_or(-1)) + ": " + r->out + r->err;
}

struct Case {
  const char* name;
  const char* script;
  const char* out;
};

TEST(JsonFilesPrelude, RecordsFilesAndWholeWrites) {
  // In the file case, the byte 0xff fails strict decoding, while "replace" turns it into a
  // character the JSON parser then refuses; both errors are ValueErrors. In the last case the
  // leftover temporary file has mode 0644, yet key.json must end as 0600; plain.json gets 0666
  // less the umask 022, which is 0644.
  const Case cases[] = {
      {"the helpers leave the script its arguments and its output",
       "import sys\nprint(sys.argv[1:])\n", "['first-argument']\n"},
      {"records: only the lines that are JSON objects",
       "lines = ['{\"a\": 1}\\n', '[1]', '\"text\"', 'null', '{\"half\": ', '', '{\"b\": 2}']\n"
       "print(json.dumps(list(json_records(lines))))\n"
       "print(json.dumps(list(json_records(line for line in lines if 'b' in line))))\n",
       "[{\"a\": 1}, {\"b\": 2}]\n[{\"b\": 2}]\n"},
      {"records: a line nested too deep ends the read unless the caller widens what is passed over",
       "deep = '[' * 100000 + ']' * 100000\n"
       "try:\n    list(json_records([deep, '{}']))\n    print('read')\nexcept RecursionError:\n    print('raised')\n"
       "print(json.dumps(list(json_records([deep, '{\"c\": 3}'], Exception))))\n",
       "raised\n[{\"c\": 3}]\n"},
      {"a file: an object, or ValueError for anything else, FileNotFoundError apart",
       "open('obj.json', 'w').write('{\"k\": [1]}')\nopen('list.json', 'w').write('[1]')\n"
       "open('bad.json', 'wb').write(b'\\xff{\"x\": 1}')\nopen('broken.json', 'w').write('{')\n"
       "for name, errors in (('obj.json', 'strict'), ('list.json', 'strict'), ('broken.json', 'strict'),\n"
       "                     ('missing.json', 'strict'), ('bad.json', 'strict'), ('bad.json', 'replace')):\n"
       "    try:\n        print(json.dumps(read_json_object(name, errors=errors)))\n"
       "    except ValueError as e:\n        print('ValueError', type(e).__name__)\n"
       "    except OSError as e:\n        print('OSError', type(e).__name__)\n",
       "{\"k\": [1]}\nValueError ValueError\nValueError JSONDecodeError\nOSError FileNotFoundError\n"
       "ValueError UnicodeDecodeError\nValueError JSONDecodeError\n"},
      {"a whole write: indented, renamed over the file, with exactly the mode asked or the umask's",
       "import stat\nos.umask(0o022)\nopen('key.json', 'w').write('old')\n"
       "open('key.json.td-tmp', 'w').write('left behind')\nos.chmod('key.json.td-tmp', 0o644)\n"
       "write_json('key.json', {'a': [1]}, 0o600)\nwrite_json('plain.json', {})\n"
       "print(repr(open('key.json').read()), oct(stat.S_IMODE(os.stat('key.json').st_mode)))\n"
       "print(repr(open('plain.json').read()), oct(stat.S_IMODE(os.stat('plain.json').st_mode)))\n"
       "print(sorted(os.listdir('.')))\n",
       "'{\\n  \"a\": [\\n    1\\n  ]\\n}' 0o600\n'{}' 0o644\n['key.json', 'plain.json']\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_after_helpers(c.script), c.out) << c.name;
}

}  // namespace
}  // namespace td::workspace
