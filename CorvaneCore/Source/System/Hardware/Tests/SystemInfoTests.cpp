/*
 * Checks the hardware and system queries against independent sources: lscpu, sysconf, sha1sum, the
 * /proc/self/exe link, and hand-made folders and processor records. The tests that touch mapped
 * folders or file access hold a ScopedDataRoot while they run. The identity test also starts this
 * same program again, limited to SystemInfoChild.WriteDigest; an environment variable tells that
 * child where to write its digest, and the parent compares the file with its own result.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "Corvane/Sys/SystemInfo.h"
#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

extern char** environ;

using namespace Corvane;

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two digits and the NUL that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Returns an empty string when lscpu cannot be run; the error text is discarded, so the caller can
// take empty as "not available".
std::string RunLscpu() {
  std::string out;
  if (FILE* f = popen("lscpu -p 2>/dev/null", "r")) {
    char line[512];
    while (fgets(line, sizeof line, f)) out += line;
    pclose(f);
  }
  return out;
}

}  // namespace

TEST(Hardware, CountsAgreeWithLscpu) {
  const std::string text = RunLscpu();
  if (text.empty()) GTEST_SKIP() << "lscpu is not available";
  std::set<std::string> cores;
  uint32_t cpus = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // lscpu -p puts its column notes on lines that start with '#'.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string cpu, core, socket;
    std::getline(fields, cpu, ',');
    std::getline(fields, core, ',');
    std::getline(fields, socket, ',');
    // Threads of one core give the same key and collapse in the set, while the socket keeps equal
    // core numbers on two sockets apart. The lines "0,0,0" and "4,0,0" both give "0:0": two
    // processors, one core.
    cores.insert(socket + ":" + core);
    ++cpus;
  }
  EXPECT_EQ(Hardware::GetProcessorCount(), cpus);
  EXPECT_EQ(Hardware::GetPhysicalCoreCount(), cores.size());
  Hardware::ProcessorSummary s;
  ASSERT_TRUE(Hardware::GetProcessorSummary(&s));
  EXPECT_EQ(s.processors, cpus);
  EXPECT_EQ(s.physicalCores, cores.size());
  // The summary must carry the same values as the single queries.
  EXPECT_EQ(s.vendor, Hardware::GetCpuVendor());
}

TEST(Hardware, TopologyFromAFolder) {
  TestSupport::TempDir dir;
  // Two cores with two threads each, and one online list with a gap.
  dir.WriteFile("cpu/online", "0-2,5\n");
  // Indexed by processor number. Processors 3 and 4 are outside "0-2,5", so their entries are null
  // and the loop below does not reach them.
  const char* lists[] = {"0,5", "1-2", "1-2", nullptr, nullptr, "0,5"};
  for (int cpu : {0, 1, 2, 5}) dir.WriteFile("cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list", lists[cpu]);
  uint32_t cores = 0, logical = 0;
  ASSERT_TRUE(Hardware::CountTopology(dir.Join("cpu"), &cores, &logical));
  // Processors 0 and 5 share the list "0,5", and 1 and 2 share "1-2": two distinct lists, so two
  // cores for four logical processors.
  EXPECT_EQ(cores, 2u);
  EXPECT_EQ(logical, 4u);

  // Older kernels: package and core ids only.
  dir.WriteFile("old/online", "0-3");
  for (int cpu = 0; cpu < 4; ++cpu) {
    // cpu / 2 puts the processors in packages 0, 0, 1, 1, all with core id 0. Counting core ids
    // alone would find one core; the package must be part of the key to reach two.
    dir.WriteFile("old/cpu" + std::to_string(cpu) + "/topology/physical_package_id", std::to_string(cpu / 2));
    dir.WriteFile("old/cpu" + std::to_string(cpu) + "/topology/core_id", "0");
  }
  ASSERT_TRUE(Hardware::CountTopology(dir.Join("old"), &cores, &logical));
  EXPECT_EQ(cores, 2u);
  EXPECT_EQ(logical, 4u);
  // A folder that does not exist must be reported as a failure, not as zero processors.
  EXPECT_FALSE(Hardware::CountTopology(dir.Join("missing"), &cores, &logical));
}

TEST(Hardware, DetectionFromIdentificationRecords) {
  // Builds a record with a common set of feature bits, so each case changes only what it is about.
  auto record = [](const char* vendor, uint32_t maxStd, uint32_t maxExt) {
    Hardware::CpuIdRecord r;
    // The vendor field is exactly 12 characters, copied without a NUL.
    std::memcpy(r.vendor, vendor, 12);
    r.maxStandardLeaf = maxStd;
    r.maxExtendedLeaf = maxExt;
    // In CPUID leaf 1 EDX these bits are TSC, MMX, SSE and SSE2.
    r.leaf1Edx = (1u << 4) | (1u << 23) | (1u << 25) | (1u << 26);
    return r;
  };
  struct Case {
    const char* name;
    Hardware::CpuIdRecord rec;
    uint32_t flags, vendor, cores;
  };
  Hardware::CpuIdRecord intel = record("GenuineIntel", 11, 0x80000008u);
  // Bits 26 to 31 of leaf 4 EAX hold the core count less one, so 7 means 8 cores.
  intel.leaf4Eax = 7u << 26;
  Hardware::CpuIdRecord intelOld = record("GenuineIntel", 3, 0x80000004u);
  intelOld.leaf4Eax = 7u << 26;  // not read below leaf 4
  Hardware::CpuIdRecord amd = record("AuthenticAMD", 13, 0x80000008u);
  // The low bits here also hold the count less one: 0x0F means 16 cores.
  amd.ext8Ecx = 0x0F;
  // The 3DNow bit, which accounts for the 0x08 flag found only in the AMD row.
  amd.ext1Edx = 1u << 31;
  // The first two rows lack one of the leaf ranges and must give no flags, vendor 0 and one core.
  // The Cyrix row shows that an unknown vendor still gets feature flags, but only the three lowest
  // ones.
  const Case cases[] = {
      {"no extended leaves", record("GenuineIntel", 11, 0x80000000u), 0, 0, 1},
      {"no standard leaves", record("GenuineIntel", 0, 0x80000008u), 0, 0, 1},
      {"intel 8 cores", intel, 0x01 | 0x02 | 0x04 | 0x10 | 0x40, 1, 8},
      {"intel without leaf 4", intelOld, 0x01 | 0x02 | 0x04 | 0x10, 1, 1},
      {"amd 16 cores, 3dnow", amd, 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x40, 2, 16},
      {"cyrix", record("CyrixInstead", 2, 0x80000001u), 0x01 | 0x02 | 0x04, 0, 1},
  };
  for (const Case& c : cases) {
    // 99 is not an expected result in any row, so an output that was left unwritten fails the
    // test.
    uint32_t vendor = 99, cores = 99;
    EXPECT_EQ(Hardware::DetectFromRecord(c.rec, &vendor, &cores), c.flags) << c.name;
    EXPECT_EQ(vendor, c.vendor) << c.name;
    EXPECT_EQ(cores, c.cores) << c.name;
  }
  EXPECT_EQ(Hardware::CountBits(0), 0u);
  // Each F nibble has four bits set, and there are four of them.
  EXPECT_EQ(Hardware::CountBits(0xF0F0F0F0u), 16u);
  EXPECT_EQ(Hardware::CountBits(0xFFFFFFFFu), 32u);
}

TEST(Hardware, PhysicalMemory) {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  // Widened before multiplying, so the product is formed in 64 bits.
  EXPECT_EQ(Hardware::GetPhysicalMemory(), static_cast<uint64_t>(pages) * static_cast<uint64_t>(size));
}

TEST(SystemInfo, OsDescriptionTable) {
  // The record fields run major, minor, build, service pack major, service pack minor, platform.
  // Build and platform do not affect the text.
  struct Case {
    System::OsVersionRecord r;
    const char* text;
  } cases[] = {
      {{5, 1, 2600, 3, 0, 2}, "Windows XP Service Pack 3"},
      {{4, 0, 1381, 0, 0, 2}, "Windows NT 4.0"},
      {{6, 2, 9200, 0, 0, 2}, "Windows 6.2"},
      {{6, 1, 7601, 1, 0, 2}, "Windows 7 Service Pack 1"},
      {{5, 0, 2195, 4, 0, 2}, "Windows 2000 Service Pack 4"},
      {{5, 2, 3790, 2, 0, 2}, "Windows XP Service Pack 2"},
      {{6, 0, 6002, 2, 1, 2}, "Windows Vista Service Pack 2.1"},
      {{10, 0, 19041, 0, 0, 2}, "Windows 10.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_description(c.r), c.text);

  System::OsVersionRecord v;
  // The reported version is Windows 7 Service Pack 1 and does not follow the Linux host.
  System::GetOsVersion(&v);
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 7601u);
  EXPECT_EQ(v.servicePackMajor, 1u);
  EXPECT_EQ(v.servicePackMinor, 0u);
  EXPECT_EQ(v.platform, 2u);
  EXPECT_EQ(os_description(v), "Windows 7 Service Pack 1");
}

TEST(SystemInfo, FoldersThroughTheDriveMap) {
  TestSupport::ScopedDataRoot root;
  char buffer[600];
  // 520 is the largest accepted size, so 521 fails and 520 succeeds below.
  EXPECT_FALSE(Path::GetTempFolder(buffer, 521));
  EXPECT_FALSE(Path::GetTempFolder(nullptr, 100));
  ASSERT_TRUE(Path::GetTempFolder(buffer, 520));
  const std::string temp = buffer;
  EXPECT_EQ(temp, Platform::Config::GetKnownFolder(Platform::Config::KnownFolder::Temp) + "\\");
  EXPECT_EQ(temp.rfind("C:\\Users\\", 0), 0u) << temp;
  EXPECT_FALSE(Path::GetTempFolder(buffer, temp.size()));  // no room for the NUL: fails, never cut
  // Exactly the text plus its NUL is enough.
  EXPECT_TRUE(Path::GetTempFolder(buffer, temp.size() + 1));

  // 260 is one too small and 261 is the least that passes, although the folder itself is far
  // shorter.
  EXPECT_FALSE(Path::GetCommonAppDataFolder(buffer, 260));
  ASSERT_TRUE(Path::GetCommonAppDataFolder(buffer, 261));
  EXPECT_STREQ(buffer, "C:\\ProgramData");

  char name[System::kComputerNameSize];
  EXPECT_EQ(System::GetComputerName(nullptr), nullptr);
  // The function returns the buffer it was given.
  ASSERT_EQ(System::GetComputerName(name), name);
  EXPECT_EQ(std::string(name), Platform::Config::ComputerName());
}

TEST(SystemInfo, ModulePathIsTheProgramFile) {
  char file[4096], folder[4096];
  ASSERT_TRUE(Path::GetModuleFile(file, sizeof file));
  // readlink writes no NUL; the zero fill and the one byte held back below provide it.
  char host[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", host, sizeof host - 1), 0);
  EXPECT_EQ(std::string(file), Platform::Paths::FromHostPath(host));
  // The path must come back in Windows form, with a drive letter in front of ":\".
  EXPECT_EQ(std::string(file).substr(1, 2), ":\\");
  const std::string f = file;
  // 27 is the backslash plus the 26 letters of the program name. Renaming the test program means
  // changing this text and both lengths.
  EXPECT_EQ(f.substr(f.size() - 27), "\\Core_System_Hardware_Tests");
  ASSERT_TRUE(Path::GetModuleDirectory(folder, sizeof folder));
  // Dropping only the 26 letters keeps the trailing backslash, which the directory must include.
  EXPECT_EQ(std::string(folder), f.substr(0, f.size() - 26));
  EXPECT_FALSE(Path::GetModuleFile(file, 0));
  // Four bytes hold no more than "C:\" and its NUL, so the full path cannot fit.
  EXPECT_FALSE(Path::GetModuleFile(file, 4));
  EXPECT_FALSE(Path::GetModuleDirectory(folder, 4));
}

TEST(SystemInfo, MachineIdentityBlockAndDigest) {
  uint8_t block[kMachineIdentitySize];
  BuildMachineIdentity(block);
  char name[System::kComputerNameSize];
  System::GetComputerName(name);
  EXPECT_STREQ(reinterpret_cast<const char*>(block), name);
  Hardware::ProcessorSummary s;
  Hardware::GetProcessorSummary(&s);
  // Puts the value together byte by byte, so the check tests the stored order and not the host's
  // own.
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(block[at]) | (static_cast<uint32_t>(block[at + 1]) << 8) |
           (static_cast<uint32_t>(block[at + 2]) << 16) | (static_cast<uint32_t>(block[at + 3]) << 24);
  };
  EXPECT_EQ(le32(264), s.vendor);
  EXPECT_EQ(le32(268), s.features);
  EXPECT_EQ(le32(272), s.physicalCores);
  EXPECT_EQ(le32(276), s.processors);
  EXPECT_EQ(static_cast<uint64_t>(le32(280)) | (static_cast<uint64_t>(le32(284)) << 32), Hardware::GetPhysicalMemory());
  // The node takes bytes 256 to 261; these two fill the gap up to 264 and must stay zero because
  // the digest covers them.
  EXPECT_EQ(block[262], 0);
  EXPECT_EQ(block[263], 0);

  uint8_t a[16], b[16];
  ASSERT_TRUE(MachineIdentityDigest(a));
  ASSERT_TRUE(MachineIdentityDigest(b));
  EXPECT_EQ(Hex(a, 16), Hex(b, 16));

  // The digest is SHA-1 of the block, cut to 16 bytes, as sha1sum sees it.
  {
    TestSupport::TempDir blockDir;
    const std::string file = blockDir.Join("block");
    // The file gets the raw block at full length, zero bytes included, since sha1sum must see the
    // same input.
    TestSupport::WriteHostFile(file, std::string(reinterpret_cast<const char*>(block), sizeof block));
    std::string line;
    if (FILE* f = popen(("sha1sum " + file).c_str(), "r")) {
      char buf[128] = {};
      if (fgets(buf, sizeof buf, f)) line = buf;
      pclose(f);
    }
    // sha1sum prints 40 hex digits first; 32 of them are the 16 bytes kept. If the command gives
    // no output, the line is empty and this check fails.
    EXPECT_EQ(line.substr(0, 32), Hex(a, 16));
  }

  // The same digest from a second run of this program.
  TestSupport::TempDir dir;
  const std::string out = dir.Join("digest");
  const std::string self = "/proc/self/exe";
  char exe[4096] = {};
  ASSERT_GT(readlink(self.c_str(), exe, sizeof exe - 1), 0);
  const std::string filter = "--gtest_filter=SystemInfoChild.WriteDigest";
  std::vector<std::string> env;
  // The child inherits the whole environment, so settings that affect the identity are the same in
  // both processes.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("CORVANE_DIGEST_OUT=" + out);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must be complete before this loop and
  // unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // The child must have ended before its file is read.
  waitpid(pid, &status, 0);
  EXPECT_EQ(TestSupport::ReadHostFile(out), Hex(a, 16));
}

TEST(SystemInfoChild, WriteDigest) {
  const char* out = std::getenv("CORVANE_DIGEST_OUT");
  // In a normal run the variable is absent and there is nothing to do.
  if (!out) GTEST_SKIP() << "runs as the second process of MachineIdentityBlockAndDigest";
  uint8_t d[16];
  ASSERT_TRUE(MachineIdentityDigest(d));
  TestSupport::WriteHostFile(out, Hex(d, 16));
}

TEST(SystemInfo, CheckAccessTable) {
  TestSupport::ScopedDataRoot root;
  const std::string plain = root.Host("plain.txt"), tool = root.Host("Tools/run.sh"), locked = root.Host("locked");
  TestSupport::WriteHostFile(plain, "x");
  TestSupport::WriteHostFile(tool, "#!/bin/sh\n");
  TestSupport::WriteHostFile(locked, "x");
  // Modes are set explicitly because those of new files depend on the umask.
  chmod(plain.c_str(), 0644);
  chmod(tool.c_str(), 0755);
  chmod(locked.c_str(), 0000);
  // This makes the read and write rows for the locked file hold for either user. Execute is
  // refused even to root when no execute bit is set, so that row is a plain false.
  const bool root_user = geteuid() == 0;  // root reads and writes everything
  // The rows mix host paths with Windows paths to the same files. A missing file or an empty path
  // must be refused in either form.
  struct Case {
    std::string path;
    uint32_t access;
    bool wanted;
  } cases[] = {
      {plain, File::kAccessRead, true},
      {plain, File::kAccessRead | File::kAccessWrite, true},
      {plain, File::kAccessExecute, false},
      {tool, File::kAccessRead | File::kAccessExecute, true},
      {"C:\\TOOLS\\Run.sh", File::kAccessExecute, true},  // Windows form, case-blind
      {"C:\\plain.txt", File::kAccessWrite, true},
      {locked, File::kAccessRead, root_user},
      {locked, File::kAccessWrite, root_user},
      {locked, File::kAccessExecute, false},
      {root.Host("missing"), File::kAccessRead, false},
      {"C:\\missing\\file", File::kAccessRead, false},
      {"", File::kAccessRead, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(File::CheckAccess(c.path.c_str(), c.access), c.wanted) << c.path << " " << c.access;
  EXPECT_FALSE(File::CheckAccess(nullptr, File::kAccessRead));
}

TEST(SystemInfo, ByteOrderSleepAndClock) {
  EXPECT_FALSE(HostIsBigEndian());
  // The second call finds the stored value already set and must give the same answer.
  EXPECT_FALSE(HostIsBigEndian());
  const uint32_t start = Time::ClockMilliseconds();
  const auto t0 = std::chrono::steady_clock::now();
  Thread::SleepMicroseconds(20999);  // whole milliseconds: 20
  const auto slept = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(slept, std::chrono::milliseconds(20));
  // Clock readings are whole milliseconds; the bound leaves one to spare.
  EXPECT_GE(Time::ClockElapsed(start), 19u);
  Thread::SleepMicroseconds(999);  // no whole millisecond: no sleep
  // A negative time must return at once as well.
  Thread::SleepMicroseconds(-5);
}
