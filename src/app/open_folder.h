#pragma once
// Opening a folder in the user's file manager.
#include <string>

#include "utils/result.h"

namespace quorvy {

class Opener;

// Creates `folder` with its parents when missing (a failure to create is ignored) and hands it
// to the file manager if it is a directory then. The failure is the opener's text, or
// "Not a directory: {}" for a path that is something else (a file, a link to one): a stored
// setting must never get a program or document started.
Result<void, std::string> open_folder(Opener& opener, const std::string& folder);

}  // namespace quorvy
