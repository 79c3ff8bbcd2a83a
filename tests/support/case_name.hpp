// How a parameterized case shows in test names and listings: by its `name` member.
#pragma once

#include <ostream>
#include <string>

namespace test_support {

// Names a parameterized case by its `name` member, so that CTest lists readable names.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
};

// Prints a case as its name in GoogleTest's messages rather than as its bytes. A suite brings it
// into its cases' namespace (`using test_support::PrintTo;`), where GoogleTest looks for it.
template <typename Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace test_support
