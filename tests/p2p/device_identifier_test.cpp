// The node identifier kept in the data folder: each state the kept file can
// be in, the folder's permissions, its mode, and agreement between calls and
// between processes starting at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "p2p/manager_test_support.h"
#include "p2p/util/device_identifier.h"
#include "peers/temp_dir.h"

namespace halvio::test {
namespace {

namespace fs = std::filesystem;

// This value passes isNewUpperUuid itself (index 14 is '4', index 19 is '8'), so a test that
// expects a new identifier must also compare with it.
constexpr const char* kKeptUpper = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
constexpr const char* kKeptLower = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
constexpr uid_t kOtherUser = 65534;  // runs the cases that need permissions to count (root ignores them)

// "8-4-4-4-12" upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool isNewUpperUuid(const std::string& text) {
  // Checked first: the loop and the fixed indexes 14 and 19 below rely on 36 characters being
  // there.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    // At indexes 8, 13, 18 and 23 only a dash passes, elsewhere only 0-9 and A-F; a lower-case
    // digit fails, so an identifier returned without upper-casing is caught.
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where 8, 9, A
  // and B are the digits whose top two bits are 10, the variant.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

unsigned identifierFileMode(const fs::path& file) {
  struct stat st {};
  // lstat reports on a link itself, not on its target. A missing file gives 0, which can't be
  // mistaken for the 0600 the tests expect.
  return ::lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs deviceIdentifierIn(folder) in a child process, as kOtherUser when this
// process is root, and returns what it gave.
std::string identifierInChild(const std::string& folder, bool as_other_user) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // The change of user can't be undone once root is given up, so it happens in a child and the
  // test process keeps its rights for the remaining cases.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The group goes first: after setuid the process would no longer be allowed to change it.
    // Without root nothing is switched and the child runs as the current user.
    if (as_other_user && ::geteuid() == 0 && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) _exit(3);
    const std::string id = deviceIdentifierIn(folder);
    const bool written = ::write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise run or print twice.
    _exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[128];
  // Reading ends only when no write end is open, which is why the parent closed its own copy
  // before this loop.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A text and not an empty string, because empty is a valid answer here (no identifier can be
  // kept) and would hide a crashed child.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

// What a call must give for a state of the kept file.
enum class KeptOutcome {
  kKept,      // the kept identifier, upper-cased; the file left as it was
  kReplaced,  // a new identifier, now in the file; a warning in the log
  kNone,      // empty: the folder cannot keep one
};

struct KeptFileCase {
  const char* state;
  std::function<void(const fs::path& folder)> prepare;
  KeptOutcome outcome;
};

TEST(DeviceIdentifierFile, EachStateOfTheKeptFile) {
  // Makes a prepare step that writes the given text as the kept file. The text is captured by
  // value since the step runs later, when the argument is gone.
  const auto keep = [](const std::string& text) {
    return [text](const fs::path& folder) { writeFile(folder / kDeviceIdentifierFile, text); };
  };
  // Each state breaks one thing. "no dashes" has 32 digits plus "abcd", so its length of 36 is
  // right and only the dashes are missing. "a pipe" has no writer, so a plain blocking open for
  // reading would hang the test.
  const std::vector<KeptFileCase> cases = {
      {"absent", [](const fs::path&) {}, KeptOutcome::kReplaced},
      {"valid", keep(std::string(kKeptUpper) + "\n"), KeptOutcome::kKept},
      {"valid, no line end", keep(kKeptUpper), KeptOutcome::kKept},
      {"lower-case", keep(std::string(kKeptLower) + "\n"), KeptOutcome::kKept},
      {"damaged", keep("not an identifier\n"), KeptOutcome::kReplaced},
      {"half-written", keep("0F1E2D3C-4B5A-49"), KeptOutcome::kReplaced},
      {"empty", keep(""), KeptOutcome::kReplaced},
      {"more after the identifier", keep(std::string(kKeptUpper) + "\nmore"), KeptOutcome::kReplaced},
      {"no dashes", keep("0F1E2D3C4B5A49788796A5B4C3D2E1F0abcd\n"), KeptOutcome::kReplaced},
      {"a crash before the rename",
       [](const fs::path& folder) {
         // Only the temporary name exists, with 13 characters in it: it must neither be taken as
         // the identifier nor stop a new one from being written.
         writeFile(folder / (std::string(kDeviceIdentifierFile) + ".new"), "0F1E2D3C-4B5A");
       },
       KeptOutcome::kReplaced},
      {"a link to an identifier elsewhere",
       [](const fs::path& folder) {
         // The target holds a valid identifier, so a call that followed the link would return
         // kKeptUpper and fail the case.
         writeFile(folder.parent_path() / "elsewhere", kKeptUpper);
         fs::create_symlink(folder.parent_path() / "elsewhere", folder / kDeviceIdentifierFile);
       },
       KeptOutcome::kReplaced},
      {"a pipe", [](const fs::path& folder) { ::mkfifo((folder / kDeviceIdentifierFile).c_str(), 0600); },
       KeptOutcome::kReplaced},
      {"a folder in its place", [](const fs::path& folder) { fs::create_directory(folder / kDeviceIdentifierFile); },
       KeptOutcome::kNone},
  };
  for (const KeptFileCase& c : cases) {
    SCOPED_TRACE(c.state);
    TempDir temp("halvio-identifier");
    // One level below the temporary directory, so that "elsewhere" can lie outside the tested
    // folder and still belong to this case alone.
    const fs::path folder = fs::path(temp.path()) / "documents";
    fs::create_directory(folder);
    c.prepare(folder);
    const fs::path file = folder / kDeviceIdentifierFile;
    // Read only if it is a regular file by its own type: reading the pipe would block, and a link
    // must not be followed.
    const std::string before = fs::is_regular_file(fs::symlink_status(file)) ? readFile(file) : "";

    // Only the first call is captured; the repeated call further down may log without affecting
    // the checks.
    testing::internal::CaptureStderr();
    const std::string id = deviceIdentifierIn(folder.string());
    const std::string log = testing::internal::GetCapturedStderr();

    switch (c.outcome) {
      case KeptOutcome::kKept:
        EXPECT_EQ(kKeptUpper, id);
        EXPECT_EQ(before, readFile(file)) << "a usable file is left as it is";
        EXPECT_EQ("", log);
        break;
      case KeptOutcome::kReplaced:
        EXPECT_TRUE(isNewUpperUuid(id)) << id;
        EXPECT_NE(kKeptUpper, id);
        // The link or pipe itself must have given way to a regular file, not been written through.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(id + "\n", readFile(file));
        EXPECT_EQ(0600u, identifierFileMode(file));
        EXPECT_FALSE(fs::exists(folder / (std::string(kDeviceIdentifierFile) + ".new")));
        // Compares two truths: the log lacks a warning exactly in the two states where no file
        // stood under the kept name.
        EXPECT_EQ(std::string(c.state) == "absent" || std::string(c.state) == "a crash before the rename",
                  log.find("warning") == std::string::npos)
            << "a file that was there and unusable is replaced with a warning: " << log;
        break;
      case KeptOutcome::kNone:
        EXPECT_EQ("", id);
        EXPECT_NE(std::string::npos, log.find("user name alone")) << log;
        break;
    }
    // The next call gives the same.
    EXPECT_EQ(id, deviceIdentifierIn(folder.string()));
    if (c.state == std::string("a link to an identifier elsewhere")) {
      EXPECT_EQ(kKeptUpper, readFile(folder.parent_path() / "elsewhere")) << "the link's target is left";
    }
  }
}

// With expect_kept and expect_new both false the call must return an empty string.
struct FolderPermissionCase {
  const char* state;
  bool folder_exists;
  unsigned folder_mode;  // owned by the other user
  const char* kept;      // text of the kept file (owned by root, mode below), or null: none
  unsigned file_mode;
  bool expect_kept;  // kKeptUpper
  bool expect_new;   // a new identifier (else empty)
};

TEST(DeviceIdentifierFile, FolderThatCannotBeReadOrWritten) {
  // Replacing a file needs write permission on its folder, not on the file. So a file of mode 0000
  // gives way to a new identifier in a 0700 folder, but yields nothing in a 0500 one.
  const FolderPermissionCase cases[] = {
      {"missing folder", false, 0700, nullptr, 0, false, false},
      {"unreadable folder", true, 0000, nullptr, 0, false, false},
      {"read-only folder without a file", true, 0500, nullptr, 0, false, false},
      {"read-only folder with a file", true, 0500, kKeptUpper, 0644, true, false},
      {"unreadable file in a writable folder", true, 0700, kKeptUpper, 0000, false, true},
      {"unreadable file in a read-only folder", true, 0500, kKeptUpper, 0000, false, false},
  };
  const bool root = ::geteuid() == 0;
  for (const FolderPermissionCase& c : cases) {
    SCOPED_TRACE(c.state);
    TempDir temp("halvio-identifier");
    ::chmod(temp.path().c_str(), 0755);  // the other user passes through
    const fs::path folder = fs::path(temp.path()) / "documents";
    if (c.folder_exists) {
      fs::create_directory(folder);
      if (c.kept) {
        // Written before the folder's mode is set, since a run without root could not create a
        // file in a 0500 folder. The later chown covers the folder only, so under root the other
        // user depends on the file's "others" bits.
        writeFile(folder / kDeviceIdentifierFile, c.kept, c.file_mode);
      }
      if (root) {
        ASSERT_EQ(0, ::chown(folder.c_str(), kOtherUser, kOtherUser));
      }
      ::chmod(folder.c_str(), c.folder_mode);
    }
    const std::string id = identifierInChild(folder.string(), true);
    if (c.expect_kept) {
      EXPECT_EQ(kKeptUpper, id);
    } else if (c.expect_new) {
      EXPECT_TRUE(isNewUpperUuid(id)) << id;
    } else {
      EXPECT_EQ("", id);
    }
    ::chmod(folder.c_str(), 0700);  // so that the folder can be removed
  }
}

TEST(DeviceIdentifierFile, Mode0600UnderAPermissiveUmaskAndForAnOlderWiderFile) {
  TempDir temp("halvio-identifier");
  // With no mask, the 0600 checked below must come from the code that creates the file. The mask
  // belongs to the whole process, hence the restoring at the end.
  const mode_t old_mask = ::umask(0);
  const std::string id = deviceIdentifierIn(temp.path());
  const fs::path file = fs::path(temp.path()) / kDeviceIdentifierFile;
  EXPECT_EQ(0600u, identifierFileMode(file));

  ::chmod(file.c_str(), 0644);
  // Narrowing the mode must not cost the identifier: the same value comes back.
  EXPECT_EQ(id, deviceIdentifierIn(temp.path()));
  EXPECT_EQ(0600u, identifierFileMode(file)) << "a kept file readable by others is narrowed";
  ::umask(old_mask);
}

TEST(DeviceIdentifierFile, ProcessesStartingAtOnceAgreeOnOneValue) {
  // Each round takes a fresh folder, because the race exists only until a first identifier has
  // been kept.
  for (int round = 0; round < 5; ++round) {
    TempDir temp("halvio-identifier");
    // A starting gate: nothing is ever written to it, and the children's reads return once all
    // write ends are closed. Each child therefore closes its own copy too, or it would wait on
    // itself.
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 8; ++i) {
      int out[2];
      ASSERT_EQ(0, ::pipe(out));
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(go[1]);
        ::close(out[0]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // all start when the parent closes its end
        const std::string id = deviceIdentifierIn(temp.path());
        _exit(::write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 4);
      }
      ::close(out[1]);
      // The parent closed this pipe's write end before the next fork, so no later child inherits
      // it and the read below ends when this child exits.
      children.emplace_back(child, out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);
    // Equal answers collapse into one entry, so a size of 1 means that all eight children agreed.
    std::set<std::string> seen;
    for (const auto& [pid, fd] : children) {
      std::string text;
      char buffer[128];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      seen.insert(text);
    }
    ASSERT_EQ(1u, seen.size()) << "round " << round;
    EXPECT_TRUE(isNewUpperUuid(*seen.begin())) << *seen.begin();
    // The agreed value must also be the one on disk; otherwise the next start would change the
    // identifier.
    EXPECT_EQ(*seen.begin() + "\n", readFile(fs::path(temp.path()) / kDeviceIdentifierFile));
    EXPECT_EQ(*seen.begin(), identifierInChild(temp.path(), false)) << "and a later process reads the same";
  }
}

// Both calls run in one process, so a value cached regardless of the folder, or derived from the
// machine or user, would come out equal and fail.
TEST(DeviceIdentifierFile, TwoFoldersTwoIdentifiers) {
  TempDir first("halvio-identifier"), second("halvio-identifier");
  const std::string a = deviceIdentifierIn(first.path());
  const std::string b = deviceIdentifierIn(second.path());
  EXPECT_TRUE(isNewUpperUuid(a)) << a;
  EXPECT_TRUE(isNewUpperUuid(b)) << b;
  EXPECT_NE(a, b);
}

// Without an identifier in its settings the manager names its node with the
// one kept in the program's data folder.
class DeviceIdentifierNodeName : public ManagerBed {};

TEST_F(DeviceIdentifierNodeName, TheManagerSignsInWithTheIdentifierOfTheDataFolder) {
  TempDir home("halvio-identifier-home");
  ::setenv("HALVIO_HOME", home.path().c_str(), 1);
  // Asked for after HALVIO_HOME is set, so that it lands in the temporary home, and before the
  // manager exists, so that the account can be added under the matching name.
  const std::string id = deviceIdentifier();
  ASSERT_TRUE(isNewUpperUuid(id)) << id;
  EXPECT_EQ(id + "\n", readFile(fs::path(home.path()) / "documents" / kDeviceIdentifierFile));
  control_.addUser("_SUB_" + std::string(kUser) + "_" + id, sha1Hex(kPassword));

  P2PManagerSettings s = settings();
  // Null makes the manager fall back on the kept identifier; its node name must then equal the
  // account name built above.
  s.device_identifier = nullptr;
  P2PManagerImpl& manager = make(s);
  EXPECT_TRUE(signIn());
  EXPECT_EQ("_SUB_" + std::string(kUser) + "_" + id, manager.nodeName());
  manager.logout();
  ::unsetenv("HALVIO_HOME");
}

}  // namespace
}  // namespace halvio::test
