#include <cstdio>
int main() { std::puts("tvr: not built yet"); return 1; }
