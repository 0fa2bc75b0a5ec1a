// The store's schema, described once (schema.cpp): what the other parts of the store need of it.
#pragma once

#include <string>

namespace tktest {

// True for the name of one of the store's tables (a caller may count or list only those; the
// names are the code's, never outside text).
bool KnownTable(const std::string& name);

}  // namespace tktest
