/*
 * Runs the kernel's check table through the check runner with the command-line arguments,
 * returning the runner's result as the exit status.
 */
#include "check_runner/runner.hpp"
#include "kavren_kernel/check_table.hpp"

int main(int argc, char** argv) {
  return check_runner::runMain(kavren_kernel::checkTable(), argc, argv);
}
