#include "tavra/css/shorthands.h"

namespace tavra {

void RegisterShorthandReaders() {}

}  // namespace tavra
