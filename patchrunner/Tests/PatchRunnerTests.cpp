// Runs the real patchrunner binary from a copy in a temporary folder and
// checks its console output byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// What Run() gives the child as standard input: /dev/null, a pipe holding one byte and then end of
// input, or no open descriptor 0 at all.
enum class Input { DevNull, Pipe, Closed };

// What one run produced. Standard error is not captured, so out holds standard output alone, and
// exitCode stays -1 until Run() has reaped the child.
struct Outcome {
  std::string out;
  int exitCode = -1;
};

// Returns an empty string for a file that can't be opened, so a comparison with non-empty expected
// content also fails when the file is missing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. Binary mode keeps the "\r\n" of the routine lines exactly as the
// tests write them, and the stream is closed on return, before a program is started on the file.
void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets a fresh root_ with the program folder "game" inside it. Files placed in root_
// itself lie outside the program folder but within the test's reach, which is how the tests see
// whether a refused name touched them. Cases looped over inside one test share the same folder and
// must clean up after each other.
class PatchRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/patchrunner-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "game";
    fs::create_directories(folder_);
    // ctest names the build's program folder; started by hand, the tests use
    // the one of the build they belong to.
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    fs::copy_file(fs::path(bin ? bin : CORVANE_DEFAULT_BIN_DIR) / "patchrunner", folder_ / "patchrunner");
  }
  void TearDown() override {
    std::error_code ec;
    // Removes symbolic links themselves and doesn't descend into their targets. That matters here,
    // because one test leaves a link to "/" in the folder. The error_code overload keeps a failed
    // cleanup from throwing.
    fs::remove_all(root_, ec);
  }

  std::string Folder() const { return folder_.string() + "/"; }
  // Expected at the start of the output of every run. It names the folder the program lies in,
  // whatever working directory Run() was given.
  std::string Header() const { return "Current Dir: " + Folder() + "\r\n\r\n"; }

  void Routine(const std::string& text) { Spit(folder_ / "routine.txt", text); }

  // An updater that records its working directory and argument count, then
  // (after an optional pause) creates the marker file "updated".
  void StubUpdater(const char* pause = "0") {
    const fs::path p = folder_ / "Corvane Updater.exe";
    // The file names in the script are relative, so they land in whatever directory the updater is
    // started in. The marker comes last, after the pause, so its presence shows that the script
    // ran to its end.
    Spit(p, std::string("#!/bin/sh\npwd > ran-in\necho $# > argc\nsleep ") + pause + "\n: > updated\n");
    fs::permissions(p, fs::perms::owner_all);
  }

  // plainWalk: the program resolves names without openat2, as on kernels
  // that lack it.
  Outcome Run(Input input = Input::DevNull, const std::string& cwd = "/", bool plainWalk = false) {
    int out[2];
    int in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    // An absolute path, so the chdir() in the child doesn't change which binary is started.
    const std::string exe = (folder_ / "patchrunner").string();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(120);
      dup2(out[1], STDOUT_FILENO);
      switch (input) {
        case Input::DevNull: {
          const int fd = open("/dev/null", O_RDONLY);
          dup2(fd, STDIN_FILENO);
          break;
        }
        case Input::Pipe:
          dup2(in[0], STDIN_FILENO);
          break;
        case Input::Closed:
          close(STDIN_FILENO);
          break;
      }
      // The originals go once the copies are in place. If the child kept in[1], it would itself
      // hold the write end of its own standard input, and a program reading from the pipe would
      // never see end of input.
      close(out[0]);
      close(out[1]);
      close(in[0]);
      close(in[1]);
      // Set after the fork, so it reaches this one run and doesn't leak into the environment of
      // later ones.
      if (plainWalk) setenv("PATCHRUNNER_PLAIN_WALK", "1", 1);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    // The parent's copy of the write end must go, or read() below would never report end of file
    // after the program has ended.
    close(out[1]);
    close(in[0]);
    if (input == Input::Pipe) {
      // A key press, then end of input.
      EXPECT_EQ(write(in[1], "x", 1), 1);
    }
    close(in[1]);
    Outcome o;
    char buffer[4096];
    // A program that blocks or spins would hold the pipe open for ever: after
    // two minutes without a byte it is stopped and the test fails.
    for (int idleSeconds = 0;;) {
      pollfd p{out[0], POLLIN, 0};
      const int ready = poll(&p, 1, 1000);
      // Each empty poll lasts 1000 ms, so the 120th in a row makes two minutes. Any byte received
      // sets the count back to 0, so a slow program that keeps printing is not stopped.
      if (ready == 0) {
        if (++idleSeconds < 120) continue;
        kill(pid, SIGKILL);
        ADD_FAILURE() << "patchrunner did not end";
        break;
      }
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      // A closed pipe also makes poll() return, and read() then gives 0. This is the normal way
      // out of the loop.
      if (n <= 0) break;
      o.out.append(buffer, static_cast<size_t>(n));
      idleSeconds = 0;
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal is reported as 128 plus the signal number, as shells do: SIGKILL
    // is 9, so a run stopped by the time limit gives 137.
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  fs::path root_;
  fs::path folder_;
};

// Failed lines don't stop the run: the closing message and exit code 0 are expected even after a
// "couldn't" line. In "delete:update:x;" the update command wins, yet the name is all that follows
// the leading "delete:", hence "update:x". The overlong line has 7 + 600 + 19 = 626 characters and
// ends in what would be a valid command, so a reader that took it in pieces would print an extra
// "deleting:" line.
TEST_F(PatchRunner, OutputTable) {
  struct Case {
    const char* name;
    std::string routine;  // "-" means no routine file
    bool updater;
    std::string expected;  // after the header
  } cases[] = {
      {"missing routine", "-", false, "Can't parse routine file [2]\r\n"},
      {"empty routine", "", false, "Patching was successful\r\n"},
      {"empty name and no semicolon are skipped", "delete:;\r\ndelete:nosemicolon\r\n", false,
       "Patching was successful\r\n"},
      {"one-character name counts", "delete:b;\r\n", false,
       "deleting: b\r\ncouldn't delete b [2]\r\nPatching was successful\r\n"},
      {"lines without a command are skipped", "rename:abc;\r\n", false, "Patching was successful\r\n"},
      {"both commands make an update line", "delete:update:x;\r\n", true,
       "updating: update:x\r\ncouldn't rename update:x [2]\r\nPatching was successful\r\n"},
      {"missing updater", "update:nothing.tqx;\r\n", false,
       "updating: nothing.tqx\r\ncouldn't rename nothing.tqx [2]\r\ncouldn't update nothing.tqx [2]\r\n"
       "Patching was successful\r\n"},
      {"parent folder refused", "delete:../outside.txt;\r\n", false,
       "deleting: ../outside.txt\r\ncouldn't delete ../outside.txt [22]\r\nPatching was successful\r\n"},
      {"backslash parent refused", "delete:sub\\..\\..\\outside.txt;\r\n", false,
       "deleting: sub\\..\\..\\outside.txt\r\ncouldn't delete sub\\..\\..\\outside.txt [22]\r\n"
       "Patching was successful\r\n"},
      {"absolute name refused", "delete:/etc/hostname;\r\n", false,
       "deleting: /etc/hostname\r\ncouldn't delete /etc/hostname [22]\r\nPatching was successful\r\n"},
      {"drive name refused", "delete:C:\\x;\r\n", false,
       "deleting: C:\\x\r\ncouldn't delete C:\\x [22]\r\nPatching was successful\r\n"},
      {"update of a parent name refused, updater still runs", "update:../outside.txt;\r\n", true,
       "updating: ../outside.txt\r\ncouldn't rename ../outside.txt [22]\r\nPatching was successful\r\n"},
      {"overlong line is skipped whole", "delete:" + std::string(600, 'a') + "delete:outside.txt;\r\n", false,
       "Patching was successful\r\n"},
  };
  // From the program folder this is ../outside.txt, the very file the parent-folder cases name, so
  // a name wrongly let through would remove or move it.
  Spit(root_ / "outside.txt", "keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is shared by all cases, so the routine and updater of the previous one must go
    // first. Removing a file that doesn't exist is no error here.
    fs::remove(folder_ / "routine.txt");
    fs::remove(folder_ / "Corvane Updater.exe");
    if (c.routine != "-") Routine(c.routine);
    if (c.updater) StubUpdater();
    const Outcome o = Run();
    EXPECT_EQ(o.out, Header() + c.expected);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(Slurp(root_ / "outside.txt"), "keep");
  }
}

// The longest line these tests expect to be carried out. The command takes 7 + 100 + 1 = 108
// characters and 403 spaces after the semicolon fill it up to 511, not counting the line ending.
TEST_F(PatchRunner, LineOf511CharactersIsHandled) {
  const std::string name(100, 'n');
  Spit(folder_ / name, "x");
  std::string line = "delete:" + name + ";";
  line += std::string(511 - line.size(), ' ');
  Routine(line + "\r\n");
  const Outcome o = Run();
  EXPECT_EQ(o.out, Header() + "deleting: " + name + "\r\nPatching was successful\r\n");
  EXPECT_FALSE(fs::exists(folder_ / name));
}

// One character past the limit. The whole line has 7 + 260 + 1 = 268 characters, well under 511,
// so it is the length of the name and not of the line that is refused.
TEST_F(PatchRunner, NamesOver259CharactersAreRefused) {
  const std::string name(260, 'n');
  Routine("delete:" + name + ";\n");
  const Outcome o = Run();
  EXPECT_EQ(o.out,
            Header() + "deleting: " + name + "\r\ncouldn't delete " + name + " [36]\r\nPatching was successful\r\n");
}

TEST_F(PatchRunner, DeleteTwiceReportsNotFoundTheSecondTime) {
  Spit(folder_ / "old.dat", "x");
  Routine("delete:old.dat; trailing text is ignored\r\ndelete:old.dat;\r\n");
  const Outcome o = Run();
  EXPECT_EQ(o.out, Header() +
                       "deleting: old.dat\r\ndeleting: old.dat\r\ncouldn't delete old.dat [2]\r\n"
                       "Patching was successful\r\n");
  EXPECT_FALSE(fs::exists(folder_ / "old.dat"));
}

TEST_F(PatchRunner, UpdateReplacesThePatchArchiveAndRunsTheUpdaterInTheProgramFolder) {
  Spit(folder_ / "vm2-patch.tqx", "old archive");
  Spit(folder_ / "new.tqx", "new archive");
  StubUpdater();
  Routine("update:new.tqx;\r\n");
  // Started from root_, so that the ran-in check below can tell the program folder from the
  // caller's working directory.
  const Outcome o = Run(Input::DevNull, root_.string());
  EXPECT_EQ(o.out, Header() + "updating: new.tqx\r\nPatching was successful\r\n");
  EXPECT_EQ(Slurp(folder_ / "vm2-patch.tqx"), "new archive");
  EXPECT_FALSE(fs::exists(folder_ / "new.tqx"));
  EXPECT_EQ(Slurp(folder_ / "ran-in"), folder_.string() + "\n");
  EXPECT_EQ(Slurp(folder_ / "argc"), "0\n");
  EXPECT_TRUE(fs::exists(folder_ / "updated"));
}

// A failed rename is reported but doesn't cancel the second half of an update line. The marker
// file proves that the updater ran all the same.
TEST_F(PatchRunner, FailedMoveStillStartsTheUpdater) {
  StubUpdater();
  Routine("update:absent.tqx;\r\n");
  const Outcome o = Run();
  EXPECT_EQ(o.out, Header() + "updating: absent.tqx\r\ncouldn't rename absent.tqx [2]\r\nPatching was successful\r\n");
  EXPECT_TRUE(fs::exists(folder_ / "updated"));
}

TEST_F(PatchRunner, WaitsForTheUpdaterBeforeTheNextLine) {
  Spit(folder_ / "new.tqx", "n");
  // The marker appears 0.3 seconds after the start. If the program went on without waiting, the
  // delete line would find no "updated" and print an error, and the file would turn up afterwards.
  StubUpdater("0.3");
  Routine("update:new.tqx;\r\ndelete:updated;\r\n");
  const Outcome o = Run();
  EXPECT_EQ(o.out, Header() + "updating: new.tqx\r\ndeleting: updated\r\nPatching was successful\r\n");
  EXPECT_FALSE(fs::exists(folder_ / "updated"));
}

TEST_F(PatchRunner, UpdaterIsNotLookedUpInTheCurrentDirectory) {
  // An updater in the caller's working directory must not be started.
  const fs::path decoy = root_ / "Corvane Updater.exe";
  // Leaves its trace beside itself, under the name it was started by. The program folder has no
  // updater in this test, so the expected result is the "couldn't update" line.
  Spit(decoy, "#!/bin/sh\n: > \"$0.ran\"\n");
  fs::permissions(decoy, fs::perms::owner_all);
  Routine("update:x.tqx;\r\n");
  const Outcome o = Run(Input::DevNull, root_.string());
  EXPECT_EQ(o.out, Header() +
                       "updating: x.tqx\r\ncouldn't rename x.tqx [2]\r\ncouldn't update x.tqx [2]\r\n"
                       "Patching was successful\r\n");
  EXPECT_FALSE(fs::exists(root_ / "Corvane Updater.exe.ran"));
}

// If the program waited for a key that never comes, the time limit in Run() would turn that into a
// failure.
TEST_F(PatchRunner, EndsWhateverTheStandardInput) {
  Routine("");
  for (Input input : {Input::DevNull, Input::Pipe, Input::Closed}) {
    const Outcome o = Run(input);
    EXPECT_EQ(o.out, Header() + "Patching was successful\r\n");
    EXPECT_EQ(o.exitCode, 0);
  }
}

// Links inside the program folder may lead anywhere below it; a name that
// reaches outside through a link is refused, and a link as the last
// component of a delete goes itself. Each case runs with the kernel's
// beneath-resolution and with the plain walk that follows no link.
TEST_F(PatchRunner, LinksOutOfTheProgramFolderAreNotFollowed) {
  struct Case {
    const char* name;
    std::string routine;
    std::string expected;      // after the header, with the beneath-resolution
    std::string expectedWalk;  // with the plain walk
    // Only checked when not empty. Whether the file really goes also depends on the way names are
    // resolved; see removes below.
    const char* gone;          // a file under the folder that the line removes, or ""
  } cases[] = {
      {"delete through a folder link", "delete:out/victim.txt;\r\n",
       "deleting: out/victim.txt\r\ncouldn't delete out/victim.txt [18]\r\n",
       "deleting: out/victim.txt\r\ncouldn't delete out/victim.txt [20]\r\n", ""},
      {"delete through an absolute link", "delete:abs" + root_.string() + "/outside/victim.txt;\r\n",
       "deleting: abs" + root_.string() + "/outside/victim.txt\r\ncouldn't delete abs" + root_.string() +
           "/outside/victim.txt [18]\r\n",
       "deleting: abs" + root_.string() + "/outside/victim.txt\r\ncouldn't delete abs" + root_.string() +
           "/outside/victim.txt [20]\r\n",
       ""},
      {"update from a folder link", "update:out/new.tqx;\r\n",
       "updating: out/new.tqx\r\ncouldn't rename out/new.tqx [18]\r\n",
       "updating: out/new.tqx\r\ncouldn't rename out/new.tqx [20]\r\n", ""},
      {"update of a file link to outside", "update:file.tqx;\r\n",
       "updating: file.tqx\r\ncouldn't rename file.tqx [18]\r\n",
       "updating: file.tqx\r\ncouldn't rename file.tqx [40]\r\n", ""},
      {"delete of a file link removes the link", "delete:file.tqx;\r\n", "deleting: file.tqx\r\n",
       "deleting: file.tqx\r\n", "file.tqx"},
      {"delete through a link inside", "delete:inner/gone.txt;\r\n", "deleting: inner/gone.txt\r\n",
       "deleting: inner/gone.txt\r\ncouldn't delete inner/gone.txt [20]\r\n", "sub/gone.txt"},
      {"update through a link inside", "update:inner/inner.tqx;\r\n", "updating: inner/inner.tqx\r\n",
       "updating: inner/inner.tqx\r\ncouldn't rename inner/inner.tqx [20]\r\n", "sub/inner.tqx"},
  };
  for (const bool plainWalk : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plainWalk ? " (plain walk)" : ""));
      // Earlier cases delete or move some of these, and creating a link fails if its name is
      // taken. remove_all() takes away the links "out" and "abs" themselves and leaves their
      // targets, which for "abs" is the root of the file system.
      for (const char* entry : {"out", "abs", "file.tqx", "inner", "sub", "vm2-patch.tqx", "ran-in"})
        fs::remove_all(folder_ / entry);
      fs::remove_all(root_ / "outside");
      fs::create_directories(root_ / "outside");
      Spit(root_ / "outside" / "victim.txt", "keep");
      Spit(root_ / "outside" / "new.tqx", "outside archive");
      Spit(root_ / "outside.txt", "keep");
      fs::create_directory_symlink(root_ / "outside", folder_ / "out");
      // With this link, "abs" followed by the absolute path of root_ leads to the real victim.txt,
      // although the name in the routine looks relative.
      fs::create_directory_symlink("/", folder_ / "abs");
      fs::create_symlink("../outside.txt", folder_ / "file.tqx");
      fs::create_directories(folder_ / "sub");
      Spit(folder_ / "sub" / "gone.txt", "x");
      Spit(folder_ / "sub" / "inner.tqx", "inner archive");
      fs::create_directory_symlink("sub", folder_ / "inner");
      Spit(folder_ / "vm2-patch.tqx", "old archive");
      StubUpdater();
      Routine(c.routine);

      // The plain walk refuses even links that stay inside the folder, so "inner/inner.tqx"
      // replaces the archive only with the beneath-resolution. Deleting "file.tqx" works both
      // ways, since the link is the last component and is not followed.
      const bool moves = !plainWalk && std::string(c.gone) == "sub/inner.tqx";
      const bool removes = std::string(c.gone) == "file.tqx" || (!plainWalk && std::string(c.gone) != "");
      const Outcome o = Run(Input::DevNull, "/", plainWalk);
      EXPECT_EQ(o.out, Header() + (plainWalk ? c.expectedWalk : c.expected) + "Patching was successful\r\n");
      EXPECT_EQ(Slurp(root_ / "outside" / "victim.txt"), "keep");
      EXPECT_EQ(Slurp(root_ / "outside" / "new.tqx"), "outside archive");
      EXPECT_EQ(Slurp(root_ / "outside.txt"), "keep");
      // Renaming the link file.tqx into place would leave an archive that points to outside.txt.
      // The update has to be refused instead.
      EXPECT_FALSE(fs::is_symlink(folder_ / "vm2-patch.tqx"));
      EXPECT_EQ(Slurp(folder_ / "vm2-patch.tqx"), moves ? "inner archive" : "old archive");
      if (*c.gone) {
        // symlink_status() looks at the entry itself. A plain exists() would follow file.tqx and
        // answer for outside.txt.
        EXPECT_EQ(fs::exists(fs::symlink_status(folder_ / c.gone)), !removes) << c.gone;
      }
    }
  }
}

// Only a regular file is read as the routine file; a folder, a pipe, a
// socket or a link out of the folder ends with the parse message and its
// error, at once.
TEST_F(PatchRunner, RoutineFileThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* name;
    // Puts the entry under test at the routine path. The ASSERT macros return from the lambda
    // alone, so after a failure in it the test still goes on to run the program.
    void (*make)(const fs::path& routine, const fs::path& root);
    std::string expected;
    std::string expectedWalk;
  } cases[] = {
      {"folder", [](const fs::path& r, const fs::path&) { fs::create_directory(r); },
       "Can't parse routine file [21]\r\n", "Can't parse routine file [21]\r\n"},
      {"pipe", [](const fs::path& r, const fs::path&) { ASSERT_EQ(mkfifo(r.c_str(), 0600), 0); },
       "Can't parse routine file [22]\r\n", "Can't parse routine file [22]\r\n"},
      {"socket",
       [](const fs::path& r, const fs::path&) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // Strictly less, to leave room in sun_path for the terminating zero that strcpy() writes.
         ASSERT_LT(r.string().size(), sizeof a.sun_path);
         std::strcpy(a.sun_path, r.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         // The socket's entry in the folder outlives the descriptor, so the program still finds
         // it.
         close(s);
       },
       "Can't parse routine file [22]\r\n", "Can't parse routine file [22]\r\n"},
      {"link to an endless device", [](const fs::path& r, const fs::path&) { fs::create_symlink("/dev/zero", r); },
       "Can't parse routine file [18]\r\n", "Can't parse routine file [40]\r\n"},
      {"link to a file outside",
       [](const fs::path& r, const fs::path& root) {
         // If the link were followed, this command would delete the program's own copy. The check
         // for "patchrunner" at the end of the loop would show it.
         Spit(root / "elsewhere.txt", "delete:patchrunner;\r\n");
         fs::create_symlink(root / "elsewhere.txt", r);
       },
       "Can't parse routine file [18]\r\n", "Can't parse routine file [40]\r\n"},
      {"link to a file inside",
       [](const fs::path& r, const fs::path&) {
         // The link's target lies below the folder, so the beneath-resolution reads it and carries
         // out the delete, while the plain walk refuses the link.
         fs::create_directories(r.parent_path() / "sub");
         Spit(r.parent_path() / "sub" / "r.txt", "delete:gone.txt;\r\n");
         Spit(r.parent_path() / "gone.txt", "x");
         fs::create_symlink("sub/r.txt", r);
       },
       "deleting: gone.txt\r\nPatching was successful\r\n", "Can't parse routine file [40]\r\n"},
  };
  for (const bool plainWalk : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plainWalk ? " (plain walk)" : ""));
      // The previous case may have left a folder, pipe, socket or link here. remove_all() handles
      // each of them and doesn't touch what a link points to.
      fs::remove_all(folder_ / "routine.txt");
      fs::remove_all(folder_ / "sub");
      c.make(folder_ / "routine.txt", root_);
      const Outcome o = Run(Input::DevNull, "/", plainWalk);
      EXPECT_EQ(o.out, Header() + (plainWalk ? c.expectedWalk : c.expected));
      // A refused routine file still ends with exit code 0, so the message is what tells the
      // failure apart.
      EXPECT_EQ(o.exitCode, 0);
      EXPECT_TRUE(fs::exists(folder_ / "patchrunner"));
    }
  }
}

}  // namespace
