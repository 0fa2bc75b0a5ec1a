// The SQLite store: one file, one connection, WAL and synchronous=FULL so a commit is on disk
// before it returns. Several servers may open the same file on one machine; their writes
// take turns (BEGIN IMMEDIATE, waiting up to 10 s for the file's write lock).
#pragma once

#include <memory>
#include <string>

#include "testserver/store/sql_backend.h"

namespace tktest {

// Opens (creating when missing) the database file; nullptr and *error on failure.
std::unique_ptr<SqlBackend> OpenSqliteBackend(const std::string& path, std::string* error);

}  // namespace tktest
