/*
 * Passes the command line and the Qt desktop runner to run, whose result becomes the process's
 * exit code.
 */
#include "lib/app.h"
#include "platform/qt/run_desktop.h"

int main(int argc, char** argv) {
    return quorvy::run(argc, argv, quorvy::qt::run_desktop);
}
