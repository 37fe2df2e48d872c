#pragma once

namespace pellora::core::sqlite {

// The name of the VFS the store opens its file with: SQLite's own, with each rollback journal's writes
// gathered into few (see sqlite_vfs.cpp). Null when it could not be registered; SQLite's default serves then.
const char* gathering_vfs_name();

}  // namespace pellora::core::sqlite
