// The message dialog's two costs that grow with the messages: the severity
// pictures put into the rich text, taken from the process's cache (each
// picture object duplicates the cached bitmap) against loading the resource
// bitmap for every record as a dialog without the cache would; and one
// message-log block of three records through the engine's line writer
// against the same bytes appended with a bare POSIX open/write/close.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Objects.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Window.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"
#include "UI/Messages/MessageDialog.h"
#include "UI/Messages/RichEditPicture.h"

namespace W = Platform::Window;

namespace {

const TestSupport::Bench::Description kAbout(
    "Message dialog: 16 severity pictures inserted into a rich text from the process's bitmap cache against "
    "loading the resource bitmap for each; one message-log block of 3 records through the line writer against "
    "the same bytes appended with open/write/close");
const TestSupport::Bench::Ratio kRatios[] = {
    {"BM_PicturesFromTheCache", "BM_PicturesLoadedEachTime", "<= 1"},
    {"BM_MessageLogBlock", "BM_BareAppendOfTheBlock", "<= 5"},
};

constexpr int kPictures = 16;

// The order of setup matters: the resources must be registered before a severity bitmap is loaded,
// and the rich edit library must be loaded before a window of its class can be created. Teardown
// releases the interface while its window still exists and resets the bitmap cache last.
struct RichText {
  RichText() {
    RegisterMessageResources();
    W::LoadRichEditLibrary();
    window = W::CreateWindow(0, W::kRichEditClass, u"", W::WS_POPUP | W::ES_MULTILINE, 0, 0, 400, 300, W::HWND{}, 0,
                             W::HINSTANCE{}, nullptr);
    // The control writes its OLE interface into ole along with a reference that the destructor
    // gives back; ole stays null if the control does not answer.
    W::SendMessage(window, W::EM_GETOLEINTERFACE, 0, W::PtrToLParam(&ole));
  }
  ~RichText() {
    if (ole) ole->Release();
    W::DestroyWindow(window);
    ResetSeverityBitmaps();
  }
  // Clearing the text also removes the pictures in it, so every iteration starts from an empty
  // control and the cost does not grow with the iteration count.
  void Empty() { W::SetWindowText(window, u""); }
  W::HWND window;
  W::IRichEditOle* ole = nullptr;
};

void BM_PicturesFromTheCache(benchmark::State& state) {
  RichText& text = TestSupport::Bench::Owned<RichText>();
  for (auto _ : state) {
    for (int i = 0; i < kPictures; ++i) {
      // Steps through three consecutive severities starting at kMessage, so i = 4 asks for
      // kMessage + 1. The bitmap belongs to the cache and must not be deleted here.
      InsertRichEditBitmap(text.ole, GetSeverityBitmap(i % 3 + InstallerStatus::kMessage));
    }
    text.Empty();  // both sides pay it
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_PicturesFromTheCache)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PicturesLoadedEachTime(benchmark::State& state) {
  RichText& text = TestSupport::Bench::Owned<RichText>();
  // Indexed with the same i % 3 as the cached loop, so both sides rotate through three pictures:
  // of 16 insertions, the first kind gets 6 and the others 5 each.
  static constexpr int32_t kIds[] = {kMessageBitmapId, kWarningBitmapId, kErrorBitmapId};
  for (auto _ : state) {
    for (int i = 0; i < kPictures; ++i) {
      const W::HBITMAP bitmap = W::LoadResourceBitmap(W::GetProgramInstance(), kIds[i % 3]);
      InsertRichEditBitmap(text.ole, bitmap);
      // This loop owns the bitmap it loaded, and the inserted picture holds its own duplicate.
      // Without the delete, each iteration would leak 16 bitmaps.
      Platform::Graphics::DeleteObject(bitmap);
    }
    text.Empty();  // both sides pay it
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_PicturesLoadedEachTime)->UseRealTime()->Unit(benchmark::kMicrosecond);

// records and block describe the same log entry, so a change to one needs the same change in the
// other, or the two benchmarks no longer write equal amounts.
struct LogFolder {
  TestSupport::ScopedDataRoot root;
  std::vector<InstallerStatus> records = {InstallerStatus::Error("The file Data\\disc2.tqx could not be read."),
                                          InstallerStatus::Warning("Less than 200 MB are left on drive C:."),
                                          InstallerStatus::Message("Velmora II has been installed.")};
  std::string block =
      "\r\n====  Message Log Fri Dec 18 02:40:37 2026  ====\r\n"
      "  ERROR: The file Data\\disc2.tqx could not be read.\r\n"
      "WARNING: Less than 200 MB are left on drive C:.\r\n"
      "MESSAGE: Velmora II has been installed.\r\n"
      "CLICKED: OK\r\n";
};

void BM_MessageLogBlock(benchmark::State& state) {
  LogFolder& f = TestSupport::Bench::Owned<LogFolder>();
  // A fixed clock, set to the time in block's heading when read as UTC, keeps the heading the same
  // in every iteration.
  SetMessageLogClock([] { return static_cast<std::time_t>(1797561637); });
  for (auto _ : state) {
    if (!WriteMessageLog("C:\\messages.txt", f.records, "OK", "Repair", 1)) {
      state.SkipWithError("the log could not be written");
      break;
    }
  }
  // Reached after a failed write as well, since the loop ends with break rather than return, so
  // the fixed clock does not outlive this benchmark.
  SetMessageLogClock(nullptr);
}
BENCHMARK(BM_MessageLogBlock)->Unit(benchmark::kMicrosecond);

void BM_BareAppendOfTheBlock(benchmark::State& state) {
  LogFolder& f = TestSupport::Bench::Owned<LogFolder>();
  const std::string path = f.root.Host("bare.txt");
  for (auto _ : state) {
    // Opened and closed for every block, so these costs are part of the reference. O_APPEND
    // without truncation lets the file grow by one block per iteration.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The descriptor is tested first, so write never gets -1, and a short write counts as a
    // failure. The break below skips the normal close, hence the extra one.
    if (fd < 0 || write(fd, f.block.data(), f.block.size()) != static_cast<ssize_t>(f.block.size())) {
      state.SkipWithError("the file could not be written");
      if (fd >= 0) close(fd);
      break;
    }
    close(fd);
  }
}
BENCHMARK(BM_BareAppendOfTheBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
