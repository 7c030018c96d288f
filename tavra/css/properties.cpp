#include "tavra/css/properties.h"

#include <mutex>

#include "tavra/css/keywords.h"
#include "tavra/css/longhands.h"
#include "tavra/css/shorthands.h"
#include "tavra/css/transforms.h"

namespace tavra {

void RegisterCssPropertyReaders() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitKeywordTables();
    RegisterLonghandReaders();
    RegisterShorthandReaders();
    // transform and transform-origin as the transform lists read them (after the
    // longhands, whose plain text readers they replace).
    RegisterTransformReaders();
  });
}

}  // namespace tavra
