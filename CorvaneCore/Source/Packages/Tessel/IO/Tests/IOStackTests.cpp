/*
 * Checks how a layer mask becomes a stack, how requests travel down it, and how units over memory
 * and disk behave at their limits. Stacks come either from IOStackManager, which shares one per
 * mask, or from a PrivateStack that lets a test insert its own counting layers. An IOUnitHandle is
 * a box that points to a reference-counted unit, and several boxes may share one; Close reaches
 * the layers when the last reference goes. The archive test replaces the process-wide hooks for
 * its duration and then restores the saved set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IO/IOLayers.h"
#include "IO/IOStack.h"
#include "IO/IOUnitInternal.h"
#include "Tessel/GrFile.h"
#include "Tessel/IO/IOUnit.h"
#include "TestLayers.h"
#include "TestSupport/TempDir.h"

using namespace System_Tessel;
using namespace IoTest;

namespace {

// The layers of a live stack, top first, by their own bit.
std::vector<uint32_t> LayerOrder(const IOLayer* top) {
  // layerBits holds a layer's own bit together with those of the layers beneath it, so masking out
  // the bits below leaves its own: 0x041 above 0x001 gives 0x040. The lowest layer has nothing
  // below it and ends the loop unlisted, so a bare base gives an empty list.
  std::vector<uint32_t> order;
  for (const IOLayer* l = top; l && l->below; l = l->below) order.push_back(l->layerBits & ~l->below->layerBits);
  return order;
}

// Stand-ins for the layers built elsewhere in the library.
bool PassOpen(IOLayer* layer, IORequest* r) { return IoPassDown(layer, r); }
// Only the first slot, open, is filled; the other operations are left to the layers below.
const IOLayer kArchivedStandIn = {kLayerArchived, nullptr, {PassOpen}};
const IOLayer kPatchDetectStandIn = {kLayerPatchDetect, nullptr, {PassOpen}};
const IOLayer kPatchStandIn = {kLayerPatch, nullptr, {PassOpen}};

TEST(IOStack, MaskGivesLayersInFixedOrder) {
  // A built stack is handed out again for the same mask, so the templates must be registered
  // before the first GetStack that needs them.
  IOStackManager::SetTemplate(kLayerArchived, &kArchivedStandIn);
  IOStackManager::SetTemplate(kLayerPatchDetect, &kPatchDetectStandIn);
  IOStackManager::SetTemplate(kLayerPatch, &kPatchStandIn);
  // At most one storage layer ends up at the bottom: 0x7DF carries all three storage bits 0x001,
  // 0x002 and 0x004, and just 0x002 survives. The other layers keep their order whatever else the
  // mask holds.
  struct Case {
    uint32_t mask;
    std::vector<uint32_t> topFirst;
  } cases[] = {
      {0x000, {}},
      {0x001, {0x001}},
      {0x041, {0x040, 0x001}},
      {0x0C1, {0x040, 0x001}},                       // 0x80 alone pushes nothing
      {0x1C1, {0x010, 0x080, 0x100, 0x040, 0x001}},  // the cache always comes with the lock
      {0x101, {0x010, 0x080, 0x100, 0x001}},
      {0x011, {0x010, 0x001}},
      {0x004, {0x004}},
      {0x005, {0x004}},  // memory wins over disk
      {0x003, {0x002}},  // archived wins over disk
      {0x007, {0x002}},
      {0x00A, {0x008, 0x002}},
      {0x40A, {0x008, 0x400, 0x002}},
      {0x21A, {0x010, 0x200, 0x008, 0x002}},
      {0x7DF, {0x010, 0x200, 0x080, 0x100, 0x040, 0x008, 0x400, 0x002}},
      {0x020, {}},  // unknown bits push nothing
  };
  for (const Case& c : cases) {
    // A high bit of our own makes each mask new to this process.
    IOLayer* top = IOStackManager::GetStack(c.mask | 0x01000000);
    // Even a mask that pushes no layer gives a usable stack, made of the base alone.
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(LayerOrder(top), c.topFirst) << std::hex << "mask 0x" << c.mask;
    EXPECT_EQ(IOStackManager::GetStack(c.mask | 0x01000000), top) << "one shared stack per mask";
  }
}

TEST(IOStack, EmptyMaskFailsEveryOperation) {
  IOLayer* top = IOStackManager::GetStack(0);
  for (int i = 0; i < kIoSlotCount; ++i) {
    IORequest r;
    r.operation = IoOpOfSlot(i);
    // Calls the slots directly instead of through a unit. Each must be filled even here, so that a
    // dispatcher can call through without a null check.
    ASSERT_NE(top->slots[i], nullptr);
    EXPECT_FALSE(top->slots[i](top, &r));
  }
}

TEST(IOStack, ResolvedSlotsReachTheNextServingLayer) {
  // Memory serves no SetPosition and the lock passes everything on: the
  // request reaches the base, which fails; reads reach the memory layer.
  PrivateStack stack({&MemoryLayerTemplate(), &FaultLayerTemplate(), &LockLayerTemplate()});
  // The stack above is listed bottom first, so the fault layer sits between memory and the lock.
  // Its counters are shared by the whole process and must start from zero.
  TheFaults().Reset();
  IOUnitHandle* h = OpenOn(stack);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(TheFaults().opens, 1);
  IORequest r;
  r.operation = kIoSetPosition;
  EXPECT_FALSE(IoDispatch(h->unit, &r));
  char buf[8];
  uint32_t got = 0;
  EXPECT_TRUE(IOUnit::ReadAt(h, buf, 0, sizeof buf, &got));
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(TheFaults().reads, 1);
  EXPECT_TRUE(IOUnitHandle::Free(h));
  EXPECT_EQ(TheFaults().closes, 1);
}

TEST(MemoryUnit, DefaultBufferAndGivenBuffer) {
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenMemoryIOUnit(&h, nullptr));
  EXPECT_EQ(IOUnit::QuerySize(h), 32768);
  // Filled with 0xAA so that the zeroes compared below can only have come from the read.
  std::vector<uint8_t> all(32768, 0xAA);
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::ReadAt(h, all.data(), 0, 32768, &got));
  EXPECT_EQ(all, std::vector<uint8_t>(32768, 0)) << "a new buffer holds zeroes";
  EXPECT_TRUE(IOUnitHandle::Free(h));

  MemoryBuffer mine;
  ASSERT_TRUE(OpenMemoryIOUnit(&h, &mine));
  EXPECT_EQ(IOUnit::GetMemoryBuffer(h), &mine);
  ASSERT_TRUE(IOUnit::WriteAt(h, "0123456789", 100, 10));
  // The write starts 100 bytes past the end of an empty buffer, so the size becomes 100 + 10.
  EXPECT_EQ(IOUnit::QuerySize(h), 110);
  EXPECT_EQ(mine.Size(), 110u);
  uint8_t gap[100];
  std::memset(gap, 0xAA, sizeof gap);
  ASSERT_TRUE(IOUnit::ReadAt(h, gap, 0, 100, &got));
  for (uint8_t b : gap) ASSERT_EQ(b, 0) << "the gap before a write reads as zeroes";
  // A value the read cannot leave by chance: the 0 expected next shows that the count is set even
  // when nothing is delivered.
  got = 99;
  EXPECT_TRUE(IOUnit::ReadAt(h, gap, 110, 10, &got));
  EXPECT_EQ(got, 0u) << "reading at the end delivers nothing";
  EXPECT_FALSE(IOUnit::ReadAt(h, gap, 111, 10, &got)) << "reading beyond the end fails";
  // Bytes 100 to 109 held the digits. Cutting to 50 and growing to 200 must not bring them back,
  // which the read from 100 checks.
  ASSERT_TRUE(IOUnit::SetSize(h, 50));
  ASSERT_TRUE(IOUnit::SetSize(h, 200));
  ASSERT_TRUE(IOUnit::ReadAt(h, gap, 100, 100, &got));
  for (uint8_t b : gap) ASSERT_EQ(b, 0) << "shrink then grow shows zeroes";
  // Both calls would make the size exactly 2^32, one more than 32 bits can hold: a one-byte write
  // at 4294967295 ends there. They must fail and leave the size at 200, as the last check
  // confirms.
  EXPECT_FALSE(IOUnit::SetSize(h, int64_t{1} << 32));
  EXPECT_FALSE(IOUnit::WriteAt(h, "x", (int64_t{1} << 32) - 1, 1));
  EXPECT_TRUE(IOUnit::Flush(h));
  EXPECT_TRUE(IOUnitHandle::Free(h));
  EXPECT_EQ(mine.Size(), 200u) << "a given buffer outlives the unit";
}

TEST(MemoryUnit, AppendingGrowsGeometrically) {
  MemoryBuffer buf;
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenMemoryIOUnit(&h, &buf));
  std::vector<uint8_t> chunk(4096, 7);
  int growths = 0;
  uint64_t capacity = buf.Capacity();
  // 64 MiB in steps of 4096 bytes makes 16384 appends, against a limit of 39 changes of capacity.
  for (int64_t pos = 0; pos < (int64_t{64} << 20); pos += 4096) {
    ASSERT_TRUE(IOUnit::WriteAt(h, chunk.data(), pos, 4096));
    if (buf.Capacity() != capacity) {
      ++growths;
      capacity = buf.Capacity();
    }
  }
  EXPECT_EQ(buf.Size(), uint64_t{64} << 20);
  EXPECT_LT(growths, 40) << "64 MiB in 4 KiB appends must not reallocate per append";
  IOUnitHandle::Free(h);
}

// Counts Close calls and answers with a chosen result.
std::atomic<int> g_closes{0};
std::atomic<bool> g_closeResult{true};
// Ignores the result from below and returns the chosen one, so a test can make Close fail although
// the memory layer has closed normally.
bool CountingClose(IOLayer* layer, IORequest* r) {
  ++g_closes;
  IoPassDown(layer, r);
  return g_closeResult.load();
}
// Open is null here and goes to the memory layer; Close is the second slot.
const IOLayer kCountingClose = {0x40000000u, nullptr, {nullptr, CountingClose}};

TEST(IOUnitRefs, CloseRunsOnceAtTheLastReleaseAndReportsItsResult) {
  PrivateStack stack({&MemoryLayerTemplate(), &kCountingClose});
  g_closes = 0;
  g_closeResult = false;
  IOUnitHandle* a = OpenOn(stack);
  ASSERT_NE(a, nullptr);
  auto* b = new IOUnitHandle;
  // Points the empty box b at the unit of a, which raises the count from 1 to 2.
  IOUnit::CopyRef(b, a);
  EXPECT_EQ(a->unit->referenceCount.load(), 2);
  EXPECT_TRUE(GrFileCloseFile(a)) << "not the last reference: nothing closes";
  EXPECT_EQ(g_closes, 0);
  // This release takes the count from 1 to 0, so Close runs here and its false result becomes the
  // result of Free.
  EXPECT_FALSE(IOUnitHandle::Free(b)) << "a failing Close is reported";
  EXPECT_EQ(g_closes, 1);
  g_closeResult = true;
}

TEST(IOUnitRefs, ReleaseFileClearsTheBoxOnlyAtTheLastReference) {
  IOUnitHandle* a = nullptr;
  ASSERT_TRUE(OpenMemoryIOUnit(&a, nullptr));
  // Raises the count without a second box, so the same box can be released twice: 2 to 1 keeps its
  // unit, 1 to 0 clears it.
  IOUnit::AddRef(a);
  EXPECT_TRUE(GrFileReleaseFile(a));
  EXPECT_NE(a->unit, nullptr);
  EXPECT_TRUE(GrFileReleaseFile(a));
  EXPECT_EQ(a->unit, nullptr);
  // A box without a unit stays valid to pass around: size and position answer -1, the name is
  // empty, Flush and SetSize report success and ReadAt fails. The box itself still has to be
  // freed.
  EXPECT_EQ(IOUnit::QuerySize(a), -1);
  EXPECT_TRUE(IOUnit::Flush(a));
  EXPECT_TRUE(IOUnit::SetSize(a, 5));
  EXPECT_FALSE(IOUnit::ReadAt(a, nullptr, 0, 0, nullptr));
  EXPECT_STREQ(IOUnit::GetNameOrEmpty(a), "");
  EXPECT_EQ(IOUnit::GetPosition(a), -1);
  EXPECT_TRUE(IOUnitHandle::Free(a));
  EXPECT_TRUE(IOUnitHandle::Free(nullptr));
}

TEST(IOUnitRefs, FinishOnlyReachesTheLastHolder) {
  // A shared cached unit must keep its dirty blocks when one holder finishes.
  MemoryBuffer store;
  IOUnitHandle* a = nullptr;
  IOOpenParams p;
  p.top = IOStackManager::GetStack(kLayerMemory | kLayerVerify);
  p.buffer = &store;
  ASSERT_TRUE(OpenUnit(p, &a));
  ASSERT_TRUE(IOUnit::WriteAt(a, "dirty", 0, 5));
  auto* b = new IOUnitHandle;
  IOUnit::CopyRef(b, a);
  // With b still holding the unit, closing a must not discard the five bytes; the Free of b then
  // writes them to the store.
  EXPECT_TRUE(GrFileCloseFile(a));
  EXPECT_TRUE(IOUnitHandle::Free(b));
  ASSERT_EQ(store.Size(), 5u);
  EXPECT_EQ(std::memcmp(store.Data(), "dirty", 5), 0);

  // The last holder may throw its unwritten data away.
  MemoryBuffer other;
  p.buffer = &other;
  ASSERT_TRUE(OpenUnit(p, &a));
  ASSERT_TRUE(IOUnit::WriteAt(a, "dropped", 0, 7));
  // The sole holder's GrFileCloseFile drops what has not reached the store, while
  // IOUnitHandle::Free above wrote it back. Code that must keep its data has to choose between the
  // two with care.
  EXPECT_TRUE(GrFileCloseFile(a));
  EXPECT_EQ(other.Size(), 0u);
}

TEST(IOUnitHandles, SetFilePointer) {
  MemoryBuffer buf(10);
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenMemoryIOUnit(&h, &buf));
  IOUnit::SetPosition(h, 4);
  // 4 - 10 would be -6; a move before the start stops at 0 instead of failing.
  EXPECT_EQ(GrFileSetFilePointer(h, -10, nullptr, 1), 0);
  IOUnit::SetPosition(h, 4);
  EXPECT_EQ(GrFileSetFilePointer(h, -4, nullptr, 1), 0);
  // Origin 2 counts from the end, here the buffer's 10 bytes.
  EXPECT_EQ(GrFileSetFilePointer(h, 0, nullptr, 2), 10);
  EXPECT_EQ(IOUnit::GetPosition(h), 10);
  EXPECT_EQ(GrFileSetFilePointer(h, 3, nullptr, 0), 3);
  EXPECT_EQ(GrFileSetFilePointer(h, 3, nullptr, 7), 3) << "unknown origin counts from 0";
  // Positions of 2 GiB and more through the high half.
  int32_t high = 1;
  // With a high half given, the low half counts as unsigned although its type is signed: 1 and
  // 0x80000000 make 0x180000000. The position may lie far beyond the 10 bytes of the buffer.
  EXPECT_EQ(GrFileSetFilePointer(h, static_cast<int32_t>(0x80000000u), &high, 0), int64_t{0x180000000});
  EXPECT_EQ(high, 1);
  EXPECT_EQ(IOUnit::GetPosition(h), int64_t{0x180000000});
  high = 0;
  // Origin 1 adds to the current position: 0x180000000 + 0x80000000 = 0x200000000. The new upper
  // half, 2, comes back through `high`.
  EXPECT_EQ(GrFileSetFilePointer(h, static_cast<int32_t>(0x80000000u), &high, 1), int64_t{0x200000000});
  EXPECT_EQ(high, 2);
  high = -1;  // a 64-bit distance of -1
  EXPECT_EQ(GrFileSetFilePointer(h, -1, &high, 1), int64_t{0x1FFFFFFFF});
  EXPECT_EQ(GrFileSetFilePointer(nullptr, 5, nullptr, 0), -1);
  EXPECT_TRUE(GrFileSetFileSize(h, 20, 0));
  EXPECT_EQ(GrFileGetFileSize64(h), 20);
  EXPECT_TRUE(GrFileCloseFile(h));
}

TEST(DiskUnit, MissingFileStillHandsOutAUnit) {
  TestSupport::ScopedDataRoot root;
  IOUnitHandle* h = nullptr;
  // A failed open still fills in the handle, so the caller has to free it on this path too.
  EXPECT_FALSE(OpenIOUnit("C:\\missing.bin", 0x1005, &h));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->unit, nullptr);
  EXPECT_EQ(IOUnit::GetFileHandle(h), nullptr);
  EXPECT_TRUE(IOUnitHandle::Free(h)) << "Close finds nothing to close";
}

TEST(DiskUnit, CreateWriteReopenRead) {
  TestSupport::ScopedDataRoot root;
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(CreateIOUnit("C:\\made.bin", 0x1, 0, 0, &h));
  EXPECT_STREQ(IOUnit::GetName(h), "C:\\made.bin");
  ASSERT_TRUE(IOUnit::WriteAt(h, "abcdef", 0, 6));
  EXPECT_EQ(IOUnit::QuerySize(h), 6);
  EXPECT_TRUE(IOUnit::Flush(h));
  ASSERT_TRUE(IOUnit::Reopen(h->unit)) << "reopen keeps the file";
  EXPECT_EQ(IOUnit::QuerySize(h), 6);
  char buf[6];
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::ReadAt(h, buf, 0, 6, &got));
  EXPECT_EQ(std::string(buf, got), "abcdef");
  ASSERT_TRUE(IOUnit::SetSize(h, 3));
  EXPECT_TRUE(IOUnitHandle::Free(h));
  // Read after Free, so the unit has been closed and the cut to three bytes shows in the host
  // file.
  EXPECT_EQ(TestSupport::ReadHostFile(root.Host("made.bin")), "abc");
  // Unlike the failed open of a missing file, a failed create leaves no unit: h still held the
  // freed box and must come back null.
  EXPECT_FALSE(CreateIOUnit("C:\\made.bin", 0x0, 0, 0, &h)) << "must not exist yet";
  EXPECT_EQ(h, nullptr);
  ASSERT_TRUE(OpenIOUnit("C:\\made.bin", 0x1005, &h));
  EXPECT_EQ(IOUnit::GetFileSize(h), 3) << "a disk unit's stored size is the size at open";
  EXPECT_TRUE(IOUnitHandle::Free(h));
}

TEST(DiskUnit, OpenersChooseTheirLayers) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("a.bin"), "archive");
  // Each flag adds its own layers over the disk layer: 0x20 brings 0x010, 0x40 brings 0x040, and
  // 0x80 brings 0x010, 0x080 and 0x100. 0xC4 combines the last two, and 0x04 alone adds nothing.
  struct Case {
    uint32_t archiveFlags;
    std::vector<uint32_t> topFirst;
  } cases[] = {
      {0x04, {0x001}},
      {0x24, {0x010, 0x001}},
      {0x44, {0x040, 0x001}},
      {0x84, {0x010, 0x080, 0x100, 0x001}},
      {0xC4, {0x010, 0x080, 0x100, 0x040, 0x001}},
      {0x00, {0x001}},
  };
  for (const Case& c : cases) {
    IOUnitHandle* h = nullptr;
    ASSERT_TRUE(OpenArchiveIOUnit("C:\\a.bin", c.archiveFlags, nullptr, 0, &h)) << c.archiveFlags;
    EXPECT_EQ(LayerOrder(h->unit->top), c.topFirst) << std::hex << c.archiveFlags;
    // The seven bytes of "archive" must be reported whichever layers lie above the disk.
    EXPECT_EQ(IOUnit::QuerySize(h), 7);
    EXPECT_TRUE(IOUnitHandle::Free(h));
  }
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(CreateIOUnit("C:\\b.bin", 0x21, 0, 0, &h));
  EXPECT_EQ(LayerOrder(h->unit->top), (std::vector<uint32_t>{0x010, 0x001}));
  EXPECT_TRUE(IOUnitHandle::Free(h));
  ASSERT_TRUE(OpenIOUnit("C:\\b.bin", 0x1043, &h));
  EXPECT_EQ(LayerOrder(h->unit->top), (std::vector<uint32_t>{0x040, 0x001}));
  EXPECT_TRUE(IOUnitHandle::Free(h));
  ASSERT_TRUE(OpenMemoryIOUnit(&h, nullptr));
  EXPECT_EQ(LayerOrder(h->unit->top), (std::vector<uint32_t>{0x004}));
  EXPECT_TRUE(IOUnitHandle::Free(h));
}

// The archive library reaches its records through the hooks.
IOUnitHandle* g_archiveUnit = nullptr;
int g_released = 0;

TEST(IOUnitHandles, ArchiveLinksGoThroughTheHooks) {
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("own.bin"), "own file");
  ASSERT_TRUE(OpenArchiveIOUnit("C:\\own.bin", 0x0, nullptr, 0, &g_archiveUnit));
  IOArchiveHooks saved = GetIOArchiveHooks();
  IOArchiveHooks hooks;
  hooks.archiveFileUnit = [](ArchiveRecord*) { return g_archiveUnit; };
  hooks.releaseArchive = [](ArchiveRecord*) { ++g_released; };
  // Runs the callback for handle 7 alone; another handle gives false without calling it.
  hooks.withArchiveUnit = [](uint32_t handle, bool (*fn)(IOUnit*)) { return handle == 7 && fn(g_archiveUnit->unit); };
  SetIOArchiveHooks(hooks);
  auto* archive = reinterpret_cast<ArchiveRecord*>(0x2000);

  IOUnitHandle* file = nullptr;
  ASSERT_TRUE(OpenMemoryIOUnit(&file, nullptr));
  EXPECT_EQ(IOUnit::GetArchiveFileHandle(file), nullptr) << "no owner";
  file->unit->ownerArchive = archive;
  // The memory unit has no host file, so the handle comes from the archive's unit, found through
  // the archiveFileUnit hook.
  EXPECT_EQ(IOUnit::GetArchiveFileHandle(file), IOUnit::GetFileHandle(g_archiveUnit));
  EXPECT_NE(IOUnit::GetArchiveFileHandle(file), nullptr);
  EXPECT_EQ(IOUnit::GetBackingFileHandle(file), IOUnit::GetFileHandle(g_archiveUnit)) << "no file of its own";
  EXPECT_EQ(IOUnit::GetBackingFileHandle(g_archiveUnit), IOUnit::GetFileHandle(g_archiveUnit));
  // Needs 33 bits, so a position cut to 32 bits on the way would show.
  file->unit->entry.dataPosition = 0x123456789;
  file->unit->entry.storedSize = 77;
  // With one argument CopyRef makes the new box itself. It shares the unit, so the entry values
  // set through `file` are visible through `second`.
  IOUnitHandle* second = IOUnit::CopyRef(file);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(IOUnit::GetDataPosition(second), 0x123456789);
  EXPECT_EQ(IOUnit::GetStoredSize(second), 77);
  EXPECT_EQ(file->unit->referenceCount.load(), 2);
  EXPECT_TRUE(IOUnitHandle::Free(second));
  EXPECT_EQ(IOUnit::CopyRef(static_cast<IOUnitHandle*>(nullptr)), nullptr);
  EXPECT_EQ(IOUnit::GetDataPosition(nullptr), -1);
  ArchiveRecord* got = nullptr;
  EXPECT_TRUE(GrFileGetFileArchive(file, &got));
  EXPECT_EQ(got, archive);
  EXPECT_EQ(GrFileArchiveOfFile(file), archive);
  // Gives the archive back through the releaseArchive hook and clears the unit's owner, so asking
  // for the archive afterwards fails.
  GrFileDetachArchive(file->unit);
  EXPECT_EQ(g_released, 1);
  EXPECT_FALSE(GrFileGetFileArchive(file, &got));
  EXPECT_FALSE(GrFileSetFileIOUnit(file, g_archiveUnit, 0, 0)) << "no IO handler";
  EXPECT_TRUE(IOUnitHandle::Free(file));

  GrFileResetArchiveIO(7);  // reopens the archive's own file in place
  char buf[8];
  uint32_t n = 0;
  ASSERT_TRUE(IOUnit::ReadAt(g_archiveUnit, buf, 0, 8, &n));
  EXPECT_EQ(std::string(buf, n), "own file");
  SetIOArchiveHooks(saved);
  EXPECT_TRUE(IOUnitHandle::Free(g_archiveUnit));
}

}  // namespace
