// The root helper's image and host steps, run as shell functions on a scratch machine tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "helper_runner.h"

namespace fs = std::filesystem;
using namespace td::helper::testing;

namespace {

// The patch tests read these fixtures and write copies into a scratch folder before patching, so
// the source tree's own files stay as they are.
const std::string kStandins = TD_SOURCE_DIR "/tests/standins/workspace-image";

// A scratch machine tree; the helper's functions work on it through TREE.
class ImageTree : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test goes on to build paths
  // on a scratch folder that could not be made.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(tree() + "/etc");
    fs::create_directories(tree() + "/var/lib/dbus");
  }
  std::string tree() const { return dir_ / "tree"; }
  std::string at(const std::string& rel) const { return tree() + "/" + rel; }

  // Runs `snippet` with TREE pointing at the scratch tree and `hostname` answering `host`.
  Outcome in_tree(const std::string& snippet, const std::string& host = "testhost") {
    // The tree and host name travel as positional arguments, not as text pasted into the snippet,
    // so they need no shell quoting. The shell looks up functions before programs on PATH, so this
    // hostname shadows the real one, whatever options it is called with, and results do not depend
    // on the host running the tests.
    return run_functions("TREE=$1 HOST=$2; hostname() { echo \"$HOST\"; }; " + snippet, {tree(), host});
  }

  TempDir dir_;
};

}  // namespace

TEST_F(ImageTree, HostNameIsWrittenIntoTheImage) {
  struct Case {
    std::string hosts;
    std::string expected;  // empty: the file stays as it was
  };
  const std::vector<Case> cases = {
      {"127.0.0.1\tlocalhost\n127.0.1.1\tbuildhost\n", "127.0.0.1\tlocalhost\n127.0.1.1\ttesthost\n"},
      {"127.0.1.1 buildhost\n127.0.1.1  old\n::1 localhost\n", "::1 localhost\n127.0.1.1\ttesthost\n"},
      {"127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.1.1\ttesthost\n"},
      {"127.0.1.1 testhost.example\n", "127.0.1.1\ttesthost\n"},
      {"127.0.0.1 localhost\n127.0.1.1 testhost alias\n", ""},
      {"127.0.1.1\ttesthost\n", ""},
  };
  for (const auto& c : cases) {
    write_file(at("etc/hosts"), c.hosts);
    // Put back for each case, since the previous one left testhost here and the check below would
    // then pass without a write.
    write_file(at("etc/hostname"), "buildhost\n");
    struct stat before{};
    ::stat(at("etc/hosts").c_str(), &before);
    auto r = in_tree("sync_hostname");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("etc/hostname")), "testhost\n");
    if (c.expected.empty()) {
      struct stat after{};
      ::stat(at("etc/hosts").c_str(), &after);
      // The same inode shows that no new file was put in this one's place, which equal text alone
      // could not tell.
      EXPECT_EQ(after.st_ino, before.st_ino) << c.hosts;
      EXPECT_EQ(read_file(at("etc/hosts")), c.hosts);
    } else {
      EXPECT_EQ(read_file(at("etc/hosts")), c.expected) << c.hosts;
    }
  }
}

TEST_F(ImageTree, HostNameThatIsNotAPlainLabelChangesNothing) {
  write_file(at("etc/hostname"), "buildhost\n");
  write_file(at("etc/hosts"), "127.0.1.1 buildhost\n");
  // An underscore, a leading hyphen, nothing at all, and 64 characters, one more than a DNS label
  // may have. Each is passed over with status 0, so an odd host name is not an error for the
  // caller.
  for (const std::string& host : std::vector<std::string>{"bad_host", "-leading", "", std::string(64, 'a')}) {
    EXPECT_EQ(in_tree("sync_hostname", host).status, 0);
    EXPECT_EQ(read_file(at("etc/hostname")), "buildhost\n") << host;
    EXPECT_EQ(read_file(at("etc/hosts")), "127.0.1.1 buildhost\n") << host;
  }
}

TEST_F(ImageTree, WritesReplaceLinksPlantedInTheImageInsteadOfFollowingThem) {
  const std::string outside = dir_ / "host-file";
  write_file(outside, "precious\n");
  fs::create_symlink(outside, at("etc/hostname"));
  fs::create_symlink(outside, at("etc/hosts"));
  fs::create_symlink(outside, at("etc/machine-id"));
  EXPECT_EQ(in_tree("sync_hostname; unique_machine_id").status, 0);
  EXPECT_EQ(read_file(outside), "precious\n");
  EXPECT_FALSE(fs::is_symlink(at("etc/hostname")));
  EXPECT_EQ(read_file(at("etc/hostname")), "testhost\n");
  EXPECT_FALSE(fs::is_symlink(at("etc/machine-id")));
  // 32 hexadecimal digits and the newline. The link's target holds a shorter text, so this also
  // shows that a new file was written.
  EXPECT_EQ(read_file(at("etc/machine-id")).size(), 33u);
}

// The machine's root may plant links anywhere in its tree: at the file (absolute, or relative
// past the tree's root), at its folder or a folder above, or a pipe where a file is read. No
// write, read or removal of the helper's follows one out of the tree, and nothing hangs.
TEST_F(ImageTree, NoAccessFollowsALinkOutOfTheTree) {
  const fs::path outside = dir_ / "host";
  std::string up;
  // Going up from the root stays at the root, so surplus steps do no harm: from a folder five
  // levels deep, five of the 24 reach the root and the other 19 change nothing. The target
  // therefore works without knowing how deep the scratch folder lies.
  for (int i = 0; i < 24; ++i) up += "../";
  const std::string relative_outside = up + fs::path(outside).relative_path().string();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // tree path, target
    std::string snippet;
    std::string expect_hostname;  // the tree's etc/hostname afterwards; empty: not a regular file
    std::string refusal;          // a line on standard error naming the part refused
  };
  // The last read is refused in some cases; the closing true keeps that from becoming the
  // snippet's status. Refusals are checked through standard error instead.
  const std::string all =
      "sync_hostname; unique_machine_id; clear_image_journal; write_tree_file etc/extra 0644 x; "
      "link_tree_file etc/localtime /usr/share/zoneinfo/UTC; make_tree_dir var/lib/velk/sub 0755; "
      "read_tree_file etc/hosts; true";
  // A link at the file itself is replaced by a write but refused by a read, which is why the first
  // case writes the host name and yet refuses etc/hosts. A link at a folder on the way is refused
  // for both. In the fourth case only var/lib and var/log are links, so etc is still reached and
  // the host name is written. Each case looks for one refusal line, though others may be printed
  // beside it.
  const std::vector<Case> cases = {
      {"absolute links at the files",
       {{"etc/hostname", outside / "file"}, {"etc/hosts", outside / "file"}, {"etc/machine-id", outside / "file"},
        {"etc/extra", outside / "file"}, {"etc/localtime", outside / "file"}},
       all, "testhost\n", "refusing etc/hosts in tree: etc/hosts is a symbolic link"},
      {"relative links past the tree's root",
       {{"etc/hostname", relative_outside + "/file"}, {"etc/hosts", relative_outside + "/file"},
        {"etc/machine-id", relative_outside + "/file"}, {"var/lib/velk", relative_outside}},
       all, "testhost\n", "refusing var/lib/velk/sub in tree: var/lib/velk is a symbolic link"},
      {"a linked etc folder", {{"etc", outside}}, all, "", "refusing etc in tree: etc is a symbolic link"},
      {"a linked folder higher up", {{"var/lib", outside}, {"var/log", outside}}, all, "testhost\n",
       "refusing var/log/journal in tree: var/log is a symbolic link"},
      {"a relative linked folder", {{"etc", relative_outside}}, all, "",
       "refusing etc/extra in tree: etc is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave links and new files behind, so both sides are rebuilt. remove_all
    // deletes a link itself, not what it points to.
    fs::remove_all(tree());
    fs::remove_all(outside);
    fs::create_directories(outside / "journal");
    write_file(outside / "file", "precious\n");
    // With var/log linked to the outside folder, var/log/journal names this very folder, so
    // emptying it through the link would delete this file.
    write_file(outside / "journal/system.journal", "host journal");
    for (const char* dir : {"etc", "var/lib/dbus", "var/log/journal"}) fs::create_directories(at(dir));
    for (const auto& [path, target] : c.links) {
      // create_symlink fails on a name already taken, so the ordinary folder made above, such as
      // etc, has to go first.
      fs::remove_all(at(path));
      fs::create_directories(fs::path(at(path)).parent_path());
      fs::create_symlink(target, at(path));
    }
    auto r = in_tree(c.snippet);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tessaren-workspace: " + c.refusal + "\n"), std::string::npos) << r.err;
    // read_tree_file prints what it reads, so a read that followed the etc/hosts link would show
    // the outside file's text here.
    EXPECT_EQ(r.out.find("precious"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(outside / "file"), "precious\n");
    EXPECT_EQ(read_file(outside / "journal/system.journal"), "host journal");
    // Listing the folder catches new files too: a write of etc/extra through a linked etc would
    // leave a third name, extra. The names are sorted because directory iteration has no fixed
    // order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file", "journal"}));
    if (c.expect_hostname.empty()) {
      // A linked folder must still be a link afterwards: the helper refuses it and does not put a
      // folder of its own there.
      EXPECT_TRUE(fs::is_symlink(at("etc")));
    } else {
      EXPECT_FALSE(fs::is_symlink(at("etc/hostname")));
      EXPECT_EQ(read_file(at("etc/hostname")), c.expect_hostname);
    }
  }
}

TEST_F(ImageTree, AReadNeverWaitsOnAPipeNorTakesADevice) {
  write_file(at("etc/hostname"), "testhost\n");
  // A plain open of a pipe for reading blocks until a writer opens it, and no writer ever comes
  // here.
  ASSERT_EQ(::mkfifo(at("etc/hosts").c_str(), 0644), 0);
  // Reading this device never reaches an end of file, so a reader that accepted it would not
  // finish.
  ASSERT_EQ(::mknod(at("etc/timezone").c_str(), S_IFCHR | 0644, ::makedev(1, 5)), 0);  // /dev/zero's numbers
  const auto started = std::chrono::steady_clock::now();
  auto r = in_tree("read_tree_file etc/hosts; echo \"hosts $?\"; read_tree_file etc/timezone; echo \"zone $?\"; "
                   "sync_hostname; echo \"sync $?\"");
  EXPECT_EQ(r.out, "hosts 1\nzone 1\nsync 0\n") << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// What the helper runs in the machine's namespaces comes from the machine's tree: it gets the
// bounding set of the machine's leader, never the helper's whole one. The "machine" here is a
// process in a mount namespace of its own with a few capabilities left.
TEST(RootHelperFunctions, EnteringTheMachineKeepsToTheLeadersCapabilities) {
  if (!is_root()) GTEST_SKIP() << "needs root for a mount namespace and its capabilities";
  // setpriv and unshare each replace themselves with the next program, so $! ends up as the
  // process id of sleep. The loop waits up to 200 times 0.05 s, about ten seconds, until that
  // process has a mount namespace different from the shell's; entering earlier could find it still
  // in the shell's own.
  auto r = run_functions(
      "setpriv --bounding-set -all,+sys_admin,+sys_chroot,+setuid,+setgid -- "
      "unshare --mount --propagation private sleep 30 & m=$!; "
      "for ((i = 0; i < 200; i++)); do [[ $(readlink /proc/$m/ns/mnt) != $(readlink /proc/self/ns/mnt) ]] && break; "
      "sleep 0.05; done; "
      "grep CapBnd /proc/$m/status; enter_machine $m -m -- grep CapBnd /proc/self/status; echo \"entered $?\"; "
      "machine_bounding_set $m; kill $m");
  // The mask is the sum of the four bits kept: setgid is 6 and setuid 7, giving 0xc0, while
  // sys_chroot is 18 and sys_admin 21, giving 0x240000. The leader's line and the entered
  // process's line must be equal, and machine_bounding_set names the same four by number.
  EXPECT_EQ(r.out, "CapBnd:\t00000000002400c0\nCapBnd:\t00000000002400c0\nentered 0\n-all,+cap_6,+cap_7,+cap_18,+cap_21\n")
      << r.err;
}

// A view keeps to what it was made of: a mount made under the host's folder later (the host's
// /home is shared, as systemd mounts it) never reaches the view, where it would lack the mapping.
TEST(RootHelperFunctions, AHostViewTakesInNoLaterMount) {
  if (!is_root()) GTEST_SKIP() << "needs root for mount namespaces and id-mapped mounts";
  TempDir dir;
  const std::string source = dir / "home", view = dir / "view";
  fs::create_directories(source);
  fs::create_directories(view);
  // The mounts live in a private mount namespace and vanish when bash ends. The source is made
  // shared because only then would a later mount spread to copies of it. The early mount comes
  // before the view and must be in it; the late one comes after and must not. Exit codes tell the
  // failures apart: 97 means the view could not be made and skips the test, while 98 and 99 fail
  // it.
  auto r = run_argv({"unshare", "-m", "--propagation", "private", "bash", "-c",
                     "source \"$1\" || exit 99; mount -t tmpfs home \"$2\" && mount --make-shared \"$2\" && "
                     "mkdir \"$2/early\" \"$2/late\" && mount -t tmpfs early \"$2/early\" && : >\"$2/early/file\" || exit 98; "
                     "python3 -c \"$(idmap_view_script)\" \"$2\" \"$3\" || exit 97; "
                     "mount -t tmpfs late \"$2/late\" && : >\"$2/late/file\" || exit 98; "
                     "ls \"$3/early\"; echo late; ls \"$3/late\"; findmnt -rn -o TARGET,OPTIONS | grep -F \"$3\"",
                     "bash", helper_script(), source, view});
  if (r.status == 97) GTEST_SKIP() << "no id-mapped mounts here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  // Skips the five characters of "late\n". Listing the view's late folder should print nothing, so
  // the findmnt lines follow at once.
  const std::string mounts = r.out.substr(r.out.find("late\n") + 5);
  EXPECT_TRUE(r.out.starts_with("file\nlate\n" + view + " ")) << r.out;
  EXPECT_EQ(mounts.find(view + "/late"), std::string::npos) << r.out;
  EXPECT_NE(mounts.find(view + "/early "), std::string::npos) << r.out;
  EXPECT_NE(mounts.find("idmapped"), std::string::npos) << r.out;
}

TEST_F(ImageTree, MachineIdIsMadeUniqueOnce) {
  const std::string shipped = "0123456789abcdef0123456789abcdef\n";
  write_file(at("etc/machine-id"), shipped);
  ASSERT_EQ(in_tree("unique_machine_id").status, 0);
  const std::string id = read_file(at("etc/machine-id"));
  ASSERT_EQ(id.size(), 33u);
  EXPECT_NE(id, shipped);
  // The first character that is not a lowercase hexadecimal digit is the newline at index 32, so
  // all 32 before it are digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(fs::status(at("etc/machine-id")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(read_file(at("var/lib/velk/machine-id-unique")), id);
  // The link's text is compared without following it, because on the host this absolute path would
  // name the host's own file.
  EXPECT_EQ(fs::read_symlink(at("var/lib/dbus/machine-id")), "/etc/machine-id");

  // A second start keeps it.
  ASSERT_EQ(in_tree("unique_machine_id").status, 0);
  EXPECT_EQ(read_file(at("etc/machine-id")), id);

  // A tree without etc is left alone.
  fs::remove_all(at("etc"));
  // The record of the earlier runs is removed, so that its absence below shows this run made
  // nothing.
  fs::remove_all(at("var/lib/velk"));
  EXPECT_EQ(in_tree("unique_machine_id").status, 0);
  EXPECT_FALSE(fs::exists(at("var/lib/velk")));
}

TEST_F(ImageTree, ImageJournalIsEmptied) {
  fs::create_directories(at("var/log/journal/0123/sub"));
  write_file(at("var/log/journal/0123/system.journal"), "old boots");
  ASSERT_EQ(in_tree("clear_image_journal").status, 0);
  // The folder itself must remain; only its contents go, nested folders included.
  EXPECT_TRUE(fs::is_directory(at("var/log/journal")));
  EXPECT_TRUE(fs::is_empty(at("var/log/journal")));
}

TEST_F(ImageTree, WebviewPatchAppliesOnceAndLeavesOtherShapesAlone) {
  const std::string dir = dir_ / "pre";
  fs::create_directories(dir);
  const std::string original = read_file(kStandins + "/service-worker.js");
  write_file(dir + "/service-worker.js", original);
  // swfix_script prints a Python program, which python3 reads from standard input; the folder to
  // patch is its argument.
  const std::string patch = "swfix_script | python3 - \"$1\"";

  auto first = run_functions(patch, {dir});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "TESSAREN-SWFIX2 applied\n");
  const std::string patched = read_file(dir + "/service-worker.js");
  const std::string head = "\t\tif (!parentClients.length) {\n";
  const auto at_head = patched.find(head);
  ASSERT_NE(at_head, std::string::npos);
  // Position 0 means the marker line follows directly on the opening of the if block, with nothing
  // in between.
  EXPECT_EQ(patched.substr(at_head + head.size()).find(
                "\t\t\t// TESSAREN-SWFIX2: WebKit finds no parent client; load from code-server directly.\n"),
            0u);
  EXPECT_NE(patched.find("'/vscode-remote-resource'"), std::string::npos);
  // The file's growth must equal the distance the console.log line moved. If 300 bytes were added,
  // that line must start 300 bytes later, so the text from there on kept its length.
  EXPECT_EQ(patched.size() - original.size(), patched.find("\t\t\tconsole.log('Could not find") -
                                                  original.find("\t\t\tconsole.log('Could not find"));

  auto again = run_functions(patch, {dir});
  EXPECT_EQ(again.out, "TESSAREN-SWFIX2 already applied\n");
  EXPECT_EQ(read_file(dir + "/service-worker.js"), patched);

  // This worker has no block to patch, so the script must fail and leave the file as it found it.
  const std::string other = "self.addEventListener('fetch', () => {});\n";
  write_file(dir + "/service-worker.js", other);
  auto changed = run_functions(patch, {dir});
  EXPECT_NE(changed.status, 0);
  EXPECT_NE(changed.err.find("service-worker.js shape changed; fix not applied"), std::string::npos);
  EXPECT_EQ(read_file(dir + "/service-worker.js"), other);
}

TEST_F(ImageTree, LinkPatchKeepsTheLinkPath) {
  const std::string vs = dir_ / "vs";
  const std::string file = vs + "/code/browser/workbench/workbench.js";
  fs::create_directories(fs::path(file).parent_path());
  write_file(file, read_file(kStandins + "/workbench.js"));
  const std::string patch = "extpath_script | python3 - \"$1\"";

  auto first = run_functions(patch, {vs});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "TESSAREN-EXTPATH applied to 1 file(s)\n");
  const std::string patched = read_file(file);
  // The new path is the resolved address's path without its trailing slash, followed by the link's
  // own path: /proxy/3000/ and /docs give /proxy/3000/docs, and a link without a path gives
  // /proxy/3000/. Query and fragment come from the link.
  EXPECT_NE(patched.find(".replace(\"{{host}}\",window.location.host);e=((l,t)=>/*TESSAREN-EXTPATH*/t.with({path:"
                         "t.path.replace(/\\/$/,\"\")+(l.path||\"/\"),query:l.query,fragment:l.fragment}))"
                         "(e,Uri.parse(new URL(s,window.location.href).toString()));return e}"),
            std::string::npos)
      << patched;

  // The second run reports the same count, so an already patched file is counted too; only the
  // equal contents show that it was not patched twice.
  auto again = run_functions(patch, {vs});
  EXPECT_EQ(again.out, "TESSAREN-EXTPATH applied to 1 file(s)\n");
  EXPECT_EQ(read_file(file), patched);

  fs::remove(file);
  auto none = run_functions(patch, {vs});
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("resolveExternalUri shape changed; link path fix not applied"), std::string::npos);
}

TEST(RootHelperText, NetworkGuardRuleset) {
  // nft tries a chain's rules from the top, so the order is part of what is checked: loopback and
  // established traffic is accepted before the port rule can drop it. A new connection to port
  // 7380 from another interface passes the first two rules and is dropped by the third.
  auto full = run_functions("nft_ruleset 1");
  EXPECT_EQ(full.out,
            "table inet velk_tessaren {\n\tchain input {\n"
            "\t\ttype filter hook input priority -5; policy accept;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\tct state established,related accept\n"
            "\t\ttcp dport { 7380, 8765, 8766, 8820, 8821 } drop\n"
            "\t\tsocket cgroupv2 level 1 \"machine.slice\" ct state new drop\n"
            "\t}\n}\n");
  // With 0 only the cgroup rule is left out; the port rule stays.
  auto reduced = run_functions("nft_ruleset 0");
  EXPECT_EQ(reduced.out.find("socket cgroupv2"), std::string::npos);
  EXPECT_NE(reduced.out.find("tcp dport { 7380, 8765, 8766, 8820, 8821 } drop\n"), std::string::npos);
}

TEST(RootHelperText, SandboxProfileAttachesOnlyToRootOwnedPaths) {
  auto r = run_functions("bwrap_profile");
  EXPECT_TRUE(r.out.starts_with("# Written by Velk Tessaren (tessaren-workspace). Edits are overwritten; removed "
                                "on uninstall.\nabi <abi/4.0>,\ninclude <tunables/global>\n\n"
                                "profile velk_bwrap /{usr/bin/bwrap,bin/bwrap} "
                                "flags=(attach_disconnected,mediate_deleted) {\n  allow capability,\n"))
      << r.out;
  EXPECT_EQ(r.out.find("home"), std::string::npos);
  // Programs started from bwrap run under both profiles stacked, and a stack permits only what
  // each of them permits. The second profile's denials of capabilities and user namespaces
  // therefore hold, although the first allows capabilities.
  EXPECT_NE(r.out.find("  allow pix /** -> &velk_bwrap//&velk_unpriv_bwrap,\n}\n\n"
                       "profile velk_unpriv_bwrap flags=(attach_disconnected,mediate_deleted) {\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  audit deny capability,\n  audit deny userns,\n}\n")) << r.out;
}
