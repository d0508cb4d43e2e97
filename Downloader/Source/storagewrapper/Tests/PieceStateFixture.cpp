/*
 * Notes the position and count of each WriteAt and ReadAt under a lock, then lets every request go
 * on down the file stack.
 */
#include "storagewrapper/Tests/PieceStateFixture.h"

using namespace Corvane;

namespace PieceTest {

constinit const FileStackLayer RecordingFileLayer::kTemplate = [] {
  FileStackLayer layer{};
  layer.identity = &RecordingFileLayer::kTemplate;
  for (auto& s : layer.slots) s = &RecordingFileLayer::Slot;
  return layer;
}();

bool RecordingFileLayer::Slot(FileStackLayer* layer, FileRequest* request) {
  auto* self = static_cast<RecordingFileLayer*>(Owner(layer));
  if (self && (request->operation == kFileOpWriteAt || request->operation == kFileOpReadAt)) {
    const bool write = request->operation == kFileOpWriteAt;
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      (write ? self->writes_ : self->reads_).emplace_back(request->position, request->count);
    }
    // Called after the lock is released, so a hook can call Writes() or Clear() without deadlock.
    if (write && self->hook_) self->hook_(request->position, request->count);
  }
  return FileStack::PassThrough(layer, request);
}

}  // namespace PieceTest
