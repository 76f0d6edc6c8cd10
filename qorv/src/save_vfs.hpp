// The file layer the writer's connection uses: SQLite's own, except that a file SQLite makes beside a saved
// database (its rollback journal) is first made by a hook of the save's, which can record it. Private to the
// library's sources.
#pragma once

#include "qorv/writer.hpp"

namespace qorv {

// The layer's name, registered on first use.
const char* save_vfs_name();

// Sets the hook of the saves on this thread while it lives (SQLite opens a save's files on the thread that
// runs the statement); the previous one again when it goes.
class CompanionHookScope {
public:
    explicit CompanionHookScope(const CompanionHook* hook);
    ~CompanionHookScope();
    CompanionHookScope(const CompanionHookScope&) = delete;
    CompanionHookScope& operator=(const CompanionHookScope&) = delete;

private:
    const CompanionHook* previous_;
};

}  // namespace qorv
