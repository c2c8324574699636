#include "main/launcher.hpp"

int main(int argc, char** argv) {
    return orvex::launcher::entry_point(argc, argv);
}
