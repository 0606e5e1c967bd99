// The libpq functions the PostgreSQL integration uses, from a libpq loaded on the first
// connection.
#pragma once

#include <libpq-fe.h>

#include "base/error.h"
#include "base/shared_library.h"

namespace corvanel {

// Each member is libpq's function of the same name.
// clang-format off
#define CORVANEL_LIBPQ_FUNCTIONS(F) \
  F(PQconnectStartParams) F(PQconnectPoll) F(PQstatus) F(PQsetnonblocking) F(PQsocket) \
  F(PQerrorMessage) F(PQfinish) F(PQsendQueryParams) F(PQflush) F(PQconsumeInput) F(PQisBusy) \
  F(PQgetResult) F(PQresultStatus) F(PQresultErrorMessage) F(PQclear) F(PQnfields) \
  F(PQntuples) F(PQfname) F(PQftype) F(PQgetisnull) F(PQgetvalue)
// clang-format on

struct LibpqFunctions {
  CORVANEL_LIBPQ_FUNCTIONS(CORVANEL_LIBRARY_MEMBER)
};

// Loads libpq the first time; every later call gives the same answer. The error names the library
// or function that could not be found.
Result<const LibpqFunctions*> loadLibpq();

// The loaded functions, for code that runs only after loadLibpq() succeeded.
const LibpqFunctions& libpq();

}  // namespace corvanel
