#pragma once
// The disk-image tool names the shared descriptor owner in its own namespace.

#include "Platform/Base/UniqueFd.h"

namespace DiskImageTool {

using UniqueFd = Base::UniqueFd;

}  // namespace DiskImageTool
