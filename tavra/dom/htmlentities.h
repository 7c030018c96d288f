#pragma once
// Named and numeric character references: the named table of HTML (generated into
// entitytable.inc), the legacy names usable without ";", and the remapping of numeric
// references 0x80 to 0x9F.
#include <cstdint>
#include <string_view>

namespace tavra {

struct TTavraEntityData {
  int32_t CodePoint1 = 0;
  int32_t CodePoint2 = 0;  // 0 for one code point
};

// Exact lookup of a name without its ";".
bool LookupEntity(std::string_view name, TTavraEntityData& data);
bool IsLegacyEntity(std::string_view name);
// 0x80-0x9F through the Windows-1252 table; U+FFFD for 0, surrogates and values past
// U+10FFFF; anything else unchanged.
int32_t MapNumericReference(int64_t value);

// The table's shape, for checks.
int32_t EntityRowCount();
int32_t LegacyEntityCount();
// Name and data of row i (sorted by name in byte order).
std::string_view EntityRowName(int32_t i);
TTavraEntityData EntityRowData(int32_t i);

}  // namespace tavra
