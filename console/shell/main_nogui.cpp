// keldor built without Qt (KELDOR_GUI=OFF): the program still carries the exported DES functions.
#include <cstdio>

int main() {
    std::fputs("keldor: built without its window (KELDOR_GUI=OFF)\n", stderr);
    return 1;
}
