/*
 * Passes the command line and the compiled-in module path to mountHelperMain.
 */
#include "Platform/FSKit/Host/MountHelper/MountHelper.h"

int main(int argc, char** argv) {
    return FSKit::Host::mountHelperMain(argc, argv, VORNEX_MODULE_PROGRAM);
}
