#include "version.hpp"

#include <cstdio>

int main() {
    std::printf("flintmoor %s\n", flintmoor::kVersion);
    return 0;
}
