/*
 * Tests how a media provider notices discs and tells windows about them. Each fixture test changes
 * the drive table, calls Poll() or lets the watching thread look, and then compares the drive
 * letters with what a real window heard. The window procedure appends to g_heard and Heard()
 * serves the queue of the test thread, so both run on that thread and the string needs no lock.
 * SetUp() polls once first, because a provider's first look announces nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Config.h"
#include "Platform/Drives/Drives.h"
#include "Platform/Media/Media.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/TempDir.h"

namespace W = Platform::Window;
namespace M = Platform::Media;

namespace {

// What the test window heard: the drives of the arrivals, in order.
std::string g_heard;

// Answers 1 to every device arrival, but records a letter only for a volume arrival that carries
// the media flag. Other messages take the default handling.
W::LRESULT ListenerProc(W::HWND window, uint32_t message, W::WPARAM wParam, W::LPARAM lParam) {
  if (message == W::WM_DEVICECHANGE && wParam == M::DBT_DEVICEARRIVAL) {
    // The common header is read first: only its device type tells whether the same pointer may be
    // read as the longer volume record.
    const auto* header = W::LParamToPtr<M::DEV_BROADCAST_HDR>(lParam);
    if (header && header->dbch_devicetype == M::DBT_DEVTYP_VOLUME) {
      const auto* volume = W::LParamToPtr<M::DEV_BROADCAST_VOLUME>(lParam);
      if (volume->dbcv_flags & M::DBTF_MEDIA) g_heard += M::DriveOfUnitMask(volume->dbcv_unitmask);
    }
    return 1;
  }
  return W::DefaultWindowProcedure(window, message, wParam, lParam);
}

class MediaArrival : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_heard outlives each test, so letters from the previous one would otherwise count here.
    g_heard.clear();
    W::WNDCLASSEXW record;
    record.lpszClassName = u"MediaListener";
    record.lpfnWndProc = &ListenerProc;
    W::RegisterClass(record);
    window_ =
        W::CreateWindow(0, u"MediaListener", u"", W::WS_POPUP, 0, 0, 10, 10, W::HWND{}, 0, W::HINSTANCE{}, nullptr);
    ASSERT_TRUE(window_);
    provider_.Poll();  // learns the table as it is
  }
  void TearDown() override {
    W::DestroyWindow(window_);
    W::UnregisterClass(u"MediaListener", W::HINSTANCE{});
  }
  // Serves the test thread's queue until the window heard `expected`
  // (generous bound), then a little longer to see nothing more arrives.
  std::string Heard(const std::string& expected) {
    // At the deadline Heard() returns what has arrived so far, so a lost message fails the
    // comparison instead of hanging the run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    W::MSG message;
    // Compares lengths only, so a wrong letter ends the wait too and shows up in the caller's
    // check. An empty `expected` skips the loop and just drains the queue.
    while (g_heard.size() < expected.size() && std::chrono::steady_clock::now() < end) {
      while (W::PeekMessage(&message, W::HWND{}, 0, 0, W::PM_REMOVE)) W::DispatchMessage(message);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (W::PeekMessage(&message, W::HWND{}, 0, 0, W::PM_REMOVE)) W::DispatchMessage(message);
    return g_heard;
  }

  TestSupport::ScopedDataRoot root_;
  TestSupport::TempDir media_;
  M::MediaProvider provider_;
  W::HWND window_;
};

TEST_F(MediaArrival, ADiscInsertedIntoTheTableIsAnnouncedOnce) {
  Platform::Drives::InsertDisc('E', media_.Path(), "VELMORA_DISC2");
  EXPECT_EQ(provider_.Poll(), "E");
  EXPECT_EQ(provider_.Poll(), "");
  EXPECT_EQ(Heard("E"), "E");
}

// The letter stays the same and only the disc changes, so a provider comparing mere presence per
// drive would miss the second arrival.
TEST_F(MediaArrival, AnotherDiscInTheSameDriveIsAnArrival) {
  Platform::Drives::InsertDisc('E', media_.Path(), "VELMORA_DISC1");
  EXPECT_EQ(provider_.Poll(), "E");
  Platform::Drives::InsertDisc('E', media_.Path(), "VELMORA_DISC2");
  EXPECT_EQ(provider_.Poll(), "E");
  EXPECT_EQ(Heard("EE"), "EE");
}

// F takes media but its folder is missing, G has a folder but is fixed, and only H meets both
// conditions at the first poll.
TEST_F(MediaArrival, OnlyDrivesThatTakeMediaAndHoldOneAreAnnounced) {
  const std::string missing = media_.Join("not yet");
  Platform::Config::SetDrive('F', missing, Platform::Config::DriveType::CdRom, "LATER");
  Platform::Config::SetDriveFolder('G', media_.Path());  // a fixed drive
  Platform::Config::SetDrive('H', media_.Path(), Platform::Config::DriveType::Removable, "STICK");
  EXPECT_EQ(provider_.Poll(), "H");
  // Creating the folder is enough to make F an arrival; its table entry is not touched again.
  std::filesystem::create_directories(missing);
  EXPECT_EQ(provider_.Poll(), "F");
  EXPECT_EQ(Heard("HF"), "HF");
}

TEST_F(MediaArrival, TheFirstLookOnlyLearns) {
  Platform::Drives::InsertDisc('E', media_.Path(), "VELMORA_DISC2");
  // Without this the disc would be reported, since SetUp() has already learned a table without it.
  provider_.Forget();
  EXPECT_EQ(provider_.Poll(), "");
  EXPECT_EQ(Heard(""), "");
}

using MediaWatchThreads = MediaArrival;

// Watches are counted: after two Acquire() calls the first Release() leaves the thread watching
// and the second stops it. The test never polls here, so the letter must come from the provider's
// own thread.
TEST_F(MediaWatchThreads, TheWatchingThreadAnnouncesWhileAWatchIsHeld) {
  provider_.SetInterval(10);
  provider_.Acquire();
  provider_.Acquire();
  EXPECT_TRUE(provider_.Watching());
  Platform::Drives::InsertDisc('E', media_.Path(), "VELMORA_DISC2");
  EXPECT_EQ(Heard("E"), "E");
  provider_.Release();
  EXPECT_TRUE(provider_.Watching());
  provider_.Release();
  EXPECT_FALSE(provider_.Watching());
  provider_.Release();  // one too many does nothing
  provider_.Acquire();
  provider_.Release();
}

TEST(MediaRecords, UnitMasksAndRecords) {
  EXPECT_EQ(M::DriveOfUnitMask(0), '\0');
  EXPECT_EQ(M::DriveOfUnitMask(1u << 4), 'E');
  // Bit 0 is drive A. With bits 25 and 3 both set the lowest wins, giving D rather than Z.
  EXPECT_EQ(M::DriveOfUnitMask((1u << 25) | (1u << 3)), 'D');
  const M::DEV_BROADCAST_VOLUME* e = M::ArrivalRecord('e');
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dbcv_unitmask, 1u << 4);
  EXPECT_EQ(e->dbcv_flags, M::DBTF_MEDIA);
  EXPECT_EQ(e->dbcv_devicetype, M::DBT_DEVTYP_VOLUME);
  EXPECT_EQ(e->dbcv_size, sizeof(M::DEV_BROADCAST_VOLUME));
  EXPECT_EQ(M::ArrivalRecord('1'), nullptr);
  EXPECT_FALSE(M::AnnounceArrival('?'));
}

}  // namespace
