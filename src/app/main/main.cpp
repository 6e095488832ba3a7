// The desktop program's entry. The window shell and the application's run
// function arrive with the window issue; until then the program only reports
// its identity.
#include <cstdio>

int main() {
  std::fprintf(stderr, "halvex %s\n", HALVEX_VERSION);
  return 0;
}
