// The preset copier against a temporary root: what it copies, what it leaves alone, and that
// nothing an app could plant in the shared folders redirects its writes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "plat_log.h"
#include "plat_sys_testing.h"
#include "presetcopy.h"
#include "presetcopy_testing.h"

namespace {

// O_NOFOLLOW makes a symbolic link read as "<missing>", so a link to the right bytes cannot pass
// for a copied file.
std::string ReadAll(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Returns void because the ASSERT macros need it; a failure leaves this helper but not the calling
// test. The chmod at the end is needed because open applies the umask and ignores the mode for a
// file that exists.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

// Gives the mode of a link itself, not of its target, and 0 when nothing is there.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every regular file below dir, relative path to bytes.
void Collect(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  // A missing folder adds nothing, so Tree returns an empty map for it just as for an empty
  // folder. Tests that must tell the two apart also call Exists.
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat keeps the walk from entering linked folders; a link ends up in the map as "<special>"
    // and so breaks a comparison with expected bytes.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The prefix carries its own slash, so b.mp3 two levels down gets the key
      // "albums/one/b.mp3".
      Collect(path, rel + name + "/", out);
    } else {
      (*out)[rel + name] = S_ISREG(st.st_mode) ? ReadAll(path) : "<special>";
    }
  }
  closedir(d);
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  Collect(dir, "", &out);
  return out;
}

// The log numbers of the captured lines, in order.
std::vector<int> LogNumbers() {
  std::vector<int> out;
  char buf[1024];
  for (int i = 0; i < PlatLogTestLineCount(); ++i) {
    if (PlatLogTestLine(i, buf, sizeof buf) != PLAT_LOG_ERROR) continue;
    const char* p = std::strstr(buf, "cpy(");
    // Skips the four characters of "cpy("; atoi stops at the closing bracket, so
    // "cpy(236):cpcheck" yields 236.
    if (p) out.push_back(std::atoi(p + 4));
  }
  return out;
}

int CountNumber(int number) {
  int n = 0;
  for (int v : LogNumbers()) n += v == number;
  return n;
}

std::string Shader(const char* name) { return std::string("shader bytes of ") + name + "\n"; }

// The 24 names whose mode is checked after a repair. The last, vd_st21, is the file whose size
// decides whether the folder is repaired.
const char* const kShaders[] = {"vd_convr1", "vd_convr2", "vd_convr3", "vd_gmmar1", "vd_sinkr1", "vd_st1",
                                "vd_st2",    "vd_st3",    "vd_st4",    "vd_st5",    "vd_st6",    "vd_st7",
                                "vd_st8",    "vd_st9",    "vd_st10",   "vd_st11",   "vd_st12",   "vd_st14",
                                "vd_st16",   "vd_st17",   "vd_st18",   "vd_st19",   "vd_st20",   "vd_st21"};

// Builds a small device tree under a temporary root: sources below /system, targets below
// /mnt/sdcard and /data, and /outside for files the copier must not reach.
class PresetCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/presetcopy.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    // mkdir makes one level at a time, so parents stand before their children. The target folders
    // themselves are left out for the copier to create.
    for (const char* d : {"/system", "/system/musics", "/system/musics/albums", "/system/musics/albums/one",
                          "/system/video", "/system/photo", "/system/data", "/system/data/bshaders", "/mnt",
                          "/mnt/sdcard", "/data", "/data/app", "/outside"}) {
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
    }
    WriteFile(root_ + "/system/musics/a.mp3", std::string(3000, 'a') + "end");
    WriteFile(root_ + "/system/musics/albums/one/b.mp3", "bbb");
    // A name ending in .xml.err loses its .err on copying, while the plain x.err below keeps it.
    // The photo named .xml.err is the edge case where nothing precedes the suffix; it becomes
    // .xml.
    WriteFile(root_ + "/system/musics/list.xml.err", "<list/>");
    WriteFile(root_ + "/system/musics/x.err", "keep my name");
    WriteFile(root_ + "/system/video/v.mp4", std::string(5000, 'v'));
    WriteFile(root_ + "/system/photo/p.jpg", "jpeg");
    WriteFile(root_ + "/system/photo/.xml.err", "only the suffix");
    // An empty source must still produce a file at the target.
    WriteFile(root_ + "/system/photo/empty", "");
    for (const char* s : kShaders) WriteFile(root_ + "/system/data/bshaders/" + s, Shader(s));
    // Raises the shader count to 25: it has to be copied as well, but no mode is expected of it.
    WriteFile(root_ + "/system/data/bshaders/extra", "not in the mode list");
    // Mode 0600 differs from the 0644 given to copies, so a mode change made through a link shows
    // up too.
    WriteFile(root_ + "/outside/victim", "victim bytes", 0600);

    PlatRootTestSet(root_.c_str());
    PresetcopyTestReset();
    // Follows the reset, in the order that SecondRunTouchesNothing repeats. The first argument is
    // the number of tries for each media target folder.
    PresetcopyTestSetWait(3, 0);
    PlatLogTestCapture(1);
    PlatLogTestClear();
  }

  void TearDown() override {
    PlatLogTestClear();
    PlatLogTestCapture(0);
    PlatRootTestSet(nullptr);
    PresetcopyTestReset();
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root_;
  }

  std::string P(const std::string& rel) const { return root_ + rel; }

  // Compares whole trees, so a leftover or surplus file fails as surely as a missing one.
  void ExpectMediaCopied() const {
    std::map<std::string, std::string> music = {{"a.mp3", std::string(3000, 'a') + "end"},
                                                {"albums/one/b.mp3", "bbb"},
                                                {"list.xml", "<list/>"},
                                                {"x.err", "keep my name"}};
    EXPECT_EQ(Tree(P("/mnt/sdcard/Music")), music);
    EXPECT_EQ(Tree(P("/mnt/sdcard/Movies")), (std::map<std::string, std::string>{{"v.mp4", std::string(5000, 'v')}}));
    EXPECT_EQ(Tree(P("/mnt/sdcard/Photo")),
              (std::map<std::string, std::string>{{"p.jpg", "jpeg"}, {".xml", "only the suffix"}, {"empty", ""}}));
    EXPECT_EQ(ModeOf(P("/mnt/sdcard/Music")), 0775u);
    EXPECT_EQ(ModeOf(P("/mnt/sdcard/Music/albums/one")), 0775u);
    EXPECT_EQ(ModeOf(P("/mnt/sdcard/Music/a.mp3")), 0644u);
  }

  // Takes the expected contents from the source folder, so the extra file is covered as well. The
  // modes are checked for the listed names alone.
  void ExpectShadersRepaired() const {
    std::map<std::string, std::string> want = Tree(P("/system/data/bshaders"));
    EXPECT_EQ(Tree(P("/data/bshaders")), want);
    EXPECT_EQ(ModeOf(P("/data/bshaders")), 0755u);
    for (const char* s : kShaders) EXPECT_EQ(ModeOf(P("/data/bshaders/") + s), 0644u) << s;
  }

  std::string root_;
};

TEST_F(PresetCopy, FreshDeviceCopiesEveryTreeThenWritesTheMarker) {
  ASSERT_EQ(presetcopy_main(), 0);
  ExpectMediaCopied();
  ExpectShadersRepaired();
  EXPECT_EQ(ReadAll(P("/data/app/copyfiles.txt")), "");
  EXPECT_EQ(ModeOf(P("/data/app/copyfiles.txt")), 0644u);
  // Four music files, one movie and three photos make 8; the 24 listed shaders and the extra one
  // make 25.
  EXPECT_EQ(PresetcopyTestFileCount(), 8 + 25);

  // The main road of the log, in order (the per-folder and per-file lines in between).
  std::vector<int> want = {232, 236, 245, 247, 250, 252, 255, 257, 312, 314, 376, 377};
  std::vector<int> got;
  // Filtering keeps order and repeats, so a main step logged twice or out of turn fails the
  // comparison.
  for (int n : LogNumbers())
    if (std::find(want.begin(), want.end(), n) != want.end()) got.push_back(n);
  EXPECT_EQ(got, want);
  EXPECT_EQ(CountNumber(117), 2);  // list.xml.err and .xml.err
  // One line for each copied file, 8 + 25.
  EXPECT_EQ(CountNumber(203), 33);
  EXPECT_TRUE(lumitest::LogHas("cpy(236):cpcheck = -1"));
}

TEST_F(PresetCopy, SecondRunTouchesNothing) {
  ASSERT_EQ(presetcopy_main(), 0);
  struct stat before;
  ASSERT_EQ(stat(P("/mnt/sdcard/Music/a.mp3").c_str(), &before), 0);
  struct stat shaderBefore;
  ASSERT_EQ(stat(P("/data/bshaders/vd_st1").c_str(), &shaderBefore), 0);
  // Clears the first run's file count of 33, so that the 0 expected below speaks for the second
  // run.
  PresetcopyTestReset();
  PresetcopyTestSetWait(3, 0);
  PlatLogTestClear();

  ASSERT_EQ(presetcopy_main(), 0);
  EXPECT_EQ(LogNumbers(), (std::vector<int>{232, 236, 238, 284}));
  EXPECT_EQ(PresetcopyTestFileCount(), 0);
  struct stat after;
  ASSERT_EQ(stat(P("/mnt/sdcard/Music/a.mp3").c_str(), &after), 0);
  // The same inode shows that the file was not replaced by a new one. A rewrite in place would
  // keep the inode too, which the file count of 0 covers.
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(stat(P("/data/bshaders/vd_st1").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, shaderBefore.st_ino);
}

TEST_F(PresetCopy, ShortLastShaderRepairsTheFolderLongerOneEndsTheRun) {
  struct Case {
    std::string probe;
    bool repaired;
  };
  // The limit lies between 2 and 3 bytes: sizes 0 and 2 trigger the repair, 3 does not.
  for (const Case& c : {Case{"", true}, Case{"ab", true}, Case{"abc", false}}) {
    SCOPED_TRACE(c.probe.size());
    ASSERT_EQ(system(("rm -rf '" + P("/data/bshaders") + "'").c_str()), 0);
    // Mode 0700 tells the outcomes apart: a repair turns it into 0755, otherwise it stays.
    ASSERT_EQ(mkdir(P("/data/bshaders").c_str(), 0700), 0);
    WriteFile(P("/data/bshaders/vd_st21"), c.probe, 0600);
    // With the marker present the run skips the media copy, so the shader check alone decides what
    // happens.
    WriteFile(P("/data/app/copyfiles.txt"), "");
    PlatLogTestClear();

    ASSERT_EQ(presetcopy_main(), 0);
    if (c.repaired) {
      ExpectShadersRepaired();
      char line[128];
      std::snprintf(line, sizeof line, "is %d too small and copy again", static_cast<int>(c.probe.size()));
      EXPECT_TRUE(lumitest::LogHas(line));
      EXPECT_EQ(LogNumbers().back(), 377);
    } else {
      EXPECT_EQ(ReadAll(P("/data/bshaders/vd_st21")), "abc");
      EXPECT_EQ(ModeOf(P("/data/bshaders")), 0700u);
      EXPECT_FALSE(Exists(P("/data/bshaders/vd_st1")));
      EXPECT_EQ(LogNumbers(), (std::vector<int>{232, 236, 238, 284}));
    }
  }
}

// Covers both kinds of link. All of them lead to the same victim, whose bytes and mode must
// survive the run.
TEST_F(PresetCopy, PlantedLinksAreReplacedNotWrittenThrough) {
  ASSERT_EQ(mkdir(P("/data/bshaders").c_str(), 0755), 0);
  // One byte is short enough to start the repair, without which the planted shader links would not
  // be touched.
  WriteFile(P("/data/bshaders/vd_st21"), "x");
  ASSERT_EQ(symlink(P("/outside/victim").c_str(), P("/data/bshaders/vd_st1").c_str()), 0);
  ASSERT_EQ(symlink(P("/outside/victim").c_str(), P("/data/bshaders/vd_st2").c_str()), 0);
  // A hard link cannot be recognised as a link when opened. The victim stays intact only if the
  // copier puts a new file under the name instead of writing into the old one.
  ASSERT_EQ(link(P("/outside/victim").c_str(), P("/data/bshaders/vd_st3").c_str()), 0);
  ASSERT_EQ(mkdir(P("/mnt/sdcard/Music").c_str(), 0775), 0);
  // The umask may have cut the mode given to mkdir, and ExpectMediaCopied wants exactly 0775.
  ASSERT_EQ(chmod(P("/mnt/sdcard/Music").c_str(), 0775), 0);
  ASSERT_EQ(symlink(P("/outside/victim").c_str(), P("/mnt/sdcard/Music/a.mp3").c_str()), 0);

  ASSERT_EQ(presetcopy_main(), 0);
  EXPECT_EQ(ReadAll(P("/outside/victim")), "victim bytes");
  EXPECT_EQ(ModeOf(P("/outside/victim")), 0600u);
  EXPECT_FALSE(IsLink(P("/data/bshaders/vd_st1")));
  EXPECT_FALSE(IsLink(P("/mnt/sdcard/Music/a.mp3")));
  ExpectMediaCopied();
  ExpectShadersRepaired();
}

// The short probe would call for a repair, but the folder is a link, so nothing behind it may
// change. Media copying does not depend on this: it completes and the marker is written although
// the exit code is 1.
TEST_F(PresetCopy, LinkedShaderFolderIsRefused) {
  ASSERT_EQ(mkdir(P("/outside/dir").c_str(), 0700), 0);
  WriteFile(P("/outside/dir/vd_st21"), "x", 0600);
  ASSERT_EQ(symlink(P("/outside/dir").c_str(), P("/data/bshaders").c_str()), 0);

  EXPECT_EQ(presetcopy_main(), 1);
  EXPECT_EQ(Tree(P("/outside/dir")), (std::map<std::string, std::string>{{"vd_st21", "x"}}));
  EXPECT_EQ(ModeOf(P("/outside/dir")), 0700u);
  EXPECT_EQ(ModeOf(P("/outside/dir/vd_st21")), 0600u);
  ExpectMediaCopied();
  EXPECT_TRUE(Exists(P("/data/app/copyfiles.txt")));
}

TEST_F(PresetCopy, ForeignShaderFolderIsRefused) {
  // Changing the owner to another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ASSERT_EQ(mkdir(P("/data/bshaders").c_str(), 0777), 0);
  ASSERT_EQ(chmod(P("/data/bshaders").c_str(), 0777), 0);
  ASSERT_EQ(chown(P("/data/bshaders").c_str(), 4321, 4321), 0);
  EXPECT_EQ(presetcopy_main(), 1);
  // No shader was written and the mode was not tightened to 0755: the foreign folder is left
  // exactly as found.
  EXPECT_EQ(Tree(P("/data/bshaders")).size(), 0u);
  EXPECT_EQ(ModeOf(P("/data/bshaders")), 0777u);
}

TEST_F(PresetCopy, LinkedMediaFolderIsRefusedAndNoMarkerWritten) {
  ASSERT_EQ(symlink(P("/outside").c_str(), P("/mnt/sdcard/Music").c_str()), 0);
  EXPECT_EQ(presetcopy_main(), 1);
  EXPECT_EQ(Tree(P("/outside")), (std::map<std::string, std::string>{{"victim", "victim bytes"}}));
  // A marker would make the next run skip the media, so it must be absent after a failed folder.
  // The shader part still runs to its end.
  EXPECT_FALSE(Exists(P("/data/app/copyfiles.txt")));
  ExpectShadersRepaired();
}

TEST_F(PresetCopy, SourceLinksOnlyInsideTheirTreeAndOnlyRegularFiles) {
  // A relative link that stays in the music tree is followed, and its target's bytes are copied.
  ASSERT_EQ(symlink("albums/one/b.mp3", P("/system/musics/inside.mp3").c_str()), 0);
  ASSERT_EQ(symlink(P("/outside/victim").c_str(), P("/system/musics/outside.mp3").c_str()), 0);
  // This target is also below /system but in another source folder, which counts as outside the
  // music tree.
  ASSERT_EQ(symlink(P("/system/video/v.mp4").c_str(), P("/system/musics/sibling.mp4").c_str()), 0);
  // Opening a pipe for reading would block without a writer, so a copier that tried it would hang
  // here.
  ASSERT_EQ(mkfifo(P("/system/musics/pipe").c_str(), 0644), 0);

  ASSERT_EQ(presetcopy_main(), 0);  // skipped entries are no failure
  EXPECT_EQ(ReadAll(P("/mnt/sdcard/Music/inside.mp3")), "bbb");
  EXPECT_FALSE(Exists(P("/mnt/sdcard/Music/outside.mp3")));
  EXPECT_FALSE(Exists(P("/mnt/sdcard/Music/sibling.mp4")));
  EXPECT_FALSE(Exists(P("/mnt/sdcard/Music/pipe")));
  EXPECT_TRUE(Exists(P("/data/app/copyfiles.txt")));
}

TEST_F(PresetCopy, MissingMediaFolderCostsOnlyThatPair) {
  ASSERT_EQ(system(("rm -rf '" + P("/system/musics") + "'").c_str()), 0);
  EXPECT_EQ(presetcopy_main(), 1);
  // Needed beside the next line, because Tree is empty for a missing folder too. The target is
  // made even though its source is gone.
  EXPECT_TRUE(Exists(P("/mnt/sdcard/Music")));
  EXPECT_EQ(Tree(P("/mnt/sdcard/Music")).size(), 0u);
  EXPECT_EQ(ReadAll(P("/mnt/sdcard/Movies/v.mp4")), std::string(5000, 'v'));
  EXPECT_EQ(ReadAll(P("/mnt/sdcard/Photo/p.jpg")), "jpeg");
  EXPECT_FALSE(Exists(P("/data/app/copyfiles.txt")));
  ExpectShadersRepaired();
  EXPECT_EQ(CountNumber(184), 1);
}

TEST_F(PresetCopy, TargetWaitIsBounded) {
  // Works because the folder is still empty. Without it the three media targets have no parent and
  // cannot be made.
  ASSERT_EQ(rmdir(P("/mnt/sdcard").c_str()), 0);
  PresetcopyTestSetWait(2, 0);
  EXPECT_EQ(presetcopy_main(), 1);
  // Two tries for each of three media folders, plus one for the shader folder, make 7. The give-up
  // line below appears once for each media folder.
  EXPECT_EQ(CountNumber(176), 3 * 2 + 1);  // and the shader folder, made at once
  EXPECT_EQ(CountNumber(403), 3);
  EXPECT_FALSE(Exists(P("/data/app/copyfiles.txt")));
  ExpectShadersRepaired();
}

TEST_F(PresetCopy, InterruptedAndPartialIoLosesNothing) {
  // An older, longer target must end with exactly the source bytes.
  ASSERT_EQ(mkdir(P("/mnt/sdcard/Movies").c_str(), 0775), 0);
  // The old file has 9000 bytes and the source 5000; a copy that failed to shorten it would leave
  // 4000 old bytes at the end.
  WriteFile(P("/mnt/sdcard/Movies/v.mp4"), std::string(9000, 'o'));
  // Must come after SetUp, whose reset precedes it, and before the run it is meant to disturb.
  PresetcopyTestInjectIo(1, 1, 1);
  ASSERT_EQ(presetcopy_main(), 0);
  ExpectMediaCopied();
  ExpectShadersRepaired();
}

TEST_F(PresetCopy, OverlongPathsAreSkippedAndLogged) {
  // 250 characters are within the usual limit of 255 for one name, so the entries can be created.
  // Used twice, with slashes, they add 502 characters to the path.
  std::string name(250, 'n');
  std::string dir = P("/system/photo/") + name;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "/" + name, "deep");
  // One skipped path makes the run fail and withholds the marker, yet the other photos are still
  // copied.
  EXPECT_EQ(presetcopy_main(), 1);
  EXPECT_GE(CountNumber(400), 1);
  EXPECT_EQ(ReadAll(P("/mnt/sdcard/Photo/p.jpg")), "jpeg");
  EXPECT_FALSE(Exists(P("/data/app/copyfiles.txt")));
}

#ifdef PRESETCOPY_BINARY
// Runs the real executable, which cannot see the root set inside this process and gets it through
// the environment.
TEST_F(PresetCopy, ProgramRunsUnderTheEnvironmentRoot) {
  // Target folders in place: a folder the program makes costs a 2 s pause.
  for (const char* d : {"/mnt/sdcard/Music", "/mnt/sdcard/Movies", "/mnt/sdcard/Photo", "/data/bshaders"}) {
    ASSERT_EQ(mkdir(P(d).c_str(), 0775), 0);
    ASSERT_EQ(chmod(P(d).c_str(), 0775), 0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the test process keeps its own environment.
    setenv("LUMI_PLAT_ROOT", root_.c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execl(PRESETCOPY_BINARY, "presetcopy", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the test program's exit handlers
    // in the child, and 127 then fails the status check below.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only for a normal exit, so a child killed by a signal must stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Exists(P("/data/app/copyfiles.txt")));
  ExpectMediaCopied();
}
#endif

}  // namespace
