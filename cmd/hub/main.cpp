// The hub program: everything happens in hub::Main.
#include "hub/app.hpp"

int main(int argc, char** argv) { hub::Main(argc, argv); }
