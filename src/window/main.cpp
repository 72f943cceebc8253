#include "window/runcontrol.h"

int main() {
  return runProgram();
}
