#include "lib/app.h"

int main(int argc, char** argv) { return quorvy::run(argc, argv); }
