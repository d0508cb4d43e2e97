// Adaptive Huffman decoder (mask 0x01).

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "Compression/Codecs.h"
#include "Compression/HuffmanTree.h"

namespace Corvane {
namespace {

using Table = std::array<uint8_t, HuffmanTree::kTableSize>;

// The weight tables. Type 0 starts flat and adapts to every byte; the others
// are fixed guesses for kinds of data and adapt only when a byte value they
// lack is escaped in.
constexpr std::array<Table, HuffmanTree::kTableCount> MakeTables() {
  std::array<Table, HuffmanTree::kTableCount> t{};
  for (int v = 0; v < 256; ++v) {
    bool upper = v >= 'A' && v <= 'Z', lower = v >= 'a' && v <= 'z', digit = v >= '0' && v <= '9';
    bool printable = v >= 0x20 && v < 0x7F;
    int low = v & 0x3F;  // magnitude part of an ADPCM code byte
    // 0: flat.
    t[0][v] = 1;
    // 1: text.
    t[1][v] = static_cast<uint8_t>(v == ' '                                ? 200
                                   : lower                                 ? 60
                                   : upper                                 ? 20
                                   : digit                                 ? 12
                                   : printable                             ? 6
                                   : (v == '\n' || v == '\r' || v == '\t') ? 10
                                                                           : 1);
    // 2: binary, zero and 0xFF bytes heavy, small values likelier.
    t[2][v] = static_cast<uint8_t>(v == 0 ? 255 : v == 0xFF ? 80 : v < 16 ? 24 : v < 128 ? 6 : 3);
    // 3: ADPCM code bytes, small magnitudes likelier.
    t[3][v] = static_cast<uint8_t>(v >= 0x80 ? (v <= 0x82 ? 4 : 1) : (low < 8 ? 120 - low * 12 : low < 24 ? 12 : 2));
    // 4: ASCII only; any other byte is escaped in.
    t[4][v] = static_cast<uint8_t>(printable                               ? (lower      ? 40
                                                                              : upper    ? 14
                                                                              : v == ' ' ? 120
                                                                                         : 8)
                                   : (v == '\n' || v == '\r' || v == '\t') ? 10
                                                                           : 0);
    // 5: geometric fall-off from 0.
    t[5][v] = static_cast<uint8_t>(v < 8 ? 255 >> v : 1);
    // 6: the low half only.
    t[6][v] = static_cast<uint8_t>(v < 128 ? 2 : 0);
    // 7: empty: every byte is escaped in.
    t[7][v] = 0;
    // 8: ADPCM, the fixed-control bytes excluded.
    t[8][v] = static_cast<uint8_t>(v >= 0x83 ? 0 : v >= 0x80 ? 6 : (low < 16 ? 64 - low * 4 : 1));
  }
  return t;
}

constexpr std::array<Table, HuffmanTree::kTableCount> kTables = MakeTables();

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next n (<= 32) bits, zero past the end of the input.
  uint32_t Peek(int n) {
    Refill();
    return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
  }

  // False when fewer than n bits are left.
  bool Consume(int n) {
    Refill();
    if (n > count_) return false;
    buffer_ >>= n;
    count_ -= n;
    return true;
  }

  bool Read(int n, uint32_t& value) {
    value = Peek(n);
    return Consume(n);
  }

 private:
  void Refill() {
    while (count_ <= 56 && byte_ < size_) {
      buffer_ |= uint64_t{data_[byte_++]} << count_;
      count_ += 8;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t byte_ = 0;
  uint64_t buffer_ = 0;
  int count_ = 0;
};

// Start nodes for the next 7 bits, valid while the tree is unchanged.
class DecodeCache {
 public:
  static constexpr int kBits = 7;

  // The node reached from the root by the next bits (a leaf, or the node
  // after kBits bits) and how many bits that took.
  HuffmanTree::Node* Lookup(const HuffmanTree& tree, uint32_t bits, int& used) {
    Entry& e = entries_[bits];
    if (e.generation != tree.Generation() + 1) {
      HuffmanTree::Node* n = tree.Root();
      int k = 0;
      while (n->child && k < kBits) {
        n = (bits >> k) & 1 ? HuffmanTree::Heavier(n) : HuffmanTree::Lighter(n);
        ++k;
      }
      e = {tree.Generation() + 1, n, k};
    }
    used = e.bits;
    return e.node;
  }

 private:
  struct Entry {
    uint32_t generation;
    HuffmanTree::Node* node;
    int bits;
  };
  Entry entries_[1 << kBits] = {};
};

}  // namespace

const uint8_t* HuffmanTree::WeightTable(int type) {
  return type >= 0 && type < kTableCount ? kTables[static_cast<size_t>(type)].data() : nullptr;
}

HuffmanTree::Node* HuffmanTree::NewNode(int symbol, uint64_t weight) {
  Node* n = &nodes_[used_++];
  *n = Node{nullptr, nullptr, nullptr, nullptr, weight, symbol};
  return n;
}

void HuffmanTree::InsertBefore(Node* item, Node* before) {
  item->next = before;
  item->prev = before->prev;
  if (before->prev)
    before->prev->next = item;
  else
    head_ = item;
  before->prev = item;
}

void HuffmanTree::Append(Node* item) {
  item->next = nullptr;
  item->prev = tail_;
  if (tail_)
    tail_->next = item;
  else
    head_ = item;
  tail_ = item;
}

// Appended when at least as heavy as the heaviest item, else in front of the
// first item that is at least as heavy. The list is ordered, so that item is
// found from the heavy end; for a new parent it always lies behind its pair.
void HuffmanTree::InsertByWeight(Node* item) {
  if (!tail_ || item->weight >= tail_->weight) return Append(item);
  Node* q = tail_;
  while (q->prev && q->prev->weight >= item->weight) q = q->prev;
  InsertBefore(item, q);
}

bool HuffmanTree::Build(int type) {
  if (!WeightTable(type)) return false;
  // The start of every tree of a type is the same: build it once, then copy.
  static std::once_flag once[kTableCount];
  static HuffmanTree* templates[kTableCount];
  std::call_once(once[type], [type] {
    templates[type] = new HuffmanTree;
    templates[type]->BuildFresh(type);
  });
  CopyFrom(*templates[type]);
  return true;
}

void HuffmanTree::CopyFrom(const HuffmanTree& other) {
  used_ = other.used_;
  std::memcpy(static_cast<void*>(nodes_), other.nodes_, sizeof(Node) * static_cast<size_t>(used_));
  auto move = [&](Node* p) -> Node* { return p ? nodes_ + (p - other.nodes_) : nullptr; };
  for (int i = 0; i < used_; ++i) {
    Node& n = nodes_[i];
    n.prev = move(n.prev);
    n.next = move(n.next);
    n.parent = move(n.parent);
    n.child = move(n.child);
  }
  head_ = move(other.head_);
  tail_ = move(other.tail_);
  for (int s = 0; s < kTableSize; ++s) leaves_[s] = move(other.leaves_[s]);
  ++generation_;
}

void HuffmanTree::BuildFresh(int type) {
  const uint8_t* weights = WeightTable(type);
  used_ = 0;
  head_ = tail_ = nullptr;
  for (Node*& leaf : leaves_) leaf = nullptr;
  ++generation_;
  // The list is built in an array (same placement rule as InsertByWeight,
  // found by binary search) and linked once at the end.
  Node* order[kMaxNodes];
  int count = 0;
  auto place = [&](Node* item) {
    int pos = count;
    if (count > 0 && item->weight < order[count - 1]->weight) {
      int lo = 0, hi = count - 1;  // first item at least as heavy
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (order[mid]->weight >= item->weight)
          hi = mid;
        else
          lo = mid + 1;
      }
      pos = lo;
      std::memmove(order + pos + 1, order + pos, sizeof(Node*) * static_cast<size_t>(count - pos));
    }
    order[pos] = item;
    ++count;
  };
  for (int v = 0; v < 256; ++v) {
    if (!weights[v]) continue;
    leaves_[v] = NewNode(v, weights[v]);
    place(leaves_[v]);
  }
  for (int s : {kEndSymbol, kEscapeSymbol}) {
    leaves_[s] = NewNode(s, 1);
    place(leaves_[s]);
  }
  // Pair the items from the light end, parents included as they enter; all
  // weights are at least 1, so a parent always lands behind its pair.
  for (int p = 0; p + 1 < count; p += 2) {
    Node* a = order[p];
    Node* b = order[p + 1];
    Node* parent = NewNode(-1, a->weight + b->weight);
    parent->child = a;
    a->parent = b->parent = parent;
    place(parent);
  }
  for (int i = 0; i < count; ++i) {
    order[i]->prev = i > 0 ? order[i - 1] : nullptr;
    order[i]->next = i + 1 < count ? order[i + 1] : nullptr;
  }
  head_ = order[0];
  tail_ = order[count - 1];
}

HuffmanTree::Node* HuffmanTree::AddByte(int value) {
  if (value < 0 || value > 255 || leaves_[value] || used_ + 2 > kMaxNodes) return nullptr;
  Node* x = head_;
  if (x->child) return nullptr;  // the lightest item is always a leaf
  Node* moved = NewNode(x->symbol, x->weight);
  Node* added = NewNode(value, 0);
  leaves_[x->symbol] = moved;
  x->symbol = -1;
  x->child = added;
  moved->parent = added->parent = x;
  InsertBefore(moved, x);
  InsertBefore(added, moved);
  leaves_[value] = added;
  ++generation_;
  return added;
}

// a comes before b in the list.
void HuffmanTree::Swap(Node* a, Node* b) {
  Node* pa = a->parent;
  Node* pb = b->parent;
  bool aLighter = pa && pa->child == a;
  bool bLighter = pb && pb->child == b;
  if (aLighter) pa->child = b;
  if (bLighter) pb->child = a;
  a->parent = pb;
  b->parent = pa;

  auto unlink = [this](Node* n) {
    if (n->prev)
      n->prev->next = n->next;
    else
      head_ = n->next;
    if (n->next)
      n->next->prev = n->prev;
    else
      tail_ = n->prev;
  };
  auto place = [this](Node* n, Node* before) {
    if (before)
      InsertBefore(n, before);
    else
      Append(n);
  };
  if (a->next == b) {
    unlink(b);
    InsertBefore(b, a);
  } else {
    Node* an = a->next;
    Node* bn = b->next;
    unlink(a);
    unlink(b);
    place(a, bn);
    InsertBefore(b, an);
  }
}

void HuffmanTree::Increase(Node* leaf) {
  for (Node* n = leaf; n; n = n->parent) {
    ++n->weight;
    Node* lighter = nullptr;
    for (Node* q = n->next; q && q->weight < n->weight; q = q->next) lighter = q;
    if (lighter) Swap(n, lighter);
  }
  ++generation_;
}

namespace System_GrComp {

bool DecompressHuffman(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  const size_t capacity = length;
  BitReader bits(in, inLength);
  uint32_t type;
  if (!bits.Read(8, type)) return false;
  auto tree = std::make_unique<HuffmanTree>();
  if (!tree->Build(static_cast<int>(type))) return false;
  auto cache = std::make_unique<DecodeCache>();
  size_t produced = 0;
  while (produced < capacity) {
    int used;
    HuffmanTree::Node* n = cache->Lookup(*tree, bits.Peek(DecodeCache::kBits), used);
    if (!bits.Consume(used)) return false;
    while (n->child) {
      uint32_t bit;
      if (!bits.Read(1, bit)) return false;
      n = bit ? HuffmanTree::Heavier(n) : HuffmanTree::Lighter(n);
    }
    int symbol = n->symbol;
    if (symbol == HuffmanTree::kEndSymbol) break;
    if (symbol == HuffmanTree::kEscapeSymbol) {
      uint32_t value;
      if (!bits.Read(8, value)) return false;
      n = tree->AddByte(static_cast<int>(value));
      if (!n) return false;  // that value already has a code
      tree->Increase(n);
      if (type != 0) tree->Increase(n);
      symbol = static_cast<int>(value);
    }
    out[produced++] = static_cast<uint8_t>(symbol);
    if (type == 0) tree->Increase(n);
  }
  length = produced;
  return true;
}

}  // namespace System_GrComp
}  // namespace Corvane
