// The MariaDB Connector/C functions the MySQL client uses, from a library loaded on the first
// connection.
#pragma once

#include <mysql.h>

#include "base/error.h"
#include "base/shared_library.h"

namespace corvanel {

// Each member is the client library's function of the same name.
// clang-format off
#define CORVANEL_MARIADB_FUNCTIONS(F) \
  F(mysql_server_init) F(mysql_init) F(mysql_optionsv) F(mysql_real_connect) F(mysql_close) \
  F(mysql_errno) F(mysql_error) F(mysql_ping) F(mysql_real_query) F(mysql_store_result) \
  F(mysql_field_count) F(mysql_num_fields) F(mysql_fetch_fields) F(mysql_fetch_row) \
  F(mysql_fetch_lengths) F(mysql_free_result) F(mysql_stmt_init) F(mysql_stmt_prepare) \
  F(mysql_stmt_bind_param) F(mysql_stmt_attr_set) F(mysql_stmt_execute) \
  F(mysql_stmt_store_result) F(mysql_stmt_result_metadata) F(mysql_stmt_bind_result) \
  F(mysql_stmt_fetch) F(mysql_stmt_close) F(mysql_stmt_errno) F(mysql_stmt_error)
// clang-format on

struct MariadbFunctions {
  CORVANEL_MARIADB_FUNCTIONS(CORVANEL_LIBRARY_MEMBER)
};

// Loads the client library and initialises it the first time (mysql_init would otherwise do that
// on first use, which is not safe from two threads at once); every later call gives the same
// answer. The error names the library or function that could not be found.
Result<const MariadbFunctions*> loadMariadb();

// The loaded functions, for code that runs only after loadMariadb() succeeded.
const MariadbFunctions& mariadb();

}  // namespace corvanel
