// Inline functions that both files of the program compile, kept out of line in every build type
// so that each object carries copies of its own. Plain functions rather than a template, because
// a compiler lays them out in the order they are defined: included before the kernel's header,
// the including file's copies lie before the kernel's.
#pragma once

#define KAVREN_SHARED_INLINE(name, step)         \
  [[gnu::noinline]] inline int name(int value) { \
    return value * 3 + step;                     \
  }

KAVREN_SHARED_INLINE(sharedInline0, 0)
KAVREN_SHARED_INLINE(sharedInline1, 1)
KAVREN_SHARED_INLINE(sharedInline2, 2)
KAVREN_SHARED_INLINE(sharedInline3, 3)
KAVREN_SHARED_INLINE(sharedInline4, 4)
KAVREN_SHARED_INLINE(sharedInline5, 5)
KAVREN_SHARED_INLINE(sharedInline6, 6)
KAVREN_SHARED_INLINE(sharedInline7, 7)

#undef KAVREN_SHARED_INLINE

// Calls every copy.
inline int callSharedInline(int value) {
  return sharedInline0(value) + sharedInline1(value) + sharedInline2(value) + sharedInline3(value) +
         sharedInline4(value) + sharedInline5(value) + sharedInline6(value) + sharedInline7(value);
}

// Defined in other_unit.cpp, so that its copies are linked in and then discarded.
int otherUnit(int value);
