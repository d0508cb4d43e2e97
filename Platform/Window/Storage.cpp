// Memory lock-bytes, memory streams and the storage over lock-bytes.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "ObjectBase.h"
#include "Platform/Window/Objects.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Offers lock-bytes, streams and a storage as COM-style objects over growable byte buffers in
// memory. Reads, writes and resizes go through helpers that take the buffer's lock, and growth
// stops at kMaxBytes. A MemoryStream adds its own position to a shared buffer; LockBytesStorage
// maps names to such buffers and hands out streams on them, so a write is seen at once by other
// streams on the same buffer. The caller's lock-bytes receive the contents only at Commit. Buffers
// are reference counted, so an open stream keeps its data after its name is removed.
constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

// Bytes shared by a stream and its clones.
struct Bytes {
  Corvane::Mutex lock;
  std::vector<uint8_t> data;
};

HRESULT ReadBytes(Bytes& b, uint64_t offset, void* buffer, uint32_t size, uint32_t* read) {
  if (!buffer && size) return STG_E_INVALIDPOINTER;
  Corvane::ScopedLock hold(b.lock);
  uint32_t n = 0;
  // Testing the offset first keeps the subtraction from wrapping. A read past the end is short,
  // not an error: 10 bytes with offset 8 and size 5 give 2, and offset 10 gives 0.
  if (offset < b.data.size()) n = static_cast<uint32_t>(std::min<uint64_t>(size, b.data.size() - offset));
  if (n) std::memcpy(buffer, b.data.data() + offset, n);
  if (read) *read = n;
  return S_OK;
}

HRESULT WriteBytes(Bytes& b, uint64_t offset, const void* buffer, uint32_t size, uint32_t* written) {
  if (!buffer && size) return STG_E_INVALIDPOINTER;
  // Set before the test against the cap, so a refused write reports 0 bytes.
  if (written) *written = 0;
  // Subtracts instead of adding, because offset + size could wrap for a huge offset. The first
  // test keeps the subtraction from going below zero.
  if (offset > kMaxBytes || size > kMaxBytes - offset) return STG_E_MEDIUMFULL;
  Corvane::ScopedLock hold(b.lock);
  // Grows but never shrinks, and a gap is filled with zeros: writing 2 bytes at offset 10 into 4
  // bytes gives 12, with bytes 4 to 9 zero.
  if (offset + size > b.data.size()) b.data.resize(offset + size);
  if (size) std::memcpy(b.data.data() + offset, buffer, size);
  if (written) *written = size;
  return S_OK;
}

HRESULT SetBytesSize(Bytes& b, uint64_t size) {
  if (size > kMaxBytes) return STG_E_MEDIUMFULL;
  Corvane::ScopedLock hold(b.lock);
  b.data.resize(size);
  return S_OK;
}

uint64_t SizeOf(Bytes& b) {
  Corvane::ScopedLock hold(b.lock);
  return b.data.size();
}

void FillStat(STATSTG* out, uint32_t flags, uint32_t type, uint64_t size, const std::u16string& name,
              const CLSID& clsid) {
  *out = STATSTG{};
  out->type = type;
  out->cbSize = size;
  out->clsid = clsid;
  if (!(flags & STATFLAG_NONAME)) out->pwcsName = DuplicateObjectText(name.c_str());
}

class MemoryLockBytes final : public Object<ILockBytes> {
 public:
  HRESULT QueryInterface(const IID& id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (id == IID_IUnknown || id == IID_ILockBytes) return Answer(out, static_cast<ILockBytes*>(this));
    return E_NOINTERFACE;
  }
  HRESULT ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* read) override {
    return ReadBytes(bytes_, offset, buffer, size, read);
  }
  HRESULT WriteAt(uint64_t offset, const void* buffer, uint32_t size, uint32_t* written) override {
    return WriteBytes(bytes_, offset, buffer, size, written);
  }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(uint64_t size) override { return SetBytesSize(bytes_, size); }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* out, uint32_t flags) override {
    if (!out) return STG_E_INVALIDPOINTER;
    FillStat(out, flags | STATFLAG_NONAME, STGTY_LOCKBYTES, SizeOf(bytes_), u"", CLSID{});
    return S_OK;
  }

 private:
  Bytes bytes_;
};

class MemoryStream final : public Object<IStream> {
 public:
  explicit MemoryStream(std::shared_ptr<Bytes> bytes, std::u16string name = {})
      : bytes_(std::move(bytes)), name_(std::move(name)) {}

  HRESULT QueryInterface(const IID& id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (id == IID_IUnknown || id == IID_IStream || id == IID_ISequentialStream) {
      return Answer(out, static_cast<IStream*>(this));
    }
    return E_NOINTERFACE;
  }
  HRESULT Read(void* buffer, uint32_t size, uint32_t* read) override {
    uint32_t n = 0;
    HRESULT hr = ReadBytes(*bytes_, position_, buffer, size, &n);
    // Advances by the count actually read, which stays 0 when ReadBytes fails.
    position_ += n;
    if (read) *read = n;
    return hr;
  }
  HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) override {
    uint32_t n = 0;
    HRESULT hr = WriteBytes(*bytes_, position_, buffer, size, &n);
    position_ += n;
    if (written) *written = n;
    return hr;
  }
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override {
    int64_t base = 0;
    if (origin == STREAM_SEEK_CUR) {
      base = static_cast<int64_t>(position_);
    } else if (origin == STREAM_SEEK_END) {
      base = static_cast<int64_t>(SizeOf(*bytes_));
    } else if (origin != STREAM_SEEK_SET) {
      return STG_E_INVALIDFUNCTION;
    }
    // A backward move may reach 0 but not pass it: from 10, -10 is allowed and -11 refused. A
    // forward move may pass the end of the data; a read there gives nothing, and a write within
    // the cap fills the gap.
    if ((move < 0 && -move > base) || (move > 0 && static_cast<uint64_t>(move) > kMaxBytes)) {
      return STG_E_INVALIDFUNCTION;
    }
    position_ = static_cast<uint64_t>(base + move);
    if (newPosition) *newPosition = position_;
    return S_OK;
  }
  HRESULT SetSize(uint64_t size) override { return SetBytesSize(*bytes_, size); }
  HRESULT CopyTo(IStream* to, uint64_t size, uint64_t* read, uint64_t* written) override {
    if (!to) return STG_E_INVALIDPOINTER;
    uint64_t copied = 0, put = 0;
    uint8_t chunk[4096];
    while (copied < size) {
      uint32_t n = 0;
      // Goes through Read, so this stream's position moves on as well. The buffer's lock is free
      // again before to->Write, which lets the target be a clone on the same buffer. 10000 bytes
      // go as 4096, 4096 and 1808.
      Read(chunk, static_cast<uint32_t>(std::min<uint64_t>(sizeof chunk, size - copied)), &n);
      if (n == 0) break;
      copied += n;
      uint32_t w = 0;
      HRESULT hr = to->Write(chunk, n, &w);
      put += w;
      if (Failed(hr)) break;
    }
    if (read) *read = copied;
    if (written) *written = put;
    return S_OK;
  }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* out, uint32_t flags) override {
    if (!out) return STG_E_INVALIDPOINTER;
    FillStat(out, flags, STGTY_STREAM, SizeOf(*bytes_), name_, CLSID{});
    return S_OK;
  }
  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    auto* c = new MemoryStream(bytes_, name_);
    // The clone shares the bytes but only starts at this position; afterwards the two move
    // independently.
    c->position_ = position_;
    *out = c;
    return S_OK;
  }

 private:
  std::shared_ptr<Bytes> bytes_;
  std::u16string name_;
  uint64_t position_ = 0;
};

// A storage of named streams kept in memory; Commit writes them to the
// lock-bytes as {count, then name length, name, data length, data} in
// little-endian words, which only this storage reads.
class LockBytesStorage final : public Object<IStorage> {
 public:
  // Holds a reference until the destructor releases it; bytes must not be null, which
  // CreateStorageOnLockBytes checks.
  explicit LockBytesStorage(ILockBytes* bytes) : bytes_(bytes) { bytes_->AddRef(); }

  HRESULT QueryInterface(const IID& id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (id == IID_IUnknown || id == IID_IStorage) return Answer(out, static_cast<IStorage*>(this));
    return E_NOINTERFACE;
  }
  HRESULT CreateStream(const char16_t* name, uint32_t mode, uint32_t, uint32_t, IStream** out) override {
    if (!out || !name) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::u16string key(name);
    if (key.empty() || key.size() > 31) return STG_E_INVALIDPARAMETER;
    // Without STGM_CREATE a name in use is refused. With it the name gets a fresh buffer, while
    // streams already open keep the old one.
    if (streams_.count(key) && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
    auto bytes = std::make_shared<Bytes>();
    streams_[key] = bytes;
    *out = new MemoryStream(bytes, key);
    return S_OK;
  }
  HRESULT OpenStream(const char16_t* name, void*, uint32_t, uint32_t, IStream** out) override {
    if (!out || !name) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    // The stream made from this entry shares its buffer and starts at position 0, wherever other
    // streams stand.
    auto it = streams_.find(name);
    if (it == streams_.end()) return STG_E_FILENOTFOUND;
    *out = new MemoryStream(it->second, it->first);
    return S_OK;
  }
  HRESULT CreateStorage(const char16_t*, uint32_t, uint32_t, uint32_t, IStorage** out) override {
    if (out) *out = nullptr;
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT OpenStorage(const char16_t*, IStorage*, uint32_t, void*, uint32_t, IStorage** out) override {
    if (out) *out = nullptr;
    return STG_E_FILENOTFOUND;
  }
  HRESULT CopyTo(uint32_t, const IID*, void*, IStorage*) override { return STG_E_INVALIDFUNCTION; }
  HRESULT MoveElementTo(const char16_t*, IStorage*, const char16_t*, uint32_t) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT Commit(uint32_t) override {
    std::vector<uint8_t> image;
    auto word = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // One stream named AB with 3 bytes makes 4 + 4 + 4 + 4 + 3 = 19 bytes: count, name length,
    // name, data length, data.
    word(static_cast<uint32_t>(streams_.size()));
    for (auto& [name, data] : streams_) {
      word(static_cast<uint32_t>(name.size()));
      for (char16_t c : name) {
        image.push_back(static_cast<uint8_t>(c));
        image.push_back(static_cast<uint8_t>(c >> 8));
      }
      // Held over both the length and the bytes, so a writer cannot change the data between them.
      Corvane::ScopedLock hold(data->lock);
      word(static_cast<uint32_t>(data->data.size()));
      image.insert(image.end(), data->data.begin(), data->data.end());
    }
    // Checked before the target is touched; it also keeps the size within the 32 bits WriteAt
    // takes.
    if (image.size() > kMaxBytes) return STG_E_MEDIUMFULL;
    // Resizing first drops the tail of a longer earlier image.
    if (HRESULT hr = bytes_->SetSize(image.size()); Failed(hr)) return hr;
    uint32_t written = 0;
    return bytes_->WriteAt(0, image.data(), static_cast<uint32_t>(image.size()), &written);
  }
  HRESULT Revert() override { return S_OK; }
  HRESULT EnumElements(uint32_t, void*, uint32_t, IEnumSTATSTG** out) override {
    if (out) *out = nullptr;
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT DestroyElement(const char16_t* name) override {
    if (!name) return STG_E_INVALIDPOINTER;
    // Open streams keep their buffer; only the storage's entry goes.
    return streams_.erase(name) ? S_OK : STG_E_FILENOTFOUND;
  }
  HRESULT RenameElement(const char16_t* oldName, const char16_t* newName) override {
    if (!oldName || !newName) return STG_E_INVALIDPOINTER;
    auto it = streams_.find(oldName);
    if (it == streams_.end()) return STG_E_FILENOTFOUND;
    if (streams_.count(newName)) return STG_E_FILEALREADYEXISTS;
    // Keeps the buffer alive across the erase, which ends the map's hold on it. Streams already
    // open keep the old name.
    auto data = it->second;
    streams_.erase(it);
    streams_[newName] = data;
    return S_OK;
  }
  HRESULT SetElementTimes(const char16_t*, const uint64_t*, const uint64_t*, const uint64_t*) override { return S_OK; }
  HRESULT SetClass(const CLSID& id) override {
    clsid_ = id;
    return S_OK;
  }
  HRESULT SetStateBits(uint32_t bits, uint32_t mask) override {
    // Only bits set in mask change: binary state 1100 with bits 0011 and mask 0110 becomes 1010.
    stateBits_ = (stateBits_ & ~mask) | (bits & mask);
    return S_OK;
  }
  HRESULT Stat(STATSTG* out, uint32_t flags) override {
    if (!out) return STG_E_INVALIDPOINTER;
    FillStat(out, flags, STGTY_STORAGE, 0, u"", clsid_);
    out->grfStateBits = stateBits_;
    return S_OK;
  }

 private:
  ~LockBytesStorage() override { bytes_->Release(); }

  ILockBytes* bytes_;
  std::map<std::u16string, std::shared_ptr<Bytes>> streams_;
  CLSID clsid_;
  uint32_t stateBits_ = 0;
};

}  // namespace

HRESULT CreateMemoryLockBytes(ILockBytes** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A failure reported here ends the call before anything is created, with the caller's pointer
  // already null.
  if (HRESULT hr = TakeObjectFault(ObjectFault::CreateLockBytes); Failed(hr)) return hr;
  *out = new MemoryLockBytes;
  return S_OK;
}

HRESULT CreateStorageOnLockBytes(ILockBytes* bytes, uint32_t mode, IStorage** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!bytes) return STG_E_INVALIDPOINTER;
  if (mode &
      ~(STGM_READWRITE | STGM_WRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_TRANSACTED | STGM_DELETEONRELEASE)) {
    return STG_E_INVALIDFLAG;
  }
  if (HRESULT hr = TakeObjectFault(ObjectFault::CreateStorage); Failed(hr)) return hr;
  *out = new LockBytesStorage(bytes);
  return S_OK;
}

// Starts with an empty buffer of its own, which is shared only with clones made from this stream.
HRESULT CreateMemoryStream(IStream** out) {
  if (!out) return E_POINTER;
  *out = new MemoryStream(std::make_shared<Bytes>());
  return S_OK;
}

}  // namespace Platform::Window
