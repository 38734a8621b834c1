/*
 * Hands the process arguments to vornex_mounter_main and returns its result.
 */
#include "Support/FileSystemBundle/Mounter/mount_vornex.h"

int main(int argc, char **argv) { return vornex_mounter_main(argc, argv); }
