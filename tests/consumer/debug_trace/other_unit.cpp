/*
 * A second translation unit that compiles its own copies of the shared inline functions.
 */
#include "shared_inline.hpp"

int otherUnit(int value) {
  return callSharedInline(value) + 2;
}
