// Debian's bsdiff/bspatch as the peer: pairs of edited copies of programs
// from /usr/bin are diffed by bsdiff, converted into each patch container
// and must apply to exactly what bspatch produces.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestSupport/Bsdiff/Bsdiff.h"
#include "TestSupport/TempDir.h"
#include "Util/Patch/Patch.h"

using namespace TestSupport::Bsdiff;

namespace {

struct Candidate {
  std::string path;
  uint64_t size;
};

// Both bounds are inclusive. If the directory can't be opened the list is empty, and the count
// check in the test reports it.
std::vector<Candidate> ProgramsBetween(uint64_t low, uint64_t high) {
  std::vector<Candidate> out;
  DIR* dir = opendir("/usr/bin");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    std::string path = std::string("/usr/bin/") + e->d_name;
    struct stat st {};
    // lstat does not follow links, so a program reachable through symlinks isn't listed again
    // under those names.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_size) < low || static_cast<uint64_t>(st.st_size) > high) continue;
    if (access(path.c_str(), R_OK) != 0) continue;
    out.push_back({path, static_cast<uint64_t>(st.st_size)});
  }
  closedir(dir);
  // readdir promises no order. Sorting keeps the pairing of program and seed the same between runs
  // on one machine.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  return out;
}

// Picks `count` spread evenly over the sorted list.
void PickSpread(const std::vector<Candidate>& from, size_t count, std::vector<Candidate>* into) {
  if (from.empty()) return;
  // Integer division spaces the picks: for 40 out of 100 entries the indices run 0, 2, 5, 7 and so
  // on up to 97.
  for (size_t i = 0; i < count && i < from.size(); ++i) into->push_back(from[i * from.size() / count]);
}

// What a new build does to a program: shifted addresses, changed bytes,
// inserted and removed stretches, a moved block.
Bytes Edit(const Bytes& in, uint32_t seed) {
  // The generator's sequence is fixed by the C++ standard and is used directly, without library
  // distributions, so a seed and input reproduce the same edits.
  std::mt19937 rng(seed);
  Bytes out = in;
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  // Scales with size: a program of 1 MiB gets 5 + 52 = 57 edits.
  const size_t edits = 5 + in.size() / 20000;
  // Removals can empty the buffer; stopping then keeps `at` a valid index for all the cases below.
  for (size_t k = 0; k < edits && !out.empty(); ++k) {
    const size_t at = pick(out.size());
    switch (rng() % 5) {
      case 0: {  // words shifted by a constant over a stretch
        const uint32_t delta = rng() % 64 + 1;
        // Steps 4, 8 or 12 bytes at random, so some words in the stretch stay as they were, like
        // code between relocated addresses.
        for (size_t i = at; i + 4 <= out.size() && i < at + 256; i += 4 + (rng() % 3) * 4) {
          uint32_t w;
          // memcpy because `at` can be any byte offset, so the word may be unaligned.
          std::memcpy(&w, &out[i], 4);
          w += delta;
          std::memcpy(&out[i], &w, 4);
        }
        break;
      }
      case 1:  // a few bytes changed
        // The limit is drawn anew on each test, so the run covers at least one byte and at most
        // 16, and short runs are likelier.
        for (size_t i = at; i < out.size() && i < at + 1 + rng() % 16; ++i) out[i] ^= static_cast<uint8_t>(rng());
        break;
      case 2: {  // new bytes
        Bytes add(1 + rng() % 300);
        for (uint8_t& b : add) b = static_cast<uint8_t>(rng());
        out.insert(out.begin() + static_cast<ptrdiff_t>(at), add.begin(), add.end());
        break;
      }
      case 3: {  // bytes removed
        const size_t n = std::min<size_t>(1 + rng() % 400, out.size() - at);
        out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // a block copied elsewhere
        const size_t n = std::min<size_t>(1 + rng() % 4096, out.size() - at);
        // Copied out first, because vector::insert must not be given a range inside the vector
        // itself. The original block stays in place, so the output grows.
        Bytes block(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + n));
        const size_t to = pick(out.size());
        out.insert(out.begin() + static_cast<ptrdiff_t>(to), block.begin(), block.end());
        break;
      }
    }
  }
  // The test uses seeds 1 to 50, so this halves the seven targets with seeds 7 to 49, and the next
  // line affects seeds 11, 22, 33 and 44.
  if (seed % 7 == 0) out.resize(out.size() / 2);  // much shorter
  // Repeats the start of the input at the end, so matching bytes there lie far back in the source.
  if (seed % 11 == 0) out.insert(out.end(), in.begin(), in.begin() + std::min<size_t>(in.size(), 5000));
  return out;
}

// Keeps a reference, so the bytes must outlive the stream.
class BytesStream : public Corvane::Patch::IStream {
 public:
  explicit BytesStream(const Bytes& data) : data_(data) {}
  uint64_t GetSize() override { return data_.size(); }
  bool Read(uint64_t position, void* buffer, uint32_t count) override {
    // Refuses a read that passes the end instead of shortening it. Subtracting after the first
    // test avoids overflow in position + count.
    if (position > data_.size() || count > data_.size() - position) return false;
    std::memcpy(buffer, data_.data() + position, count);
    return true;
  }

 private:
  const Bytes& data_;
};

// Runs the commands at most `parallel` at a time; true when all succeeded.
bool RunAll(const std::vector<std::vector<std::string>>& commands, size_t parallel) {
  bool ok = true;
  std::vector<int> running;
  for (const auto& command : commands) {
    if (running.size() == parallel) {
      // WaitProcess stands left of && so that it runs even after a failure; the other way round,
      // children would be left unwaited. The oldest child is awaited, not the first to finish.
      ok = WaitProcess(running.front()) && ok;
      running.erase(running.begin());
    }
    const int pid = SpawnProcess(command);
    if (pid < 0)
      ok = false;
    else
      running.push_back(pid);
  }
  for (int pid : running) ok = WaitProcess(pid) && ok;
  return ok;
}

TEST(BsdiffPeer, FiftyPairsInEveryContainerMatchBspatch) {
  std::vector<Candidate> picked;
  // 40, 7 and 3 make the 50 pairs. The ranges do not overlap, so no program is picked from two of
  // them.
  PickSpread(ProgramsBetween(8 * 1024, 1024 * 1024), 40, &picked);
  PickSpread(ProgramsBetween(1024 * 1024 + 1, 4 * 1024 * 1024), 7, &picked);
  PickSpread(ProgramsBetween(4 * 1024 * 1024 + 1, 10 * 1024 * 1024), 3, &picked);
  // Fill up from the small range on machines with few large programs.
  std::vector<Candidate> spare = ProgramsBetween(1024, 8 * 1024);
  for (size_t i = 0; picked.size() < 50 && i < spare.size(); ++i) picked.push_back(spare[i]);
  ASSERT_EQ(picked.size(), 50u) << "too few programs in /usr/bin";

  TestSupport::TempDir dir;
  std::vector<std::vector<std::string>> diffs;
  std::vector<Bytes> sources;
  std::vector<Bytes> targets;
  for (size_t i = 0; i < picked.size(); ++i) {
    sources.push_back(ReadFileBytes(picked[i].path));
    targets.push_back(Edit(sources.back(), static_cast<uint32_t>(i + 1)));
    const std::string n = std::to_string(i);
    WriteFileBytes(dir.Join("old" + n), sources.back());
    WriteFileBytes(dir.Join("new" + n), targets.back());
    diffs.push_back({"bsdiff", dir.Join("old" + n), dir.Join("new" + n), dir.Join("diff" + n)});
  }
  // All diffs must be finished before the first bspatch starts, since it reads them.
  ASSERT_TRUE(RunAll(diffs, 12));
  std::vector<std::vector<std::string>> patches;
  for (size_t i = 0; i < picked.size(); ++i) {
    const std::string n = std::to_string(i);
    patches.push_back({"bspatch", dir.Join("old" + n), dir.Join("out" + n), dir.Join("diff" + n)});
  }
  ASSERT_TRUE(RunAll(patches, 12));

  const Container containers[] = {Container::LegacyBsdp, Container::LegacyBsd0, Container::V2Bsdp, Container::V2Bsd0};
  for (size_t i = 0; i < picked.size(); ++i) {
    SCOPED_TRACE(picked[i].path);
    const std::string n = std::to_string(i);
    const Bytes peer = ReadFileBytes(dir.Join("out" + n));
    // Shows first that bsdiff and bspatch restore the edited copy, so a later mismatch points to
    // the conversion or the code under test.
    ASSERT_EQ(peer, targets[i]);
    Bytes container;
    std::string error;
    // bsdiff compresses its blocks with bzip2, while the apply code reads them uncompressed, hence
    // the conversion.
    ASSERT_TRUE(ConvertBsdiff(ReadFileBytes(dir.Join("diff" + n)), &container, &error)) << error;
    {
      BytesStream stream(container);
      Bytes out(peer.size());
      // Difference and extra bytes together make up the target, so one of over 512 KiB needs more
      // than 256 KiB from one of the two blocks and forces a window refill.
      EXPECT_TRUE(Corvane::Patch::BsDiffApplyStream(&stream, container.size(), out.data(), out.size(),
                                                    sources[i].data(), sources[i].size()));
      EXPECT_TRUE(out == peer);
    }
    for (Container c : containers) {
      SCOPED_TRACE(ContainerName(c));
      const Bytes patch = WrapBsDiff(c, sources[i], targets[i], container);
      // Declared after `patch` and so destroyed before it, as the reader inside borrows those
      // bytes.
      std::unique_ptr<Corvane::Patch::Patch> p(Corvane::Patch::ApplyPatchBuffer(patch.data(), patch.size()));
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(p->VerifySource(sources[i].data(), sources[i].size(), &error)) << error;
      // Exactly the target's size, because the BSDiff header check accepts no other capacity.
      Bytes out(peer.size());
      ASSERT_TRUE(p->Apply(sources[i].data(), sources[i].size(), out.data(), out.size()));
      EXPECT_TRUE(out == peer);
    }
  }
}

}  // namespace
