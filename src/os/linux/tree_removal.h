// Removal of a folder that another user filled, by root: every step works through the
// descriptor of the folder it is in (openat, unlinkat), so no link is ever followed and no
// name the other user swaps meanwhile leads anywhere else; mounts are not entered, and the
// descriptors held stay few however deep the tree goes.
#pragma once

#include <string>

#include "common/error.h"

namespace quorvane::os {

// Removes `name` in the folder `parent_fd`, whatever it is (a file, a link, a FIFO, a folder
// with everything in it). A missing entry is no error. Errors name `shown`, the path of
// `name` for messages.
Status remove_tree_at(int parent_fd, const std::string& name, const std::string& shown);

}  // namespace quorvane::os
