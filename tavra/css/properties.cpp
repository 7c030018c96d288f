#include "tavra/css/properties.h"

#include "tavra/css/keywords.h"
#include "tavra/css/longhands.h"
#include "tavra/css/shorthands.h"
#include "tavra/css/transforms.h"

namespace tavra {

void RegisterCssPropertyReaders() {
  InitKeywordTables();
  RegisterLonghandReaders();
  RegisterShorthandReaders();
  // transform and transform-origin as the transform lists read them (after the
  // longhands, whose plain text readers they replace).
  RegisterTransformReaders();
}

}  // namespace tavra
