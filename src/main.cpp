#include <cstdio>

int main()
{
    std::puts("The application is not built yet.");
    return 1;
}
