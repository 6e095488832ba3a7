// The desktop program's entry.
#include <cstdio>

#include <unistd.h>

#include "app/main/run.h"

int main(int argc, char** argv) {
  int status = hx::app::run(argc, argv);
  // The process ends here without clean-up of its own: background tasks,
  // threads and the web view's processes end with it.
  std::fflush(nullptr);
  _exit(status);
}
