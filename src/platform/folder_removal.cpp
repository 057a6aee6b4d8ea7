#include "platform/folder_removal.h"

#include <utility>

namespace tesvan::platform {

std::expected<void, SystemError> remove_tree(RemovalCalls& calls, const std::filesystem::path& root) {
    std::optional<SystemError> first_failure;
    auto note = [&](const std::expected<void, SystemError>& step) {
        if (!step && !first_failure) first_failure = step.error();
    };

    auto top = calls.inspect(root);
    if (!top) return std::unexpected(top.error());
    if (!*top) return {};

    // A stack of its own rather than recursion: a game can nest folders far deeper than a thread's
    // stack would allow.
    struct Pending {
        RemovalEntry entry;
        bool entered = false;
    };
    std::vector<Pending> pending{{std::move(**top)}};
    while (!pending.empty()) {
        Pending& next = pending.back();
        if (next.entered) {
            note(calls.remove_folder(next.entry.path));
            pending.pop_back();
            continue;
        }
        // The flag is cleared before anything else is done with the entry; for a folder, before its
        // contents are removed.
        if (next.entry.read_only) note(calls.clear_read_only(next.entry.path));
        if (!next.entry.folder || next.entry.link) {
            RemovalEntry entry = std::move(next.entry);
            pending.pop_back();
            note(entry.folder ? calls.remove_folder(entry.path) : calls.remove_file(entry.path));
            continue;
        }
        next.entered = true;
        auto children = calls.list(next.entry.path);
        if (!children) {
            // The folder's removal is still tried: it fails unless the folder turns out to be
            // empty.
            note(std::unexpected(children.error()));
            continue;
        }
        // Pushed in reverse, so that they are taken off the stack in the order the system listed
        // them.
        for (auto child = children->rbegin(); child != children->rend(); ++child) {
            pending.push_back({std::move(*child)});
        }
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

}  // namespace tesvan::platform
