#pragma once
// The program's built-in resources (gui/resources/*: the LANGUAGES text, pictures, pages),
// compiled into the program so that it needs no data files beside it.
#include <cstddef>
#include <string_view>

namespace pelmor::gui {

struct TResource {
  const char* Name;  // the path below gui/resources, e.g. "LANGUAGES"
  const unsigned char* Data;
  size_t Size;
};

extern const TResource kResources[];
extern const size_t kResourceCount;

// The bytes of a resource; false when there is none of that name.
bool FindResource(std::string_view name, std::string_view& data);

}  // namespace pelmor::gui
