#pragma once
// The command lines of the disk-image tool, `vornex-hdiutil`:
//
//   create -size N -layout NONE PATH   make a new image file of N bytes, all zero
//                                      (fails if PATH exists)
//   attach -nomount PATH               bind a loop device to the image, make the
//                                      nodes diskN and rdiskN for it in the device
//                                      directory and print "<device directory>/diskN"
//   detach [-image PATH] diskN         free the loop device and remove its nodes;
//                                      with -image, only if the device is bound
//                                      to that very file (device and inode, the
//                                      path not followed if it is a link)
//   info -plist                        print the attached images as an XML
//                                      property list: {"images": [{"image-path",
//                                      "system-entities": [{"dev-entry"}]}]}
//
// The tool never mounts anything, so "attach" insists on "-nomount", and the
// only layout it makes is none at all. On Linux both nodes are block nodes for
// the loop device (there are no raw character devices for it); they are owned
// by root with mode 0640 until the caller changes them.

#include <cstdio>
#include <string>
#include <vector>

namespace DiskImageTool {

/// Runs the command line `arguments` (without the program name), writing its
/// result to `out`. Throws `Failure` with the message for standard error.
void run(const std::vector<std::string>& arguments, std::FILE* out);

/// The lines printed on standard error for a command line the tool does not know.
extern const char* const usage;

}  // namespace DiskImageTool
