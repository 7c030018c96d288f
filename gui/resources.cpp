/*
 * Finds a built-in resource by exact, case-sensitive name; data views the table's own bytes, and a
 * miss empties it.
 */
#include "gui/resources.h"

namespace pelmor::gui {

bool FindResource(std::string_view name, std::string_view& data) {
  for (size_t i = 0; i < kResourceCount; ++i)
    if (name == kResources[i].Name) {
      data = std::string_view(reinterpret_cast<const char*>(kResources[i].Data), kResources[i].Size);
      return true;
    }
  data = {};
  return false;
}

}  // namespace pelmor::gui
