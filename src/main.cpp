/*
 * Hands the command line to run, which ends the process itself.
 */
#include "src/lib/run.h"

int main(int argc, char** argv) {
  zz::lib::run(argc, argv);
}
