/*
 * Reads a result row's text cells back as numbers, giving 0 for NULL or a missing column, and
 * names the pool tables.
 */
#include "testserver/store/sql_backend.h"

#include <cstdlib>

namespace tktest {

int64_t SqlRow::Int(size_t col) const {
  return IsNull(col) ? 0 : std::strtoll(cells[col]->c_str(), nullptr, 10);
}

double SqlRow::Real(size_t col) const {
  return IsNull(col) ? 0 : std::strtod(cells[col]->c_str(), nullptr);
}

const char* PoolTableName(PoolTable table) {
  return table == PoolTable::kSerials ? "serials" : "macs";
}

}  // namespace tktest
