#include "tavra/css/properties.h"

#include <mutex>

#include "tavra/css/keywords.h"
#include "tavra/css/longhands.h"
#include "tavra/css/shorthands.h"

namespace tavra {

void RegisterCssPropertyReaders() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitKeywordTables();
    RegisterLonghandReaders();
    RegisterShorthandReaders();
  });
}

}  // namespace tavra
