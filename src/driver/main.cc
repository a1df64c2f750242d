// The driver's entry point: start-up, then the backend loop, which ends the
// process through the orderly shutdown; start-up stops return their code.
#include "driver/startup.h"

int main(int argc, char** argv) { return run_driver(argc, argv); }
