/*
 * Answers character-reference questions from the arrays of entitytable.inc and a fixed remap
 * array. Name lookups go through two hash containers, built together on the first lookup and kept
 * from then on; the numeric mapping and the row accessors read the arrays directly.
 */
#include "tavra/dom/htmlentities.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tavra {

namespace {

struct TEntityRow {
  const char* Name;
  TTavraEntityData Data;
};

#include "tavra/dom/entitytable.inc"

constexpr int32_t kRowCount = static_cast<int32_t>(sizeof(kEntityRows) / sizeof(kEntityRows[0]));
constexpr int32_t kLegacyCount = static_cast<int32_t>(sizeof(kLegacyEntityNames) / sizeof(kLegacyEntityNames[0]));

// 0x80 to 0x9F; the five holes of Windows-1252 stay as they are.
constexpr int32_t kRemap[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The keys are views of the texts the arrays point to, not copies. A name listed twice keeps its
// first row, because emplace does not replace.
struct TTables {
  std::unordered_map<std::string_view, TTavraEntityData> named;
  std::unordered_set<std::string_view> legacy;
  TTables() {
    named.reserve(kRowCount);
    for (const auto& row : kEntityRows) named.emplace(row.Name, row.Data);
    legacy.reserve(kLegacyCount);
    for (const char* name : kLegacyEntityNames) legacy.emplace(name);
  }
};

const TTables& Tables() {
  static const TTables tables;
  return tables;
}

}  // namespace

bool LookupEntity(std::string_view name, TTavraEntityData& data) {
  const auto& named = Tables().named;
  auto it = named.find(name);
  if (it == named.end()) return false;
  data = it->second;
  return true;
}

bool IsLegacyEntity(std::string_view name) { return Tables().legacy.count(name) != 0; }

// For example, 0x99 is index 25 of kRemap and gives 0x2122. The range tests run on the 64-bit
// value, so the final cast cannot cut anything off.
int32_t MapNumericReference(int64_t value) {
  if (value >= 0x80 && value <= 0x9F) return kRemap[value - 0x80];
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value < 0) return 0xFFFD;
  return static_cast<int32_t>(value);
}

int32_t EntityRowCount() { return kRowCount; }
int32_t LegacyEntityCount() { return kLegacyCount; }
// i must lie in 0 to EntityRowCount() - 1; it is used as it comes.
std::string_view EntityRowName(int32_t i) { return kEntityRows[i].Name; }
TTavraEntityData EntityRowData(int32_t i) { return kEntityRows[i].Data; }

}  // namespace tavra
