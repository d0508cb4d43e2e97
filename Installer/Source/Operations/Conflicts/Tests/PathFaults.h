#pragma once
// A file-stack layer that makes chosen calls fail for good: the n-th create,
// folder creation, move, delete or folder removal fails, and so does every
// later call of that kind on the same path, so retries meet the same fault
// while other paths (an undo of earlier moves) go through. Calls that meet a
// fault already made are not counted.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "TestSupport/FileLayers/FileLayers.h"

namespace ConflictTest {

enum class FaultKind { kCreate, kMakeFolder, kMove, kDelete, kRemoveFolder, kCount };

inline const char* FaultKindName(FaultKind kind) {
  static const char* names[] = {"create", "make folder", "move", "delete", "remove folder"};
  return names[static_cast<int>(kind)];
}

// The kind of a request, or kCount for one that is not watched.
inline FaultKind KindOf(const Corvane::FileRequest& request) {
  switch (request.operation) {
    case Corvane::kFileOpOpen:
      return (request.mode & (Corvane::kFileCreateAlways | Corvane::kFileCreate | Corvane::kFileCreateNew)) != 0
                 ? FaultKind::kCreate
                 : FaultKind::kCount;
    case Corvane::kFileOpCreateDirectory:
      return FaultKind::kMakeFolder;
    case Corvane::kFileOpMove:
      return FaultKind::kMove;
    case Corvane::kFileOpDelete:
      return FaultKind::kDelete;
    case Corvane::kFileOpRemoveDirectory:
      return FaultKind::kRemoveFolder;
    default:
      return FaultKind::kCount;
  }
}

class PathFaultLayer : public TestSupport::ScopedFileLayer {
 public:
  PathFaultLayer() : ScopedFileLayer(&kTemplate) {}

  // The n-th counted call of the kind (1 = the next) fails.
  void Fail(FaultKind kind, uint32_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    armed_.push_back({kind, n});
  }
  uint32_t Calls(FaultKind kind) const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_[static_cast<int>(kind)];
  }
  uint32_t Fired() const {
    std::lock_guard<std::mutex> hold(lock_);
    return fired_;
  }

  static constexpr Corvane::FileStackLayer MakeTemplate() {
    Corvane::FileStackLayer layer{};
    layer.identity = &kTemplate;
    for (auto& slot : layer.slots) slot = &Slot;
    return layer;
  }
  static const Corvane::FileStackLayer kTemplate;

 private:
  struct Armed {
    FaultKind kind;
    uint32_t n;
  };

  static bool Slot(Corvane::FileStackLayer* layer, Corvane::FileRequest* request) {
    auto* self = static_cast<PathFaultLayer*>(Owner(layer));
    const FaultKind kind = KindOf(*request);
    if (self && kind != FaultKind::kCount && self->ShouldFail(kind, request->path ? request->path : "")) {
      Corvane::ErrorContext::SetLastError(Corvane::kFileErrorInvalid);
      return false;
    }
    return Corvane::FileStack::PassThrough(layer, request);
  }

  bool ShouldFail(FaultKind kind, const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    const int index = static_cast<int>(kind);
    if (sticky_[index].count(path)) return true;
    const uint32_t count = ++calls_[index];
    for (const Armed& armed : armed_) {
      if (armed.kind == kind && armed.n == count) {
        sticky_[index].insert(path);
        ++fired_;
        return true;
      }
    }
    return false;
  }

  mutable std::mutex lock_;
  std::vector<Armed> armed_;
  uint32_t calls_[static_cast<int>(FaultKind::kCount)] = {};
  std::set<std::string> sticky_[static_cast<int>(FaultKind::kCount)];
  uint32_t fired_ = 0;
};

inline constinit const Corvane::FileStackLayer PathFaultLayer::kTemplate = PathFaultLayer::MakeTemplate();

}  // namespace ConflictTest
