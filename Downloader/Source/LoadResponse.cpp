/*
 * Turns a bencoded download description into a checked ResponseInfo, and also writes its info
 * dictionary back as bencode, expands server address patterns and unpacks compact peer lists.
 * LoadResponse reads the file and passes the bytes to ParseResponse, which decodes them into a
 * BencodeValue tree, copies known keys into a working record, checks names and sizes, and hashes
 * the raw bytes of "info". The caller's record is replaced only after every check has passed.
 * Refusals are logged with their reason.
 */
#include "LoadResponse.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Sha1.h"
#include "DownloaderLog.h"

namespace {

// The text goes in as an argument, never as the format, so percent signs in it do no harm. The
// flush gets each line out before the caller goes on.
void LogLine(const std::string& text) {
  Corvane::Log::Printf(0, DownloaderLogPath(), "%s\n", text.c_str());
  Corvane::Log::Flush(0);
}

// Outside texts in log lines: control bytes written as hexadecimal.
std::string Shown(const std::string& text) { return "\"" + EscapeFileName(text.substr(0, 256), false) + "\""; }

// Offsets into the decoder's buffer, with end one past the last byte. The flag tells a missing
// "info" from one that was seen.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool found = false;
};

// Recursive decoder over a buffer it does not own; decoded strings are copies, so the buffer may
// go once decoding is done. pos moves past whatever was consumed, and after a failure neither pos
// nor the output is meaningful. Each byte is read only after a bounds check, so no terminator is
// needed.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // infoSpan, when given, receives the bytes of the outermost dictionary's
  // last "info" value.
  bool Value(size_t& pos, int depth, BencodeValue& out, Span* infoSpan) {
    if (pos >= size_) return false;
    switch (data_[pos]) {
      case 'i': {
        ++pos;
        int64_t n = 0;
        if (!Run(pos, n) || pos >= size_ || data_[pos] != 'e') return false;
        ++pos;
        out.type = BencodeValue::kInteger;
        out.integer = n;
        return true;
      }
      case 'l': {
        // Each list or dictionary costs one level of recursion, so this cap bounds the stack
        // however deeply the input is nested.
        if (depth + 1 > BencodeValue::kMaxDepth) return false;
        ++pos;
        auto list = std::make_unique<BencodeValue::List>();
        for (;;) {
          if (pos >= size_) return false;
          if (data_[pos] == 'e') break;
          BencodeValue element;
          // Inner values get no span, so an "info" key deeper in the tree cannot replace the
          // outermost one.
          if (!Value(pos, depth + 1, element, nullptr)) return false;
          list->push_back(std::move(element));
        }
        ++pos;
        out.type = BencodeValue::kList;
        out.list = std::move(list);
        return true;
      }
      case 'd': {
        if (depth + 1 > BencodeValue::kMaxDepth) return false;
        ++pos;
        auto dictionary = std::make_unique<BencodeValue::Dictionary>();
        for (;;) {
          if (pos >= size_) return false;
          if (data_[pos] == 'e') break;
          std::string key;
          if (!String(pos, key)) return false;
          // Taken after the key, so the span covers the value alone. In "d4:infod1:ai1eee" it is 7
          // to 15, the eight bytes "d1:ai1ee".
          const size_t valueStart = pos;
          BencodeValue value;
          if (!Value(pos, depth + 1, value, nullptr)) return false;
          // Has to come before the key is moved into the map. With a repeated "info" the later one
          // replaces both the span and the map entry, so the two stay on the same value.
          if (infoSpan && key == "info") *infoSpan = {valueStart, pos, true};
          (*dictionary)[std::move(key)] = std::move(value);
        }
        ++pos;
        out.type = BencodeValue::kDictionary;
        out.dictionary = std::move(dictionary);
        return true;
      }
      // Any other byte is taken for the start of a string's length; String refuses it when no
      // number begins there.
      default:
        out.type = BencodeValue::kString;
        return String(pos, out.text);
    }
  }

 private:
  // A number run: "-" or a digit, then digits, as a signed 64-bit decimal; a
  // run that does not fit is invalid rather than cut.
  bool Run(size_t& pos, int64_t& out) {
    if (pos >= size_) return false;
    const bool negative = data_[pos] == '-';
    if (!negative && !IsDigit(data_[pos])) return false;
    if (negative) ++pos;
    int64_t value = 0;  // accumulated negative: its range is the larger one
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    while (pos < size_ && IsDigit(data_[pos])) {
      const int digit = data_[pos] - '0';
      // Tests for overflow before it happens. With value -922337203685477580 the digit 8 gives a
      // bound of the same number and passes, reaching exactly the minimum; the digit 9 gives
      // -922337203685477579 and the run is refused.
      if (value < (kMin + digit) / 10) return false;
      value = value * 10 - digit;
      ++pos;
    }
    if (negative) {
      out = value;
      return true;
    }
    // 9223372036854775808 without a minus sign gets this far but has no positive 64-bit form, so
    // negating it would overflow.
    if (value == kMin) return false;
    out = -value;
    return true;
  }

  bool String(size_t& pos, std::string& out) {
    int64_t length = 0;
    if (!Run(pos, length) || pos >= size_ || data_[pos] != ':') return false;
    ++pos;
    // Compares against the bytes left instead of adding to pos, which could overflow. pos is at
    // most size_ here, so the subtraction cannot wrap. "5:abc" fails with 3 bytes left; "0:" is a
    // valid empty string.
    if (length < 0 || static_cast<uint64_t>(length) > size_ - pos) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos), static_cast<size_t>(length));
    pos += static_cast<size_t>(length);
    return true;
  }

  static bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

  const uint8_t* data_;
  size_t size_;
};

// A name like "c:x" has no separator, yet Windows reads it as a path on drive C, so SafeComponent
// has to refuse it separately.
bool IsDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// A name that stays inside the download folder as one component.
bool SafeComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && !IsDrive(name);
}

// The fields of the record and the keys that fill them.
uint32_t Low32(const BencodeValue& v) {
  // Keeps the low 32 bits: 4294967297 becomes 1 and -1 becomes 4294967295, which TakeSigned turns
  // back into -1.
  return v.type == BencodeValue::kInteger ? static_cast<uint32_t>(v.integer) : 0;
}
int64_t Integer(const BencodeValue& v) { return v.type == BencodeValue::kInteger ? v.integer : 0; }
std::string Text(const BencodeValue& v) { return v.type == BencodeValue::kString ? v.text : std::string(); }

// As in the other Take functions, a missing key leaves the field alone, while a key with the wrong
// type overwrites it with the empty or zero value.
void TakeText(const BencodeValue& top, const char* key, std::string& field) {
  if (top.Has(key)) field = Text(top[key]);
}
void TakeUnsigned(const BencodeValue& top, const char* key, uint32_t& field) {
  if (top.Has(key)) field = Low32(top[key]);
}
void TakeSigned(const BencodeValue& top, const char* key, int32_t& field) {
  if (top.Has(key)) field = static_cast<int32_t>(Low32(top[key]));
}
void TakeFlag(const BencodeValue& top, const char* key, bool& field) {
  // Tests all 64 bits, so 4294967296 counts as set although its low 32 bits are zero.
  if (top.Has(key)) field = Integer(top[key]) != 0;
}

// Keeps the address whole and also split into scheme, host and path. Addresses from "direct
// download" pass 0 and -1 as their range.
ServerEntry MakeServer(const std::string& url, uint32_t begin, int32_t end) {
  ServerEntry server;
  server.url = url;
  UrlParts parts = SplitUrl(url);
  server.scheme = std::move(parts.scheme);
  server.host = std::move(parts.host);
  server.path = std::move(parts.path);
  server.begin = begin;
  server.end = end;
  return server;
}

// Equal paths under the case-blind comparison of names (ASCII letters).
bool HasCaseBlindDuplicate(const std::vector<ResponseFileEntry>& files, std::string* duplicate) {
  // Two paths that differ only in case name the same file on a case-blind file system, and both
  // entries would write to it. The map serves as a set; a failed emplace means the folded path was
  // there already, and the later spelling is reported.
  std::unordered_map<std::string, size_t> seen;
  for (const ResponseFileEntry& f : files) {
    if (!seen.emplace(ToLowerCopy(f.path), 0).second) {
      *duplicate = f.path;
      return true;
    }
  }
  return false;
}

// Returns false so that a check can log and fail in one return statement.
bool Refuse(const std::string& reason) {
  LogLine("response file refused: " + reason);
  return false;
}

// Checks the sizes against each other; the order counts, because the piece length must be known to
// be at least 1 before it divides. "pieces" holds one 20-byte SHA-1 per piece.
bool CheckConsistency(const ResponseInfo& r) {
  if (r.pieces.size() % 20 != 0)
    return Refuse("\"pieces\" holds " + std::to_string(r.pieces.size()) + " bytes, not a multiple of 20");
  if (r.pieceLength < 1 || r.pieceLength > kMaxPieceLength)
    return Refuse("\"piece length\" " + std::to_string(r.pieceLength) + " is outside 1 to 134217728");
  if (r.chunkLength < 0) return Refuse("\"chunk length\" " + std::to_string(r.chunkLength) + " is negative");
  int64_t total = 0;
  for (const ResponseFileEntry& f : r.files) {
    if (f.length < 0) return Refuse("file " + Shown(f.path) + " has the negative length " + std::to_string(f.length));
    // Subtracts from the maximum instead of adding first, so the sum itself cannot overflow.
    if (f.length > std::numeric_limits<int64_t>::max() - total) return Refuse("the file lengths add up beyond 64 bits");
    total += f.length;
  }
  // Single empty files are allowed; only a download with no bytes at all is refused.
  if (total <= 0) return Refuse("the download holds no bytes");
  // Rounds up for a short last piece: 40000 bytes at 16384 are 2 pieces with 7232 left over, so 3
  // pieces and 60 bytes of hashes.
  const int64_t pieces = total / r.pieceLength + (total % r.pieceLength != 0 ? 1 : 0);
  if (pieces != static_cast<int64_t>(r.pieces.size() / 20))
    return Refuse(std::to_string(total) + " bytes need " + std::to_string(pieces) + " pieces, \"pieces\" holds " +
                  std::to_string(r.pieces.size() / 20));
  return true;
}

}  // namespace

// Children are held by unique_ptr, so a copy clones the whole subtree and shares nothing with the
// source.
BencodeValue::BencodeValue(const BencodeValue& other)
    : dictionary(other.dictionary ? std::make_unique<Dictionary>(*other.dictionary) : nullptr),
      integer(other.integer),
      text(other.text),
      list(other.list ? std::make_unique<List>(*other.list) : nullptr),
      type(other.type) {}

BencodeValue& BencodeValue::operator=(const BencodeValue& other) {
  if (this != &other) {
    // The copy is finished before the old content goes, so a value can be assigned from one of its
    // own children.
    BencodeValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// On success *position stands just past the value, so values that follow one another can be
// decoded in turn. On failure the result is a default value and *position may have moved.
BencodeValue BencodeValue::Decode(const void* data, size_t* position, size_t size) {
  BencodeValue value;
  if (!data || !position) return value;
  Decoder decoder(static_cast<const uint8_t*>(data), size);
  if (!decoder.Value(*position, 0, value, nullptr)) return BencodeValue();
  return value;
}

// One shared constant for all failed lookups, so operator[] can return a reference that stays
// valid.
const BencodeValue& BencodeValue::Invalid() {
  static const BencodeValue invalid;
  return invalid;
}

// A missing key or a value that is no dictionary gives Invalid(), so lookups can be chained
// without a check at each level. References to found values last only as long as the tree; use Has
// to tell a missing key from a badly typed one.
const BencodeValue& BencodeValue::operator[](const std::string& key) const {
  if (type != kDictionary || !dictionary) return Invalid();
  auto found = dictionary->find(key);
  return found == dictionary->end() ? Invalid() : found->second;
}

bool BencodeValue::Has(const std::string& key) const {
  return type == kDictionary && dictionary && dictionary->count(key) != 0;
}

// Empties the record first, so after any failure the caller holds a default record and nothing
// left from an earlier load.
bool LoadResponse(const char* path, ResponseInfo* record) {
  if (!record) return false;
  *record = ResponseInfo();
  if (!path || !*path) return false;
  Corvane::FileHandle* file = nullptr;
  if (!Corvane::File::Open(path, Corvane::kFileRead | Corvane::kFileMustExist, &file)) return false;
  Corvane::FileInfo info{};
  if (!Corvane::File::GetInfoByHandle(file, &info) || info.size < 0) {
    Corvane::File::Close(file);
    return false;
  }
  // Refused before memory is taken for it. The cap also guarantees that the size fits the 32-bit
  // count given to ReadExact.
  if (static_cast<uint64_t>(info.size) > kMaxResponseFileSize) {
    Corvane::File::Close(file);
    return Refuse(Shown(path) + " holds " + std::to_string(info.size) + " bytes, more than 67108864");
  }
  const uint64_t size = static_cast<uint64_t>(info.size);
  // The extra byte takes the zero set after reading and keeps the request above zero for an empty
  // file. The buffer is freed on both the good and the failed read, which is possible because the
  // parsed record holds no pointers into it.
  auto* data = static_cast<char*>(Corvane::Memory::Allocate(size + 1, 0, __FILE__, __LINE__, "LoadResponse"));
  const bool read = Corvane::File::ReadExact(file, data, static_cast<uint32_t>(size));
  Corvane::File::Close(file);
  bool ok = false;
  if (read) {
    data[size] = 0;
    ok = ParseResponse(data, static_cast<size_t>(size), record);
  }
  Corvane::Memory::Free(data, 0, __FILE__, __LINE__, "LoadResponse");
  return ok;
}

// Adds to what the record already holds: absent keys mostly keep their old value and servers are
// appended. All work goes into a copy, so a refusal leaves the caller's record unchanged.
bool ParseResponse(const void* data, size_t size, ResponseInfo* record) {
  if (!data || !record) return false;
  Decoder decoder(static_cast<const uint8_t*>(data), size);
  BencodeValue top;
  Span infoSpan;
  size_t position = 0;
  if (!decoder.Value(position, 0, top, &infoSpan) || top.type != BencodeValue::kDictionary)
    return Refuse("not a bencoded dictionary");

  ResponseInfo r = *record;
  TakeText(top, "announce", r.announce);
  TakeUnsigned(top, "creation date", r.creationDate);
  TakeText(top, "launch target", r.launchTarget);
  TakeSigned(top, "autolaunch", r.autolaunch);
  TakeText(top, "download label", r.downloadLabel);
  TakeText(top, "done label", r.doneLabel);
  TakeUnsigned(top, "show eula", r.showEula);
  TakeSigned(top, "choose path", r.choosePath);
  TakeText(top, "direct download", r.directDownload);
  TakeText(top, "notes url", r.notesUrl);
  TakeText(top, "locale", r.locale);
  TakeFlag(top, "disable p2p", r.disableP2p);
  TakeFlag(top, "ignore root", r.ignoreRoot);

  // Asks for the key, not for a non-empty field: the field may have come in with the record, and
  // its servers would then be added a second time.
  if (top.Has("direct download")) {
    for (const std::string& address : ExpandDirectDownload(r.directDownload))
      r.servers.push_back(MakeServer(address, 0, -1));
  }
  const BencodeValue& serverList = top["server list"];
  if (serverList.type == BencodeValue::kList) {
    for (const BencodeValue& e : *serverList.list) {
      const BencodeValue& begin = e["begin"];
      const BencodeValue& end = e["end"];
      const BencodeValue& url = e["url"];
      // An entry that lacks one of the three values, or has one of the wrong type, is passed over
      // without failing the whole response.
      if (begin.type != BencodeValue::kInteger || end.type != BencodeValue::kInteger ||
          url.type != BencodeValue::kString)
        continue;
      r.servers.push_back(
          MakeServer(url.text, static_cast<uint32_t>(begin.integer), static_cast<int32_t>(end.integer)));
    }
  }
  TakeUnsigned(top, "download type", r.downloadType);
  // Cleared first, so unlike most fields it never carries over from the incoming record.
  r.alignmentLength = 0;
  if (top.Has("alignment length")) r.alignmentLength = Integer(top["alignment length"]);

  // Must precede the next line, whose non-const lookup would insert an empty "info" if there were
  // none.
  if (top["info"].type != BencodeValue::kDictionary || !infoSpan.found) return Refuse("no \"info\" dictionary");
  BencodeValue& info = (*top.dictionary)["info"];
  if (info.Has("name")) r.name = Text(info["name"]);
  if (info.Has("pieces")) {
    // Reached through the mutable tree so that the hashes, the bulk of a large response, can be
    // moved instead of copied. The info hash is not affected, as it is taken from the raw bytes.
    BencodeValue& pieces = (*info.dictionary)["pieces"];
    r.pieces = pieces.type == BencodeValue::kString ? std::move(pieces.text) : std::string();
  }
  if (info.Has("piece length")) r.pieceLength = Integer(info["piece length"]);
  // Read from the outer dictionary, not from "info". Absent or 0 it becomes the piece length,
  // which means one server file per piece.
  r.chunkLength = Integer(top["chunk length"]);
  if (r.chunkLength == 0) r.chunkLength = r.pieceLength;
  r.pieceCount = static_cast<uint32_t>(r.pieces.size() / 20);

  // Checked for both forms, since a single-file download uses the name as its path.
  if (!SafeComponent(r.name)) return Refuse("bad name in \"name\": " + Shown(r.name));
  r.files.clear();
  if (info.Has("files")) {
    const BencodeValue& files = info["files"];
    if (files.type != BencodeValue::kList) return Refuse("\"files\" is not a list");
    for (const BencodeValue& f : *files.list) {
      const BencodeValue& path = f["path"];
      if (f.type != BencodeValue::kDictionary || path.type != BencodeValue::kList)
        return Refuse("a \"files\" entry without a \"path\" list");
      ResponseFileEntry entry;
      entry.length = Integer(f["length"]);
      std::vector<std::string> components;
      for (const BencodeValue& c : *path.list) {
        if (c.type != BencodeValue::kString) return Refuse("a \"path\" component that is not a string");
        if (!SafeComponent(c.text)) return Refuse("bad name in \"path\": " + Shown(c.text));
        components.push_back(c.text);
      }
      if (components.empty()) return Refuse("an empty \"path\"");
      // Joins with backslashes: "a" and "b.txt" become "a\b.txt". No component can contain one, so
      // EncodeInfoDictionary can split the path back into the same parts.
      for (size_t i = 0; i < components.size(); ++i) entry.path += (i ? "\\" : "") + components[i];
      r.files.push_back(std::move(entry));
    }
    std::string duplicate;
    if (HasCaseBlindDuplicate(r.files, &duplicate)) return Refuse("two files named " + Shown(duplicate));
  } else {
    // Only the single-file form sets totalLength; EncodeInfoDictionary takes a value other than 0
    // as the sign of that form.
    r.totalLength = Integer(info["length"]);
    r.files.push_back({r.name, r.totalLength});
  }
  if (!CheckConsistency(r)) return false;
  // Hashes the bytes as they stood in the input, so keys this parser does not know and their order
  // count too. Encoding the record again would lose them.
  Corvane::Sha1Compute(r.infoHash.data(), static_cast<const uint8_t*>(data) + infoSpan.begin,
                       infoSpan.end - infoSpan.begin);
  *record = std::move(r);
  return true;
}

namespace {

// Length in bytes, a colon, then the text: "name" becomes "4:name". Bytes of any value may follow,
// which the binary hashes need.
void AppendString(std::string& out, const std::string& text) {
  char length[16];
  std::snprintf(length, sizeof length, "%d", static_cast<int>(text.size()));
  out += length;
  out += ':';
  out += text;
}

// 16384 becomes "i16384e". PRId64 gives the right conversion for int64_t on each platform.
void AppendInteger(std::string& out, int64_t value) {
  char number[32];
  std::snprintf(number, sizeof number, "i%" PRId64 "e", value);
  out += number;
}

}  // namespace

// Writes the keys in the sorted order bencode asks for: "files" or "length", then "name", "piece
// length" and "pieces". Its SHA-1 matches infoHash only if the source dictionary held just these
// keys in the same form.
std::string EncodeInfoDictionary(const ResponseInfo& record) {
  std::string out = "d";
  if (record.totalLength == 0) {
    AppendString(out, "files");
    out += 'l';
    for (const ResponseFileEntry& f : record.files) {
      out += 'd';
      AppendString(out, "length");
      AppendInteger(out, f.length);
      AppendString(out, "path");
      out += 'l';
      for (const std::string& c : SplitText(f.path, "\\")) AppendString(out, c);
      // Closes the path list and then the file's dictionary.
      out += "ee";
    }
    out += 'e';
    AppendString(out, "name");
    AppendString(out, record.name);
  } else {
    AppendString(out, "length");
    AppendInteger(out, record.totalLength);
    AppendString(out, "name");
    AppendString(out, record.name);
  }
  AppendString(out, "piece length");
  AppendInteger(out, record.pieceLength);
  AppendString(out, "pieces");
  AppendString(out, record.pieces);
  out += 'e';
  return out;
}

namespace {

constexpr std::string_view kHttp = "http://";

bool IsDigitOrDot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

std::vector<std::string> ExpandDirectDownload(const std::string& text) {
  std::vector<std::string> addresses;
  bool capped = false;
  // Sets the flag only when an address is turned away, so a list that fills the cap exactly logs
  // nothing.
  auto add = [&](std::string address) {
    if (addresses.size() < kMaxDirectDownloadAddresses) {
      addresses.push_back(std::move(address));
      return true;
    }
    capped = true;
    return false;
  };
  for (const std::string& part : SplitText(text, "|")) {
    if (capped) break;
    if (!std::string_view(part).starts_with(kHttp)) {
      add(part);
      continue;
    }
    const size_t slash = part.find('/', 8);
    const size_t open = part.find('[', 8);
    const size_t close = part.find(']', 8);
    // The brackets must close before the first slash, so that brackets in the path do not count as
    // a pattern.
    bool pattern = part.size() > 8 && IsDigitOrDot(part[8]) && slash != std::string::npos &&
                   open != std::string::npos && open < slash && close != std::string::npos && close >= open &&
                   close < slash;
    for (size_t i = 8; pattern && i < open; ++i) pattern = IsDigitOrDot(part[i]);
    if (!pattern) {
      add(part);
      continue;
    }
    const std::string prefix = part.substr(0, open);
    const std::string suffix = part.substr(slash);
    for (const std::string& item : SplitText(part.substr(open + 1, close - open - 1), ",")) {
      const std::vector<std::string> numbers = SplitText(item, "-");
      const int64_t start = ParseInt64(numbers[0].c_str());
      // A single number is a range of one. A range that runs backwards, such as "5-3", adds
      // nothing.
      const int64_t end = numbers.size() == 2 ? ParseInt64(numbers[1].c_str()) : start;
      for (int64_t n = start; n <= end; ++n) {
        // Leaves only the innermost loop; the capped flag then ends the two outer ones. This keeps
        // a huge range from running on after the cap.
        if (!add(prefix + std::to_string(n) + suffix)) break;
        // Stops before ++n would overflow when the range ends at the largest 64-bit number.
        if (n == std::numeric_limits<int64_t>::max()) break;
      }
      if (capped) break;
    }
  }
  if (capped) {
    LogLine("direct download: only the first " + std::to_string(kMaxDirectDownloadAddresses) + " addresses of " +
            Shown(text) + " are used");
  }
  return addresses;
}

bool ParseCompactPeers(const void* data, size_t size, std::vector<PeerEntry>* peers) {
  if (size % 6 != 0 || !peers) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i + 6 <= size; i += 6) {
    PeerEntry peer;
    peer.address = std::to_string(p[i]) + "." + std::to_string(p[i + 1]) + "." + std::to_string(p[i + 2]) + "." +
                   std::to_string(p[i + 3]);
    peer.port = p[i + 4] * 256 + p[i + 5];
    peers->push_back(std::move(peer));
  }
  return true;
}
