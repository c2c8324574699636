/*
 * Hands the process arguments to entry_point and returns its exit code.
 */
#include "main/launcher.hpp"

int main(int argc, char** argv) {
    return orvex::main::entry_point(argc, argv);
}
