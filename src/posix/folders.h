// Making folders as mkdir makes them, with the one wording of a folder that could not be made.
//
// Thread rules: any thread; nothing is kept.
#pragma once

#include <string>

#include "result/result.h"

namespace tavrin::posix {

// Makes the folder and every parent it lacks, each with mode 0755 under the process's
// file-creation mask (under 077 a folder gets 0700). A folder that exists already, made
// meanwhile by someone else included, is left as it is, its mode too.
//
// Fails with "mkdir <folder>: <why>": the path up to the folder that could not be made, and
// the system's text for the errno value with its first letter in lower case, as in
// "mkdir /srv/tavrin/models: permission denied"; where something that is no folder stands
// in the way, "not a directory". An empty path fails with "mkdir : no such file or
// directory".
Result<void> MakeFolders(const std::string& path);

}  // namespace tavrin::posix
