// Removal of a folder that another user filled, by root: every step works through the
// descriptor of the folder it is in (openat, unlinkat), so no link is ever followed and no
// name the other user swaps meanwhile leads anywhere else; mounts are not entered, and the
// descriptors held stay few however deep the tree goes. Removing as root, every folder is made
// root's and unenterable as it is met, from the top down, before anything in it is read: a
// process of the other user still working inside can write nowhere the removal has been.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace quorvane::os {

// How far one attempt goes; by default as far as its passes over the top go.
struct RemovalBounds {
    // The attempt ends with an error once this has passed; what is left stays for another.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Asked between entries: once true, the attempt ends with an error at once.
    const std::atomic<bool>* stop = nullptr;
};

// A take of a tree (as `take_tree_at`) that goes on, attempt after attempt, from where the
// last attempt's bounds ended it, so that every attempt adds to what is taken however large the
// tree, and a take always overtakes a process that extends the tree slower than it takes it.
// Where it stopped stays valid as long as nothing but the take works on the tree in between:
// nobody but root can change a folder it took. Another tree under the name, or an error,
// starts it over.
class TreeTake {
  public:
    TreeTake();
    ~TreeTake();
    TreeTake(TreeTake&&) noexcept;
    TreeTake& operator=(TreeTake&&) noexcept;

    // Goes on within `bounds`; succeeds once the whole tree is taken.
    Status go_on(int parent_fd, const std::string& name, const std::string& shown,
                 const RemovalBounds& bounds);
    // Whether a take ended by its bounds waits to go on.
    bool under_way() const { return state_ != nullptr; }

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Takes every folder of the tree `name` in `parent_fd` from whoever owns it, root's and
// unenterable, from the top down, each before it is listed; mounts are not entered. Once it
// succeeds nobody but root can create anything anywhere in the tree, so that what is left is
// only to remove. Does nothing unless the caller is root.
Status take_tree_at(int parent_fd, const std::string& name, const std::string& shown,
                    const RemovalBounds& bounds = {});

// Removes `name` in the folder `parent_fd`, whatever it is (a file, a link, a FIFO, a folder
// with everything in it). A missing entry is no error. Errors name `shown`, the path of
// `name` for messages.
Status remove_tree_at(int parent_fd, const std::string& name, const std::string& shown,
                      const RemovalBounds& bounds = {});

}  // namespace quorvane::os
