#pragma once
// The node record. Each node is one zero-filled block: this record, the internal data the
// tree reserved, then the application's user data.
#include <cstdint>

#include "twiglatch/types.h"

namespace twiglatch {

struct TTwigNode;
using PTwigNode = TTwigNode*;

struct TTwigNode {
  uint32_t Index = 0;       // position among its siblings
  uint32_t ChildCount = 0;  // children that exist
  uint16_t NodeHeight = 0;
  TTwigNodeStates States;
  uint8_t Align = 50;
  TCheckState CheckState = TCheckState::csUncheckedNormal;
  TCheckType CheckType = TCheckType::ctNone;
  uint32_t TotalCount = 1;  // the node and its whole subtree
  // The node's shown height with its shown subtree. 64 bits: a million rows of up to
  // 65535 pixels do not fit in 32.
  uint64_t TotalHeight = 0;
  PTwigNode Parent = nullptr;  // the root node for top-level nodes; nil for the root itself
  PTwigNode PrevSibling = nullptr;
  PTwigNode NextSibling = nullptr;
  PTwigNode FirstChild = nullptr;
  PTwigNode LastChild = nullptr;
};

// Header size of a node block: user and internal data start 8-byte aligned behind it.
constexpr uint32_t kTwigNodeHeaderSize = (sizeof(TTwigNode) + 7u) & ~7u;

}  // namespace twiglatch
