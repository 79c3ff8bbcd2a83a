// The executables that the build links statically, read as the loader reads them: a statically
// linked program names no interpreter (PT_INTERP) and carries no dynamic section (PT_DYNAMIC), so
// it starts without the dynamic loader and without any shared library.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.hpp"

namespace {

struct StaticExecutable {
  const char* name;
  const char* path;
};

using test_support::PrintTo;

const StaticExecutable kStaticExecutables[] = {
    {"kavren_checks", KAVREN_CHECKS_PATH},
    {"check_runner_fixture", RUNNER_FIXTURE_PATH},
    {"server_helper", SERVER_HELPER_PATH},
    {"fatal_error_fault_helper", FAULT_HELPER_PATH},
};

// The types of the program headers of the ELF64 little-endian x86-64 file at `path`; empty, with
// a test failure, when it is not one.
std::vector<Elf64_Word> programHeaderTypes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) {
    ADD_FAILURE() << path << " is shorter than an ELF header";
    return {};
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_X86_64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    ADD_FAILURE() << path << " is not an ELF64 little-endian x86-64 file";
    return {};
  }
  if (header.e_phoff > bytes.size() ||
      header.e_phnum > (bytes.size() - header.e_phoff) / sizeof(Elf64_Phdr)) {
    ADD_FAILURE() << path << ": the program headers lie beyond the end of the file";
    return {};
  }
  std::vector<Elf64_Word> types;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program_header{};
    std::memcpy(&program_header, bytes.data() + header.e_phoff + i * sizeof program_header,
                sizeof program_header);
    types.push_back(program_header.p_type);
  }
  return types;
}

class StaticLink : public testing::TestWithParam<StaticExecutable> {};

TEST_P(StaticLink, NeedsNeitherTheDynamicLoaderNorASharedLibrary) {
  const std::vector<Elf64_Word> types = programHeaderTypes(GetParam().path);
  // A program without PT_LOAD would be no program at all, whatever else it lacks.
  EXPECT_NE(std::find(types.begin(), types.end(), Elf64_Word{PT_LOAD}), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), Elf64_Word{PT_INTERP}), types.end())
      << GetParam().path << " names an interpreter";
  EXPECT_EQ(std::find(types.begin(), types.end(), Elf64_Word{PT_DYNAMIC}), types.end())
      << GetParam().path << " has a dynamic section";
}

INSTANTIATE_TEST_SUITE_P(Executables, StaticLink, testing::ValuesIn(kStaticExecutables),
                         test_support::CaseName());

}  // namespace
