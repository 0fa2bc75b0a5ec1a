// The PostgreSQL store, through libpq: one connection per server, shared by several servers on
// one database. Allocation holds its pool's table locked (EXCLUSIVE: other allocations wait,
// readers do not) from before it reads the pool's last value until its commit, in a
// READ COMMITTED transaction, so two servers can never read the same last value; the value's
// primary key would refuse a second row all the same. Each session asks for synchronous
// commit, so a commit is on the database server's disk before the station hears its value,
// whatever the database's own default. Every wait is bounded: a lock (10 s), a statement
// (30 s), connecting (10 s), a silent or vanished database host (TCP keep-alive and user
// time-out). A connection that broke (the database server restarted) is made again at the
// next transaction.
//
// Text columns are bytea: a station's bytes are kept exactly, NUL and bytes that are not
// UTF-8 included. Values travel in binary, bound, never in the statement's text.
#pragma once

#include <memory>
#include <string>

#include "testserver/store/sql_backend.h"

namespace tktest {

// Connects to the database a "postgresql://" URI names; nullptr and *error (never holding
// the password) on failure.
std::unique_ptr<SqlBackend> OpenPostgresBackend(const std::string& uri, std::string* error);

// "PostgreSQL database DB on HOST:PORT" from a URI, for messages: never the password.
std::string DescribePostgresUri(const std::string& uri);

}  // namespace tktest
