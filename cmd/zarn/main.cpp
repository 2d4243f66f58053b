// The node program: one process per network on each member host.
#include "peer/main.hpp"

int main(int argc, char** argv) { peer::Main(argc, argv); }
