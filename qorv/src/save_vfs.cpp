// The writer's file layer: SQLite's default layer with one change. When a save writes a database through its
// name, SQLite makes a rollback journal beside it on its own, which nothing of the program would know of: a stop
// during the save would leave a journal no record accounts for, next to a name a file of the person's may take
// later (and SQLite rolls a journal back into the database of its name). Here the save's hook makes that file
// first (and records it); SQLite then opens the file that is there.
#include "save_vfs.hpp"

#include <mutex>

#include <sqlite3.h>

#include "qorv/sqlite.hpp"

namespace qorv {

namespace {

constexpr const char* kVfsName = "qorv-save";

thread_local const CompanionHook* current_hook = nullptr;

sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs save_vfs{};

// Files beside a database that SQLite makes by name: its rollback journal and its write-ahead log.
constexpr int kCompanionFlags = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;

// Opens as the default layer does, once the save's hook has made a companion file.
int save_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    file->pMethods = nullptr;
    if (name != nullptr && current_hook != nullptr && *current_hook && (flags & kCompanionFlags) != 0) {
        if ((*current_hook)(name) != 0)
            return SQLITE_CANTOPEN;
    }
    return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

}  // namespace

const char* save_vfs_name() {
    static std::once_flag once;
    std::call_once(once, [] {
        configure_sqlite();
        base_vfs = sqlite3_vfs_find(nullptr);
        // Every other call goes to the default layer as it is: same size of file handle, same functions.
        save_vfs = *base_vfs;
        save_vfs.pNext = nullptr;
        save_vfs.zName = kVfsName;
        save_vfs.xOpen = save_open;
        sqlite3_vfs_register(&save_vfs, 0);
    });
    return kVfsName;
}

CompanionHookScope::CompanionHookScope(const CompanionHook* hook) : previous_(current_hook) {
    current_hook = hook;
}

CompanionHookScope::~CompanionHookScope() {
    current_hook = previous_;
}

}  // namespace qorv
