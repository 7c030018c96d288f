// The counter-reset and counter-increment bookkeeping of a tag: what a rule's counters did
// is remembered so that a restyle can take it back and do it again. Every sum saturates at
// the 32-bit limits, so a page's large values never overflow.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/dom/htmltag.h"

namespace tavra {

namespace {

int32_t Saturate(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// An optional sign and decimal digits, nothing else; large values saturate.
bool ReadCounterInteger(const std::string& text, int32_t& value) {
  size_t p = 0;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  if (p >= text.size()) return false;
  int64_t v = 0;
  for (; p < text.size(); ++p) {
    if (text[p] < '0' || text[p] > '9') return false;
    if (v <= (int64_t{1} << 40)) v = v * 10 + (text[p] - '0');
  }
  value = Saturate(negative ? -v : v);
  return true;
}

// Name [integer] pairs of a counter list; "none" names no counter.
template <typename Fn>
void ForEachCounter(const TTavraPropertyValue& value, int32_t defaultValue, Fn fn) {
  if (value.Kind != vkStringList) return;
  std::vector<std::string> items;
  for (const std::string& item : value.StringList.List())
    if (item.find_first_not_of(" \t\r\n\f") != std::string::npos) items.push_back(item);
  for (size_t i = 0; i < items.size(); ++i) {
    int32_t number = defaultValue;
    const std::string& name = items[i];
    if (i + 1 < items.size() && ReadCounterInteger(items[i + 1], number)) ++i;
    else number = defaultValue;
    int32_t ignored = 0;
    if (name == "none" || ReadCounterInteger(name, ignored)) continue;
    fn(StringToId(name), number);
  }
}

}  // namespace

void TTavraHtmlTag::ApplyCounters(const TTavraStyle& style) {
  ForEachCounter(style.GetProperty(psid_counter_reset), 0, [this](int32_t id, int32_t value) {
    if (!CounterResets) CounterResets = std::make_unique<std::map<int32_t, int32_t>>();
    (*CounterResets)[id] = value;
    if (!Restyling) SetCounter(id, value);
  });
  ForEachCounter(style.GetProperty(psid_counter_increment), 1, [this](int32_t id, int32_t value) {
    if (!CounterIncrements) CounterIncrements = std::make_unique<std::map<int32_t, int32_t>>();
    int32_t& sum = (*CounterIncrements)[id];
    sum = Saturate(int64_t{sum} + value);
    IncrementCounter(id, value);
  });
}

void TTavraHtmlTag::BeginCounterRestyle() {
  if (CounterIncrements) {
    for (const auto& [id, value] : *CounterIncrements) IncrementCounter(id, Saturate(-int64_t{value}));
    CounterIncrements.reset();
  }
  if (Restyling) return;
  Restyling = true;
  PreviousResets = std::move(CounterResets);
}

void TTavraHtmlTag::EndCounterRestyle() {
  if (!Restyling) return;
  Restyling = false;
  if (CounterResets) {
    for (const auto& [id, value] : *CounterResets) {
      const bool hadReset = PreviousResets && PreviousResets->count(id) != 0;
      const bool holds = Counters && Counters->count(id) != 0;
      if (hadReset && holds) {
        const int32_t r = PreviousResets->at(id), c = Counters->at(id);
        // The counter keeps the increments counted since the old reset.
        if (value != r) SetCounter(id, Saturate(int64_t{c} + value - r));
        continue;
      }
      int32_t i = 0;
      if (CounterIncrements) {
        const auto found = CounterIncrements->find(id);
        if (found != CounterIncrements->end()) i = found->second;
      }
      if (i != 0) IncrementCounter(id, Saturate(-int64_t{i}));
      SetCounter(id, value);
      if (i != 0) IncrementCounter(id, i);
    }
  }
  if (PreviousResets && Counters)
    for (const auto& [id, value] : *PreviousResets)
      if (!CounterResets || CounterResets->count(id) == 0) Counters->erase(id);
  PreviousResets.reset();
}

}  // namespace tavra
