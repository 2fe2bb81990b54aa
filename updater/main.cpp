#include "updater/driver.h"

int main(int argc, char **argv) {
    return UPDTMain(argc, argv);
}
