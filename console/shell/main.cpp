// Entry point of the console until its window lands.
#include <cstdio>

int main() {
    std::puts("keldor: the console's window is not built yet.");
    return 0;
}
