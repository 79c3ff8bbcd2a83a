// Fails the accessor guard named on its command line:
//   get       get(0, 4), "index out of bounds"
//   set       set(0, 4, 1.0), "index out of bounds"
//   overflow  get(0, SIZE_MAX - 3), "integer overflow"
// Each in a function of its own, so that an optimising compiler cannot merge the three failing
// calls into one and give them all one line. Before that it calls the shared inline functions.
#include <cstdint>
#include <cstdio>
#include <cstring>

// shared_inline.hpp first, so that this object's copies of its functions come before the
// kernel's: the order is kept by hand.
// clang-format off
#include "shared_inline.hpp"
#include "kavren_kernel/kavren_kernel.hpp"
// clang-format on

namespace {

// `column` comes from the command line, so that no build folds the failing index at compile time.
[[gnu::noinline]] double failGet(std::size_t column) {
  const kavren_kernel::PGL4 matrix = kavren_kernel::PGL4::identity();
  return matrix.get(0, column);
}

[[gnu::noinline]] double failSet(std::size_t column) {
  kavren_kernel::PGL4 matrix = kavren_kernel::PGL4::identity();
  matrix.set(0, column, 1.0);
  return matrix.get(0, 0);
}

[[gnu::noinline]] double failOverflow(std::size_t column) {
  const kavren_kernel::PGL4 matrix = kavren_kernel::PGL4::identity();
  return matrix.get(0, column * SIZE_MAX);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("%d %d\n", callSharedInline(argc), otherUnit(argc));
  const char* guard = argc > 1 ? argv[1] : "";
  const std::size_t column = static_cast<std::size_t>(argc) + 2;
  double value = 0.0;
  if (std::strcmp(guard, "get") == 0) value = failGet(column);
  if (std::strcmp(guard, "set") == 0) value = failSet(column);
  if (std::strcmp(guard, "overflow") == 0) value = failOverflow(column);
  std::printf("%f\n", value);
  return 0;
}
