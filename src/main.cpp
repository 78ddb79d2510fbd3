// The program's entry: the host's start-up, then its loop.
#include "startup.h"

int main(int argc, char** argv) { return startup::run(argc, argv); }
