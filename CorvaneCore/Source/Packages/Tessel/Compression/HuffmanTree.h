#pragma once
// The adaptive Huffman model of the 0x01 coder. Items sit in one list ordered
// by weight, lightest first; an inner node points to its lighter child and
// the heavier child is the item after it in the list. The decoder walks it;
// an encoder walks it the other way with the same updates.

#include <cstddef>
#include <cstdint>

namespace Corvane {

class HuffmanTree {
 public:
  static constexpr int kTableCount = 9;
  static constexpr int kTableSize = 258;
  static constexpr int kEndSymbol = 256;
  static constexpr int kEscapeSymbol = 257;
  static constexpr int kMaxNodes = 515;

  struct Node {
    Node* prev;  // lighter neighbour in the list
    Node* next;  // heavier neighbour
    Node* parent;
    Node* child;  // lighter child; null for a leaf
    uint64_t weight;
    int symbol;
  };

  // The weight table of a table type (0..8); bytes 0..255 weigh the byte values.
  static const uint8_t* WeightTable(int type);

  // False for a table type above 8.
  bool Build(int type);
  Node* Root() const { return tail_; }
  Node* Leaf(int symbol) const { return leaves_[symbol]; }
  static Node* Lighter(const Node* n) { return n->child; }
  static Node* Heavier(const Node* n) { return n->child->next; }
  // Adds a leaf for a byte value that has none, splitting the lightest item;
  // the new leaf starts at weight 0 (the caller increases it). Null when the
  // value already has a leaf.
  Node* AddByte(int value);
  // Adds one along the path to the root, keeping the list ordered.
  void Increase(Node* leaf);
  // Changes on every structural change (for decode caches).
  uint32_t Generation() const { return generation_; }

 private:
  void BuildFresh(int type);
  void CopyFrom(const HuffmanTree& other);
  Node* NewNode(int symbol, uint64_t weight);
  void InsertBefore(Node* item, Node* before);
  void Append(Node* item);
  void InsertByWeight(Node* item);
  void Swap(Node* a, Node* b);

  Node nodes_[kMaxNodes];
  int used_ = 0;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* leaves_[kTableSize] = {};
  uint32_t generation_ = 0;
};

}  // namespace Corvane
